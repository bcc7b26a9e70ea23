/*
 * Tests RepairRecords by writing a small table with TableBuilder into a temporary directory,
 * running the repair through the Repair helper, and comparing the outcome, log text, file bytes,
 * header copy and progress steps with expected values. Parameterized suites cover three areas:
 * which bits of a record's deleted byte are cleared, how the header counters are raised, and
 * whether repair in buffered batches matches repair of one record at a time. Other tests inject
 * read, seek, write and open failures through FaultFileSystem and check each failure's log line,
 * outcome and record error. Repair also checks, for every run, whether the table is left open and
 * its buffers kept for each outcome.
 */
#include "passes/record_repair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "testing/counter_layouts.h"
#include "testing/fault_file.h"
#include "testing/memo_fixture.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::CapturedLog;
using testing::Fault;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::PutU32;
using testing::PutU64;
using testing::ReadBytes;
using testing::RecordingFrontEnd;
using testing::TableBuilder;
using testing::TempDir;

// A 20-byte-record table, with an autoincrement at 5 and a rowversion at 9
// when `counters`, else a plain field at 5.
TableBuilder Table(bool counters) {
  TableBuilder t(20);
  if (counters) {
    // The autoincrement is written with PutU32 and the rowversion with PutU64, so they fill bytes
    // 5 to 8 and 9 to 16 of the 20-byte record.
    t.AddField(kFieldAutoinc, 5).AddField(kFieldRowVersion, 9);
  } else {
    // A field of type 4 is neither counter type, so this table has no counter fields, and the walk
    // steps over each record's body instead of reading it.
    t.AddField(4, 5);
  }
  return t;
}

// Everything one repair run leaves that a test can observe, gathered after the table is closed.
struct Repaired {
  RepairOutcome outcome = RepairOutcome::kAbandoned;
  bool record_error = false;
  std::string log;
  std::vector<uint8_t> bytes;  // the table afterwards
  TableHeader header;          // the bundle's header copy afterwards
  // Progress steps counted by the recording front end: one for each record walked, so a walk
  // stopped at record 3 of 4 counts 3.
  int steps = 0;
};

// The default file system is the real one; tests pass a FaultFileSystem wrapping it to make chosen
// calls fail.
Repaired Repair(const TableBuilder& t, bool archive = false, FileSystem& fs = RealFileSystem(),
                const std::string& password = "") {
  TempDir dir;
  const std::string path = dir / "T.KVF";
  EXPECT_TRUE(t.WriteTo(path));
  CapturedLog log(dir / "log");
  TableCryptInfo crypt;
  TableCipher cipher{};
  // An empty password leaves the crypt info and cipher untouched, giving a plain table; otherwise
  // the records and the field headers are marked encrypted and the cipher is keyed with the
  // password bytes.
  if (!password.empty()) {
    crypt.Encrypted = 1;
    crypt.FieldHeadersEncrypted = 1;
    std::copy(password.begin(), password.end(), crypt.Password);
    CipherInit(reinterpret_cast<const uint8_t*>(password.data()),
               static_cast<uint16_t>(password.size()), cipher);
  }
  ZeroBuffer record_buffer;
  ZeroBuffer field_headers;
  OpenTable table("T.KVF", path, {crypt, cipher, log.log, record_buffer, field_headers});
  RecordingFrontEnd front_end;
  Repaired run;
  const RepairResult result =
      RepairRecords(table, fs, front_end, archive ? ArchiveBits::kClear : ArchiveBits::kKeep);
  run.outcome = result.outcome;
  run.record_error = result.record_error;
  // Completed leaves the table open with its buffers; abandoned leaves neither.
  EXPECT_EQ(table.file != nullptr, run.outcome == RepairOutcome::kCompleted);
  EXPECT_EQ(field_headers.empty(), run.outcome == RepairOutcome::kAbandoned);
  // The header copy is taken before Close, so it shows what the repair left in the bundle rather
  // than what is on disk.
  run.header = table.header;
  table.Close();
  run.log = log.Text();
  // The file is read after Close, so the bytes are those on disk once the repair and the close are
  // done.
  run.bytes = ReadBytes(path);
  run.steps = front_end.steps;
  return run;
}

// The exact log line for one repaired record, with the four-space indent and CRLF ending that
// every expected log line uses.
std::string ResetLine(int n) {
  return "    Successfully reset transaction bits in T.KVF, record: " + std::to_string(n) + "\r\n";
}

// One test value for the third record's deleted byte, together with the archive option, the
// expected bytes 0 and 1 afterwards, and whether a reset line is logged.
struct FlagCase {
  const char* what;
  uint8_t flags;
  bool archive_option;
  uint8_t flags_after;
  uint8_t byte1_after;  // byte 1 was 0x55
  bool repaired;

  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.what; }
};

// The bool runs each flag case with counter fields (each record read whole) and without them (each
// record's body stepped over).
class RecordFlagTest : public ::testing::TestWithParam<std::tuple<FlagCase, bool>> {};

// The third record carries the flags; the others are clean.
TEST_P(RecordFlagTest, ClearsStaleBitsInPlaceAndLogsTheRecord) {
  const auto& [c, counters] = GetParam();
  TableBuilder t = Table(counters);
  for (int n = 1; n <= 4; ++n) {
    auto& r = t.AddRecord(n == 3 ? c.flags : 0);
    // Byte 1 is set to 0x55 so the test can tell whether a repair zeroes it; the cases show it is
    // zeroed only when a record that is not deleted gets repaired.
    r[1] = 0x55;
    // A distinct byte per record, so that a write landing on the wrong record would change the
    // compared bytes.
    r[18] = static_cast<uint8_t>(0xA0 + n);
  }
  const std::vector<uint8_t> before = t.Build();
  Repaired run = Repair(t, c.archive_option);
  ASSERT_EQ(run.outcome, RepairOutcome::kCompleted);
  EXPECT_FALSE(run.record_error);
  // With counter fields the whole record is read, and a record marked
  // encrypted in a plain table ends the walk there.
  const bool stops = counters && (c.flags_after & kRecordEncrypted) != 0;
  EXPECT_EQ(run.log,
            (c.repaired ? ResetLine(3) : "") +
                (stops ? "    Record 3 is encrypted, but the table is not encrypted. Skipping "
                         "record.\r\n"
                       : ""));
  // Apart from the third record's first two bytes, the file must be left exactly as built, header
  // included, because the cases produce no counter change.
  std::vector<uint8_t> expected = before;
  TableHeader header;
  std::copy(before.begin(), before.begin() + kTableHeaderSize, header.data());
  // The record's offset comes from a header copied out of the built bytes, the same way the repair
  // finds it.
  const size_t third = header.RecordPosition(3);
  expected[third] = c.flags_after;
  expected[third + 1] = c.byte1_after;
  EXPECT_EQ(run.bytes, expected);
  EXPECT_EQ(run.steps, stops ? 3 : 4);
}

// Worked examples: 0x91 keeps only the deleted bit 0x01 and leaves byte 1 alone; 0x06 with the
// option drops the archive bit 0x04 to give 0x02; bits 0x08, 0x20 and 0x40 on their own trigger no
// repair but are cleared along with one (0xE8 becomes 0x00, 0x2D becomes 0x01).
INSTANTIATE_TEST_SUITE_P(
    Flags, RecordFlagTest,
    ::testing::Combine(
        ::testing::Values(FlagCase{"deletedWithTransactionStaysDeleted", 0x91, false, 0x01, 0x55,
                                   true},
                          FlagCase{"transaction80", 0x80, false, 0x00, 0x00, true},
                          FlagCase{"transaction10", 0x10, false, 0x00, 0x00, true},
                          FlagCase{"archiveWithOption", 0x06, true, 0x02, 0x00, true},
                          FlagCase{"archiveWithoutOption", 0x06, false, 0x06, 0x55, false},
                          FlagCase{"bit08Alone", 0x08, true, 0x08, 0x55, false},
                          FlagCase{"bit20Alone", 0x20, true, 0x20, 0x55, false},
                          FlagCase{"bit40Alone", 0x40, true, 0x40, 0x55, false},
                          FlagCase{"otherBitsGoWithTransaction", 0xE8, false, 0x00, 0x00, true},
                          FlagCase{"otherBitsGoWithArchive", 0x2D, true, 0x01, 0x55, true}),
        ::testing::Bool()),
    [](const auto& info) {
      // Each test is named after its flag case plus a suffix for whether the table has counter
      // fields.
      return std::string(std::get<0>(info.param).what) +
             (std::get<1>(info.param) ? "_counters" : "_plain");
    });

// Largest values written to the records, the header counters before the repair, and the header
// counters and log line expected afterwards.
struct CounterCase {
  const char* what;
  uint32_t largest_autoinc;
  uint32_t next_autoinc;
  uint64_t largest_rowversion;
  uint64_t rowversion;
  uint32_t next_autoinc_after;
  uint64_t rowversion_after;
  const char* line;

  friend void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.what; }
};

class CounterRepairTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(CounterRepairTest, RaisesHeaderCountersToTheLargestValues) {
  const CounterCase& c = GetParam();
  TableBuilder t = Table(true);
  // The largest values sit in the middle record, smaller ones around it.
  for (uint32_t n = 1; n <= 3; ++n) {
    auto& r = t.AddRecord();
    // The records around the middle one hold half its autoincrement and a third of its rowversion,
    // so only record 2 carries the largest values.
    PutU32(r, 5, n == 2 ? c.largest_autoinc : c.largest_autoinc / 2);
    PutU64(r, 9, n == 2 ? c.largest_rowversion : c.largest_rowversion / 3);
  }
  t.header().SetNextAutoinc(c.next_autoinc);
  t.header().SetRowVersion(c.rowversion);
  Repaired run = Repair(t);
  ASSERT_EQ(run.outcome, RepairOutcome::kCompleted);
  TableHeader on_disk;
  std::copy(run.bytes.begin(), run.bytes.begin() + kTableHeaderSize, on_disk.data());
  EXPECT_EQ(on_disk.NextAutoinc(), c.next_autoinc_after);
  EXPECT_EQ(on_disk.RowVersion(), c.rowversion_after);
  // After a completed repair, the bundle's header copy must match the header on disk byte for
  // byte.
  EXPECT_EQ(std::vector<uint8_t>(run.header.data(), run.header.data() + kTableHeaderSize),
            std::vector<uint8_t>(on_disk.data(), on_disk.data() + kTableHeaderSize));
  EXPECT_EQ(run.log, c.line);
}

const char kBoth[] =
    "    Successfully fixed the rowversion and autoinc values in the KVF table header.\r\n";
const char kAutoinc[] = "    Successfully fixed the autoinc value in the KVF table header.\r\n";
const char kRowversion[] =
    "    Successfully fixed the rowversion value in the KVF table header.\r\n";

// Worked examples: a largest autoincrement of 7 raises a header value of 5 to 8 but leaves 7 or 8
// alone; the rowversion becomes the largest value itself (4 to 10); 0xFFFFFFFF plus one wraps the
// header to 0; both counters are compared as unsigned numbers.
INSTANTIATE_TEST_SUITE_P(
    Counters, CounterRepairTest,
    ::testing::Values(CounterCase{"autoincRaisedToLargestPlusOne", 7, 5, 10, 10, 8, 10, kAutoinc},
                      CounterCase{"autoincEqualToLargestIsKept", 7, 7, 10, 10, 7, 10, ""},
                      CounterCase{"rowversionRaisedToLargestItself", 7, 8, 10, 4, 8, 10,
                                  kRowversion},
                      CounterCase{"both", 7, 1, 10, 4, 8, 10, kBoth},
                      CounterCase{"largestAutoincWrapsToZero", 0xFFFFFFFF, 3, 0, 0, 0, 0, kAutoinc},
                      CounterCase{"unsigned64BitRowversion", 1, 2, 0x8000000000000001ull,
                                  0x7FFFFFFFFFFFFFFFull, 2, 0x8000000000000001ull, kRowversion},
                      CounterCase{"unsigned32BitAutoinc", 0x80000000u, 0x7FFFFFFF, 0, 0,
                                  0x80000001u, 0, kAutoinc}),
    [](const auto& info) { return std::string(info.param.what); });

// The layouts the check pass is tested with: the header one below the records
// is raised for exactly the counters that fit the record.
TEST(RecordRepairTest, CounterFieldsAreFoundInEveryLayout) {
  for (const testing::CounterLayout& layout : testing::CounterLayouts()) {
    SCOPED_TRACE(layout.name);
    Repaired run = Repair(testing::CounterTable(layout, 3, 1));
    // Records too short to hold even their flags are refused before the walk.
    if (layout.record_length < kRecordPrefixSize) {
      EXPECT_EQ(run.outcome, RepairOutcome::kAbandoned);
      continue;
    }
    ASSERT_EQ(run.outcome, RepairOutcome::kCompleted);
    TableHeader on_disk;
    std::copy(run.bytes.begin(), run.bytes.begin() + kTableHeaderSize, on_disk.data());
    // A zero offset marks a layout without that counter, whose header value stays 0.
    EXPECT_EQ(on_disk.NextAutoinc(), layout.autoinc_offset != 0 ? testing::AutoincOf(3) + 1 : 0);
    EXPECT_EQ(on_disk.RowVersion(), layout.rowversion_offset != 0 ? testing::RowversionOf(3) : 0);
  }
}

TEST(RecordRepairTest, AnEncryptedRecordInAPlainTableEndsTheWalkWithoutAnError) {
  TableBuilder t = Table(true);
  for (uint32_t n = 1; n <= 4; ++n) {
    // Record 3 stops the walk, so record 4's transaction bit is left set. Records 1 and 2 have
    // clean flags, so no reset line is logged.
    auto& r = t.AddRecord(n == 3 ? kRecordEncrypted : (n == 4 ? 0x80 : 0));
    PutU32(r, 5, n * 10);
  }
  Repaired run = Repair(t);
  ASSERT_EQ(run.outcome, RepairOutcome::kCompleted);
  EXPECT_FALSE(run.record_error);
  EXPECT_EQ(run.log,
            "    Record 3 is encrypted, but the table is not encrypted. Skipping record.\r\n" +
                std::string(kAutoinc));
  // The records hold 10, 20, 30 and 40, but only 10 and 20 are read before the stop, so the header
  // becomes 20 + 1.
  EXPECT_EQ(run.header.NextAutoinc(), 21u);                  // from records 1 and 2 only
  EXPECT_EQ(run.bytes[run.header.RecordPosition(4)], 0x80);  // never reached
}

TEST(RecordRepairTest, EncryptedRecordsAreDecipheredForTheirCounters) {
  TableBuilder t = Table(true);
  t.Encrypt("Kestrel-42", true);
  // The three records hold 41 to 43, so the deciphered largest value gives a header of 44.
  for (uint32_t n = 1; n <= 3; ++n) PutU32(t.AddRecord(kRecordEncrypted | 0x80), 5, n + 40);
  Repaired run = Repair(t, false, RealFileSystem(), "Kestrel-42");
  ASSERT_EQ(run.outcome, RepairOutcome::kCompleted);
  EXPECT_EQ(run.log, ResetLine(1) + ResetLine(2) + ResetLine(3) + kAutoinc);
  EXPECT_EQ(run.header.NextAutoinc(), 44u);
  // Only the transaction bit is cleared; the encrypted marker stays on the record.
  EXPECT_EQ(run.bytes[run.header.RecordPosition(2)], kRecordEncrypted);
}

TEST(RecordRepairTest, NoFieldsMeansNoBuffersAndNoRecordsMeansNoWork) {
  TableBuilder no_fields(16);
  no_fields.AddRecord(0x80);
  // A table with no field headers ends abandoned with the memory line, and its file is left
  // unchanged.
  Repaired run = Repair(no_fields);
  EXPECT_EQ(run.outcome, RepairOutcome::kAbandoned);
  EXPECT_EQ(run.log, "    Unable to allocate memory.\r\n");
  EXPECT_EQ(run.bytes, no_fields.Build());

  TableBuilder empty = Table(true);
  empty.header().SetNextAutoinc(3);
  // A table with no records logs nothing, steps no progress, and keeps its header value of 3 even
  // though no record exceeds it.
  run = Repair(empty);
  EXPECT_EQ(run.outcome, RepairOutcome::kCompleted);
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(run.bytes, empty.Build());
  EXPECT_EQ(run.steps, 0);
}

TEST(RecordRepairTest, EveryFailureIsLoggedAndEndsAsDescribed) {
  // Two records, both with a transaction bit; counters present so that the
  // whole record is read too. Calls on T.KVF: reads 1 header, 2-3 field
  // headers, 4 prefix of record 1, 5 record 1, 6 prefix 2, 7 record 2;
  // seeks 1 field headers, 2 first record, 3 back over prefix 1, 4 record 1,
  // 5 back over prefix 2, 6 record 2, 7 header.
  struct Case {
    const char* what;
    Fault fault;
    RepairOutcome outcome;
    bool record_error;
    std::string log;
  };
  // The fault cases show two endings. A failure inside the record loop completes with record_error
  // set, and the counters are still raised from the records read so far. A failure while writing
  // back the header abandons the table.
  const std::string read_failure = "    Failure reading from file 'T.KVF'.\r\n";
  const std::string seek_failure = "    Failure seeking within file 'T.KVF'.\r\n";
  const std::string write_failure = "    Failure writing to file 'T.KVF'.\r\n";
  const Case cases[] = {
      {"reopen",
       {FaultOp::kOpen, "T.KVF", 1},
       RepairOutcome::kAbandoned,
       false,
       "    The file 'T.KVF' could not be opened!\r\n"},
      {"header",
       {FaultOp::kRead, "T.KVF", 1, true},
       RepairOutcome::kAbandoned,
       false,
       read_failure},
      {"fieldHeaders",
       {FaultOp::kRead, "T.KVF", 3},
       RepairOutcome::kAbandoned,
       false,
       "    ERROR: Could not read KVF field header.\r\n"},
      {"firstRecordSeek",
       {FaultOp::kSeek, "T.KVF", 2},
       RepairOutcome::kAbandoned,
       false,
       seek_failure},
      {"prefixRead",
       {FaultOp::kRead, "T.KVF", 6, true},
       RepairOutcome::kCompleted,
       true,
       ResetLine(1) + read_failure + kAutoinc},
      {"seekBack",
       {FaultOp::kSeek, "T.KVF", 5},
       RepairOutcome::kCompleted,
       true,
       ResetLine(1) + seek_failure + kAutoinc},
      {"prefixWrite",
       {FaultOp::kWrite, "T.KVF", 1, true},
       RepairOutcome::kCompleted,
       true,
       write_failure},
      {"recordRead",
       {FaultOp::kRead, "T.KVF", 7},
       RepairOutcome::kCompleted,
       true,
       ResetLine(1) + ResetLine(2) + "    Error reading record 2\r\n" + kAutoinc},
      {"headerSeek",
       {FaultOp::kSeek, "T.KVF", 7},
       RepairOutcome::kAbandoned,
       false,
       ResetLine(1) + ResetLine(2) +
           "    Failure seeking to the beginning of the file 'T.KVF'.\r\n"},
      {"headerWrite",
       {FaultOp::kWrite, "T.KVF", 3, true},
       RepairOutcome::kAbandoned,
       false,
       ResetLine(1) + ResetLine(2) + write_failure},
  };
  // Each case builds a fresh table whose two records hold autoincrements 5 and 6, both with
  // transaction bit 0x80.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableBuilder t = Table(true);
    PutU32(t.AddRecord(0x80), 5, 5);
    PutU32(t.AddRecord(0x80), 5, 6);
    FaultFileSystem fs(RealFileSystem());
    fs.Add(c.fault);
    Repaired run = Repair(t, false, fs);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.record_error, c.record_error);
    EXPECT_EQ(run.log, c.log);
  }
}

TEST(RecordRepairTest, AnyFailureOfAPlainTableWalkSetsTheRecordError) {
  // Without counter fields the walk steps over each record's body.
  TableBuilder t = Table(false);
  // Only record 1 needs a repair. The failing seek is the step over its body, so its reset line is
  // logged before the failure.
  t.AddRecord(0x80);
  t.AddRecord();
  FaultFileSystem fs(RealFileSystem());
  fs.Add({FaultOp::kSeek, "T.KVF", 4});  // the step over record 1's body
  Repaired run = Repair(t, false, fs);
  EXPECT_EQ(run.outcome, RepairOutcome::kCompleted);
  EXPECT_TRUE(run.record_error);
  // The table has no counter fields, so even on failure no counter line follows.
  EXPECT_EQ(run.log, ResetLine(1) + "    Failure seeking within file 'T.KVF'.\r\n");
}

// Records taken from the read buffer and repaired in one write per batch,
// across the buffer's edge: the table's bytes, the log, the counters and the
// progress come out as when each record is read and written on its own.
struct BatchRepairCase {
  const char* what;
  bool counters;
  bool archive;
  std::vector<Fault> batch_faults;   // on the file offering its buffer
  std::vector<Fault> single_faults;  // the same failure met by single writes
};

void PrintTo(const BatchRepairCase& c, std::ostream* os) { *os << c.what; }

class RecordRepairBatchTest : public ::testing::TestWithParam<BatchRepairCase> {};

TEST_P(RecordRepairBatchTest, EqualsSingleRecordRepair) {
  const BatchRepairCase& c = GetParam();
  TableBuilder t = Table(c.counters);
  // 20-byte records from 600 or 800: record 52400 or 52390 crosses 1 MiB.
  for (uint32_t n = 1; n <= 60000; ++n) {
    uint8_t flags = 0;
    // Every 997th record, and records 52385 to 52405 that are not multiples of 3, get a
    // transaction bit: 0x80 when n is odd, 0x10 when it is even. The run puts repairs on both
    // sides of the buffer's edge.
    if (n % 997 == 0 || (n >= 52385 && n <= 52405 && n % 3 != 0)) flags = n % 2 ? 0x80 : 0x10;
    // Every 1499th record also gets the archive bit 0x04, which only the archive case clears.
    if (n % 1499 == 0) flags |= 0x04;
    // Every fifth record is deleted, which keeps its byte 1 unchanged when it is repaired.
    if (n % 5 == 0) flags |= kRecordDeleted;
    auto& r = t.AddRecord(flags);
    r[1] = 0x41;  // cleared with the bits unless the record is deleted
    PutU32(r, 5, n);
    // Rowversions run from 1001 to 61000 and autoincrements from 1 to 60000, so the largest values
    // lie in the last record, past every batch.
    PutU64(r, 9, 1000u + n);
  }
  FaultFileSystem batch(RealFileSystem());
  for (const Fault& f : c.batch_faults) batch.Add(f);
  FaultFileSystem single(RealFileSystem());
  single.Add({FaultOp::kRead, "T.KVF", 1 << 30});  // never fires; keeps the buffer unoffered
  for (const Fault& f : c.single_faults) single.Add(f);
  // Both runs use the same table and options; only the file system differs, offering its buffer in
  // one run and not in the other.
  const Repaired got = Repair(t, c.archive, batch);
  const Repaired want = Repair(t, c.archive, single);
  EXPECT_EQ(got.outcome, want.outcome);
  EXPECT_EQ(got.record_error, want.record_error);
  EXPECT_EQ(got.log, want.log);
  EXPECT_TRUE(got.bytes == want.bytes);
  EXPECT_EQ(std::memcmp(got.header.data(), want.header.data(), kTableHeaderSize), 0);
  EXPECT_EQ(got.steps, want.steps);
}

// A write fault on T.KVF at the given call, used only in batch_faults, where the file offers its
// buffer.
Fault BatchWriteFault(int at_call) { return {FaultOp::kWrite, "T.KVF", at_call, false, 28, true}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRepairBatchTest,
    ::testing::Values(BatchRepairCase{"counters", true, false, {}, {}},
                      BatchRepairCase{"plain, archive bits too", false, true, {}, {}},
                      // The batch's write fails; the single write that repeats it works.
                      BatchRepairCase{
                          "batch write fails once", true, false, {BatchWriteFault(1)}, {}},
                      // Both fail: the loop ends at the first repaired record, as when its
                      // own write fails.
                      BatchRepairCase{"batch write and its repeat fail",
                                      true,
                                      false,
                                      // a second fault counts only the calls the first lets by
                                      {BatchWriteFault(1), BatchWriteFault(1)},
                                      {{FaultOp::kWrite, "T.KVF", 1}}}),
    [](const ::testing::TestParamInfo<BatchRepairCase>& info) {
      // Tests are named by index, because the case names contain spaces and commas, which gtest
      // test names cannot hold.
      return std::to_string(info.index);
    });

}  // namespace
}  // namespace corvex
