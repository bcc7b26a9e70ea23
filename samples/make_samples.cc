// Writes the sample tables into the directory given: one valid table and one
// for each fault the check pass finds, a table with a sound memo file beside
// one whose memo file is damaged, and two encrypted tables.
//   corvex_samples DIR

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/environment.h"
#include "testing/sample_table_writer.h"

using corvex::testing::CustomerTable;
using corvex::testing::MemoBuilder;
using corvex::testing::OrderTable;
using corvex::testing::PutU32;
using corvex::testing::TableBuilder;

namespace {

template <typename Builder>
bool Write(const std::string& dir, const std::string& name, const Builder& b) {
  std::string path = dir + corvex::PathSeparatorFor(dir) + name;
  if (!b.WriteTo(path)) {
    std::fprintf(stderr, "corvex_samples: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvex_samples DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "corvex_samples: cannot create %s: %s\n", dir.c_str(),
                 error.message().c_str());
    return 1;
  }
  bool ok = true;

  ok &= Write(dir, "Customers.kvf", CustomerTable(20));

  TableBuilder torn = CustomerTable(10);
  torn.trailing = {0, 1, 2, 3, 4, 5, 6};  // a record cut short by a crash
  ok &= Write(dir, "torn.kvf", torn);

  TableBuilder pending = CustomerTable(12);
  pending.records()[6][0] = 0x10;  // a transaction never committed
  ok &= Write(dir, "Pending.KVF", pending);

  TableBuilder archived = CustomerTable(8);
  archived.records()[2][0] = 0x04;
  ok &= Write(dir, "archived.kvf", archived);

  TableBuilder counters = CustomerTable(15);
  counters.header().SetNextAutoinc(9);
  counters.header().SetRowVersion(1003);
  ok &= Write(dir, "counters.kvf", counters);

  MemoBuilder orders_memo(0, 64);
  ok &= Write(dir, "Orders.kvf", OrderTable(orders_memo, 12));
  ok &= Write(dir, "orders.kvb", orders_memo);

  // Invoices: record 4's note shares record 2's blocks, record 7's note
  // points past the end of the memo file, and a free run covers a used block.
  MemoBuilder invoices_memo(1, 64);
  TableBuilder invoices = OrderTable(invoices_memo, 8);
  PutU32(invoices.records()[3], 9, corvex::GetU32LE(&invoices.records()[1][9]));
  PutU32(invoices.records()[6], 9, invoices_memo.root().NextBlock() + 5);
  const uint32_t spare = invoices_memo.Append(std::vector<uint8_t>(3 * 64, 0));
  invoices_memo.AddFreeRun(spare - 1, 4);
  ok &= Write(dir, "Invoices.kvf", invoices);
  ok &= Write(dir, "INVOICES.KVB", invoices_memo);

  // Encrypted tables: field headers and every record enciphered. Secret.kvf
  // (password "Kestrel-42") is valid; Sealed.kvf (password "harrier7", the
  // first 4 bytes after the deleted byte in clear) has counters below the
  // values that only its deciphered records show.
  TableBuilder secret = CustomerTable(9);
  for (auto& record : secret.records()) record[0] = corvex::kRecordEncrypted;
  secret.Encrypt("Kestrel-42", true);
  ok &= Write(dir, "Secret.kvf", secret);

  TableBuilder sealed = CustomerTable(11);
  for (auto& record : sealed.records()) record[0] = corvex::kRecordEncrypted;
  sealed.header().SetClearPrefixLength(4);
  sealed.header().SetNextAutoinc(7);
  sealed.header().SetRowVersion(1005);
  sealed.Encrypt("harrier7", true);
  ok &= Write(dir, "Sealed.kvf", sealed);

  std::vector<uint8_t> not_a_table(600, 'x');
  ok &= corvex::testing::WriteBytes(dir + corvex::PathSeparatorFor(dir) + "notes.kvf", not_a_table);

  return ok ? 0 : 1;
}
