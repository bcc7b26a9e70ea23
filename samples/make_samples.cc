// Writes the sample tables into the directory given: one valid table and one
// for each fault the check pass finds, and two encrypted tables.
//   corvex_samples DIR

#include <cstdio>
#include <string>

#include "platform/environment.h"
#include "testing/table_writer.h"

using corvex::testing::PutU32;
using corvex::testing::PutU64;
using corvex::testing::TableBuilder;

namespace {

// A small customer table: an autoincrement id at 5 and a rowversion at 9.
TableBuilder Customers(int records) {
  TableBuilder t(32);
  t.AddField(4, 5).AddField(corvex::kFieldAutoinc, 5).AddField(corvex::kFieldRowVersion, 9);
  for (int i = 1; i <= records; ++i) {
    auto& r = t.AddRecord();
    PutU32(r, 5, static_cast<uint32_t>(i));
    PutU64(r, 9, 1000u + static_cast<uint64_t>(i));
    std::snprintf(reinterpret_cast<char*>(&r[17]), 15, "customer %d", i);
  }
  t.header().SetNextAutoinc(static_cast<uint32_t>(records + 1));
  t.header().SetRowVersion(1000u + static_cast<uint64_t>(records));
  return t;
}

bool Write(const std::string& dir, const std::string& name, const TableBuilder& t) {
  std::string path = dir + corvex::PathSeparatorFor(dir) + name;
  if (!t.WriteTo(path)) {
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
  bool ok = true;

  ok &= Write(dir, "Customers.kvf", Customers(20));

  TableBuilder torn = Customers(10);
  torn.trailing = {0, 1, 2, 3, 4, 5, 6};  // a record cut short by a crash
  ok &= Write(dir, "torn.kvf", torn);

  TableBuilder pending = Customers(12);
  pending.records()[6][0] = 0x10;  // a transaction never committed
  ok &= Write(dir, "Pending.KVF", pending);

  TableBuilder archived = Customers(8);
  archived.records()[2][0] = 0x04;
  ok &= Write(dir, "archived.kvf", archived);

  TableBuilder counters = Customers(15);
  counters.header().SetNextAutoinc(9);
  counters.header().SetRowVersion(1003);
  ok &= Write(dir, "counters.kvf", counters);

  // Encrypted tables: field headers and every record enciphered. Secret.kvf
  // (password "Kestrel-42") is valid; Sealed.kvf (password "harrier7", the
  // first 4 bytes after the deleted byte in clear) has counters below the
  // values that only its deciphered records show.
  TableBuilder secret = Customers(9);
  for (auto& record : secret.records()) record[0] = corvex::kRecordEncrypted;
  secret.Encrypt("Kestrel-42", true);
  ok &= Write(dir, "Secret.kvf", secret);

  TableBuilder sealed = Customers(11);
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
