// Writes the golden damage cases: one folder per kind of finding, each with
// the damaged table (and memo file) and a line saying what was done to it.
// testing/golden_test.py runs the check, the fix and the check again on
// them and compares every list and log with the ones kept beside the files.
//   corvex_golden_damage DIR

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/byte_order.h"
#include "testing/sample_table_writer.h"

namespace {

using corvex::testing::CustomerTable;
using corvex::testing::MemoBuilder;
using corvex::testing::OrderTable;
using corvex::testing::PutU32;
using corvex::testing::TableBuilder;

// One file of a case folder: its name and the exact bytes written there.
struct File {
  std::string name;
  std::vector<uint8_t> bytes;
};

// One golden case and its folder. main writes passwords.txt only when password is non-null, and
// options.txt only when options is non-null. make is called once per run and builds its files
// fresh each time.
struct GoldenCase {
  const char* name;
  const char* damage;    // one line for the folder's damage.txt
  const char* password;  // given to the runs through a password file; null: none
  const char* options;   // given to every run; null: none
  std::function<std::vector<File>()> make;
};

// A customer table is always written as CUSTOMERS.KVF, the same name that main's password line is
// keyed on.
std::vector<File> Table(const TableBuilder& table) { return {{"CUSTOMERS.KVF", table.Build()}}; }

// The table and its memo file share the ORDERS base name, with the .KVF and .KVB extensions.
std::vector<File> Orders(const TableBuilder& table, const MemoBuilder& memo) {
  return {{"ORDERS.KVF", table.Build()}, {"ORDERS.KVB", memo.Build()}};
}

// An order table with its memo file, the damage done to the pair by `hurt`.
std::vector<File> DamagedOrders(int records, uint16_t memo_version,
                                const std::function<void(TableBuilder&, MemoBuilder&)>& hurt) {
  // The memo builder uses 64-byte blocks and is made before the table, since OrderTable is handed
  // it. hurt runs before either Build, so its changes end up in the bytes.
  MemoBuilder memo(memo_version, 64);
  TableBuilder table = OrderTable(memo, records);
  hurt(table, memo);
  return Orders(table, memo);
}

// Reads the little-endian value at byte 9 of the record at 0-based index `record`, the same offset
// that the memo cases overwrite with PutU32. NotePointer(t, 1) is therefore the record the damage
// text calls record 2.
uint32_t NotePointer(TableBuilder& table, size_t record) {
  return corvex::GetU32LE(&table.records()[record][9]);
}

// Built once and kept. main writes the folders in this order and stops at the first failure.
const std::vector<GoldenCase>& Cases() {
  static const std::vector<GoldenCase> cases = {
      {"not-a-table", "the header's first bytes overwritten with text", nullptr, nullptr,
       [] {
         std::vector<uint8_t> bytes = CustomerTable(6).Build();
         // Only the first 16 bytes are overwritten; the rest of the 6-record table stays as it was
         // built.
         for (size_t i = 0; i < 16; ++i) bytes[i] = 'x';
         return std::vector<File>{{"CUSTOMERS.KVF", bytes}};
       }},
      {"size-short", "the header counts 14 records; the file holds 10", nullptr, nullptr,
       [] {
         TableBuilder t = CustomerTable(10);
         // Ten records are built while the header is made to claim 14.
         t.record_count = 14;
         return Table(t);
       }},
      {"extra-bytes", "7 bytes of a record cut short after the last record", nullptr, nullptr,
       [] {
         TableBuilder t = CustomerTable(10);
         // These seven bytes follow the last record, less than one record.
         t.trailing = {0, 1, 2, 3, 4, 5, 6};
         return Table(t);
       }},
      {"transaction-bits", "records 3 and 7 carry transaction bits", nullptr, nullptr,
       [] {
         TableBuilder t = CustomerTable(12);
         // Indices are from 0, so indices 2 and 6 are records 3 and 7. Byte 0 of each record holds
         // its flags.
         t.records()[2][0] = 0x10;
         t.records()[6][0] = 0x80;
         return Table(t);
       }},
      {"archive-bit", "record 3 carries the archive bit, counted as a fault", nullptr,
       "--archive-bits",
       [] {
         TableBuilder t = CustomerTable(8);
         // The damage text counts this as a fault only with the --archive-bits option given to
         // every run.
         t.records()[2][0] = corvex::kRecordArchive;
         return Table(t);
       }},
      {"record-encrypted", "record 4 is marked encrypted in a table that is not", nullptr, nullptr,
       [] {
         TableBuilder t = CustomerTable(8);
         t.records()[3][0] = corvex::kRecordEncrypted;
         return Table(t);
       }},
      {"counters-low", "the header's autoincrement and rowversion values lag the records", nullptr,
       nullptr,
       [] {
         TableBuilder t = CustomerTable(15);
         t.header().SetNextAutoinc(9);
         t.header().SetRowVersion(1003);
         return Table(t);
       }},
      {"encrypted-counters-low",
       "an enciphered table whose counters lag values only its deciphered records show",
       "Kestrel-42", nullptr,
       [] {
         TableBuilder t = CustomerTable(11);
         // Every record is marked encrypted before Encrypt, and the table is enciphered with the
         // case's own password, so the runs can decipher it.
         for (auto& record : t.records()) record[0] = corvex::kRecordEncrypted;
         t.header().SetClearPrefixLength(4);
         t.header().SetNextAutoinc(7);
         t.header().SetRowVersion(1005);
         t.Encrypt("Kestrel-42", true);
         return Table(t);
       }},
      {"wrong-password", "an enciphered table and a password that is not its own", "harrier7",
       nullptr,
       [] {
         TableBuilder t = CustomerTable(9);
         for (auto& record : t.records()) record[0] = corvex::kRecordEncrypted;
         // The table is enciphered with Kestrel-42 while the password file gives harrier7.
         t.Encrypt("Kestrel-42", true);
         return Table(t);
       }},
      {"memo-overlap", "record 4's note points at record 2's blocks", nullptr, nullptr,
       [] {
         return DamagedOrders(8, 0, [](TableBuilder& t, MemoBuilder&) {
           // The record at index 3 gets the first block of the record at index 1, so both records
           // claim the same blocks.
           PutU32(t.records()[3], 9, NotePointer(t, 1));
         });
       }},
      {"memo-past-end", "record 7's note points 5 blocks past the end of the memo file", nullptr,
       nullptr,
       [] {
         return DamagedOrders(8, 0, [](TableBuilder& t, MemoBuilder& memo) {
           // By default Build sizes the file at NextBlock × 64, so block NextBlock + 5 starts 5
           // blocks beyond the file's end.
           PutU32(t.records()[6], 9, memo.root().NextBlock() + 5);
         });
       }},
      {"memo-in-header", "record 5's note points at block 1, inside the memo file's header",
       nullptr, nullptr,
       [] {
         return DamagedOrders(8, 0,
                              [](TableBuilder& t, MemoBuilder&) { PutU32(t.records()[4], 9, 1); });
       }},
      {"memo-free-run", "a free-list entry covers the block before it, which a value holds",
       nullptr, nullptr,
       [] {
         return DamagedOrders(8, 1, [](TableBuilder&, MemoBuilder& memo) {
           // This uses a version 1 memo. Three zero blocks are added from spare, and the run of 4
           // starting at spare − 1 also takes in the last block of the value before them.
           const uint32_t spare = memo.Append(std::vector<uint8_t>(3 * 64, 0));
           memo.AddFreeRun(spare - 1, 4);
         });
       }},
      {"memo-free-past-end", "a free-list entry runs 10 blocks past the end of the memo file",
       nullptr, nullptr,
       [] {
         return DamagedOrders(8, 1, [](TableBuilder&, MemoBuilder& memo) {
           // The two spare blocks end the file at spare + 2, so a run of 12 from spare reaches 10
           // blocks past the end.
           const uint32_t spare = memo.Append(std::vector<uint8_t>(2 * 64, 0));
           memo.AddFreeRun(spare, 12);
         });
       }},
      {"memo-chain-loop", "an extended free-block chain whose second block leads back to its first",
       nullptr, nullptr,
       [] {
         return DamagedOrders(8, 1, [](TableBuilder&, MemoBuilder& memo) {
           // There are two 2-block runs: slot 0's chain starts at first, first's head leads to
           // second, and second's head leads back to first.
           const uint32_t first = memo.Append(std::vector<uint8_t>(2 * 64, 0));
           const uint32_t second = memo.Append(std::vector<uint8_t>(2 * 64, 0));
           memo.SetChainHead(0, first);
           memo.PutFreeBlockHead(first, 2, second);
           memo.PutFreeBlockHead(second, 2, first);
         });
       }},
      {"memo-cut", "the memo file cut short inside its last value", nullptr, nullptr,
       [] {
         return DamagedOrders(9, 0, [](TableBuilder&, MemoBuilder& memo) {
           // A set file_size is taken as it is, so the file ends 300 bytes before the last value's
           // blocks end.
           memo.file_size = corvex::MemoBlockOffset(memo.root().NextBlock(), 64) - 300;
         });
       }},
  };
  return cases;
}

// fclose runs even when fwrite falls short, and the result is true only when both the write and
// the close succeed.
bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::FILE* out = std::fopen(path.string().c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

// The text is written byte for byte. The "wb" mode translates no line endings.
bool WriteText(const std::filesystem::path& path, const std::string& text) {
  return WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

// Exits with 2 on a usage error and 1 at the first folder that cannot be made or written. Existing
// folders are reused, and their files are truncated and rewritten.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvex_golden_damage DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  for (const GoldenCase& c : Cases()) {
    const std::filesystem::path folder = dir / c.name;
    std::error_code error;
    // With an error_code nothing is thrown, and a folder that already exists is not an error.
    std::filesystem::create_directories(folder, error);
    if (error) {
      std::fprintf(stderr, "corvex_golden_damage: cannot create %s: %s\n", folder.string().c_str(),
                   error.message().c_str());
      return 1;
    }
    // The &= does not short-circuit, so every file of a case is still attempted after one write
    // fails before the failure is reported.
    bool ok = WriteText(folder / "damage.txt", std::string(c.damage) + "\n");
    if (c.password) {
      ok &= WriteText(folder / "passwords.txt", std::string("CUSTOMERS.KVF=") + c.password + "\n");
    }
    if (c.options) ok &= WriteText(folder / "options.txt", std::string(c.options) + "\n");
    // make() runs here, so a case's files are built only when its folder is written.
    for (const File& file : c.make()) ok &= WriteFile(folder / file.name, file.bytes);
    if (!ok) {
      std::fprintf(stderr, "corvex_golden_damage: cannot write into %s\n", folder.string().c_str());
      return 1;
    }
  }
  return 0;
}
