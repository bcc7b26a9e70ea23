// The record scan takes records from the file's read buffer in batches and
// deciphers them on several threads. Whatever the batch edges, the buffer's
// edges and the threads, the check must log and judge exactly as when every
// record is read on its own (a file system that offers no view of its
// buffer), so each case runs both ways and the two logs must match.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "memo/memo_format.h"
#include "passes/check_pass.h"
#include "passes/memo_check.h"
#include "platform/environment.h"
#include "platform/file_system_wrapper.h"
#include "table/table_files.h"
#include "testing/fault_file.h"
#include "testing/memo_writer.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::FaultFileSystem;
using testing::TableBuilder;

constexpr uint32_t kMiB = 1u << 20;
constexpr char kPassword[] = "Batch-9";
// Three field headers put the first record at 1000, and the read buffer,
// filled from the header at 0, ends at 1 MiB.
constexpr uint32_t kFirstRecord = 1000;
constexpr uint32_t kToEdge = kMiB - kFirstRecord;

constexpr char kTransaction[] = "    Detected transaction bits in records that can be cleared.\r\n";
constexpr char kArchive[] =
    "    Detected archive bits in records that could be cleared.\r\n"
    "    This is not corruption, but they can be cleared to avoid\r\n"
    "    errors if the table is opened by an older server.\r\n";
constexpr char kAutoinc[] =
    "    Autoincrement value in header is less than the largest autoincrement\r\n"
    "    value found in the table.\r\n";

// Record n of a table whose records are `length` bytes ends exactly at the
// read buffer's edge.
constexpr uint32_t kEdgeRecord24 = kToEdge / 24;  // 1047576 = 24 x 43649
static_assert(kToEdge % 24 == 0);
// A 100-byte record that starts before the edge and ends after it.
constexpr uint32_t kCrossing100 = kToEdge / 100 + 1;

struct BatchCase {
  const char* what;
  uint32_t record_length;
  uint32_t records;
  bool counters;                      // autoincrement and rowversion fields: records are read whole
  bool encrypted;                     // every record enciphered but each 7th
  std::map<uint32_t, uint8_t> flags;  // extra flag bits by record number
  uint32_t last_counted;              // the record where the scan's counting ends
  std::string lines;                  // after the Begin line
  bool archive_option = false;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.what; }

// Record n holds autoincrement n at 1 and rowversion 100 + n at 5; the
// header's values are set so that the autoincrement line shows the record
// `last_counted` was counted, and any record counted beyond it (or
// deciphered wrongly) adds the rowversion line.
TableBuilder Table(const BatchCase& c) {
  TableBuilder t(c.record_length);
  t.AddField(4, 13);
  if (c.counters) {
    t.AddField(kFieldAutoinc, 1).AddField(kFieldRowVersion, 5);
  } else {
    t.AddField(4, 1).AddField(4, 5);
  }
  if (c.encrypted) t.Encrypt(kPassword, true);
  t.header().SetNextAutoinc(c.last_counted - 1);
  t.header().SetRowVersion(100u + c.last_counted);
  return t;
}

// The tables' files with the second handles they give counted, so that a
// test knows its table was scanned in halves; the second handles' seeks
// fail from the `seeks_allowed`-th on.
class TwinCounter final : public FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    Result<std::unique_ptr<File>> file = target().Open(path, mode);
    if (!file) return file;
    return std::make_unique<Counted>(std::move(file).value(), *this, false);
  }

  int twins = 0;
  int seeks_allowed = -1;  // -1: all

 private:
  class Counted final : public FileWrapper {
   public:
    Counted(std::unique_ptr<File> target, TwinCounter& fs, bool twin)
        : FileWrapper(std::move(target)), fs_(fs), twin_(twin) {}
    std::unique_ptr<File> ReadingTwin() override {
      std::unique_ptr<File> twin = target().ReadingTwin();
      if (twin == nullptr) return nullptr;
      ++fs_.twins;
      return std::make_unique<Counted>(std::move(twin), fs_, true);
    }
    Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
      if (twin_ && fs_.seeks_allowed >= 0 && seeks_++ >= fs_.seeks_allowed) {
        return Status::Error(Status::Code::kIoError, "seek", "twin");
      }
      return target().Seek(offset, from);
    }

   private:
    TwinCounter& fs_;
    const bool twin_;
    int seeks_ = 0;
  };
};

// A Windows handle offers no second handle for reading, so tables are
// scanned on one thread there.
#ifdef _WIN32
constexpr bool kRealFilesHaveTwins = false;
#else
constexpr bool kRealFilesHaveTwins = true;
#endif

// A check's outcome as a scan in two halves gives it (see Check).
std::string AnySteps(const std::string& outcome) {
  return std::regex_replace(outcome, std::regex(", [0-9]+ steps"), ", some steps");
}

class CheckPassBatchTest : public ::testing::TestWithParam<BatchCase> {
 protected:
  // With `with_reasons`, the entry's reasons follow. A scan in two halves
  // shows the second half's steps while the first goes on, also where the
  // first ends the scan: its steps are left out.
  std::string Check(const BatchCase& c, FileSystem& fs, const ScanTuning& tuning,
                    bool with_reasons = false) {
    RunState state;
    state.SelectDir = dir_ / "tables";
    state.FileList = ListTableFiles(state.SelectDir);
    state.LogInfo.LogFileName = dir_ / "corvex.log";
    state.ClearOptionBits = c.archive_option;
    testing::RecordingFrontEnd front_end;
    front_end.passwords["T.KVF"] = kPassword;
    RunCheckPass(state, fs, front_end, tuning);
    EXPECT_EQ(front_end.progress, front_end.progress_max);
    EXPECT_LE(front_end.steps, uint64_t{c.records} * 2);  // the scan's and the memo check's
    std::string text = testing::ReadText(state.LogInfo.LogFileName);
    // Past the log header's two lines; the entry's state after it.
    text = text.substr(text.find("\r\n", text.find("\r\n") + 2) + 2);
    text += "entry '" + state.FixFiles[0].text() + "'" +
            (state.FixFiles[0].selected ? " selected" : "") + ", " +
            (tuning.split_bytes != 0 ? std::string("some") : std::to_string(front_end.steps)) +
            " steps";
    if (with_reasons) {
      for (const Reason& reason : state.FixFiles[0].reasons) text += "; " + reason.text;
    }
    return text;
  }

  // An empty tables directory with `memo` open as the memo file of its
  // table t.kvf.
  void FreshTablesWith(testing::MemoStreamWriter& memo) {
    std::filesystem::remove_all(dir_ / "tables");
    ASSERT_TRUE(std::filesystem::create_directory(dir_ / "tables"));
    ASSERT_TRUE(memo.Open(dir_ / "tables/t.KVB"));
  }

  testing::TempDir dir_;
};

TEST_P(CheckPassBatchTest, LogsAndJudgesAsSingleReads) {
  const BatchCase& c = GetParam();
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "tables"));
  const std::string path = dir_ / "tables/t.kvf";
  ASSERT_TRUE(Table(c).StreamTo(path, c.records, [&](uint32_t n, uint8_t* record) {
    record[0] = c.encrypted && n % 7 != 0 ? kRecordEncrypted : 0;
    auto flag = c.flags.find(n);
    if (flag != c.flags.end()) record[0] |= flag->second;
    PutU32LE(record + 1, n);
    PutU64LE(record + 5, 100u + n);
  }));

  // A read fault that never fires keeps the file from offering its buffer.
  FaultFileSystem single_reads(RealFileSystem());
  single_reads.Add({testing::FaultOp::kRead, "T.KVF", 1 << 30});
  const std::string expected = Check(c, single_reads, {});
  const std::string begin =
      "\r\n*** Begin KVF Check on: " + (dir_ / "tables" + kPathSeparator + "T.KVF") + " ***\r\n";
  EXPECT_EQ(expected.substr(0, expected.find("entry '")), begin + c.lines);

  // Batches of 1, 2 and an odd size, and as many as 1 MiB holds; on one
  // thread, with a second to decipher, and in two halves at once.
  for (uint64_t batch : {1u, 2u, 3u, 129u, 0u}) {
    for (unsigned threads : {1u, 2u}) {
      EXPECT_EQ(Check(c, RealFileSystem(), ScanTuning{batch, threads}), expected)
          << "batches of " << batch << ", " << threads << " threads";
    }
    TwinCounter halves(RealFileSystem());
    EXPECT_EQ(Check(c, halves, ScanTuning{batch, 2, 1}), AnySteps(expected))
        << "batches of " << batch << ", in halves";
    EXPECT_EQ(halves.twins, kRealFilesHaveTwins ? 1 : 0) << "batches of " << batch;
  }
  // A second handle that cannot seek, at once or after its first batches,
  // leaves its records to the first thread.
  for (int seeks : {0, 1, 3}) {
    TwinCounter halves(RealFileSystem());
    halves.seeks_allowed = seeks;
    EXPECT_EQ(Check(c, halves, ScanTuning{129, 2, 1}), AnySteps(expected))
        << "seeks failing from the " << seeks << "th";
  }
}

// A read that fails inside the record crossing the buffer's edge, failing
// outright or coming up short: the scan stops at that record with the
// reader's line, whatever came from the buffer before it.
TEST_F(CheckPassBatchTest, ReadFailingMidRecordStopsThere) {
  const BatchCase c{"", 100, kCrossing100 + 20, true, false, {}, kCrossing100 - 1, ""};
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "tables"));
  ASSERT_TRUE(Table(c).StreamTo(dir_ / "tables/t.kvf", c.records, [&](uint32_t n, uint8_t* record) {
    PutU32LE(record + 1, n);
    PutU64LE(record + 5, 100u + n);
  }));
  const std::string begin =
      "\r\n*** Begin KVF Check on: " + (dir_ / "tables" + kPathSeparator + "T.KVF") + " ***\r\n";
  for (bool short_result : {false, true}) {
    FaultFileSystem fs(RealFileSystem());
    // The header, three field headers, then a prefix and a whole record per
    // record: the crossing record's whole read.
    fs.Add(
        {testing::FaultOp::kRead, "T.KVF", 4 + 2 * static_cast<int>(kCrossing100), short_result});
    EXPECT_EQ(Check(c, fs, {}), begin + "    Error reading record " + std::to_string(kCrossing100) +
                                    "\r\n" + kAutoinc + "entry 'T.KVF' selected, " +
                                    std::to_string(kCrossing100) + " steps")
        << (short_result ? "short read" : "failed read");
  }
}

// The memo check's walk takes its records from the read buffer too (the
// check's, not the fix's), and in a clear table it rides the scan: it marks
// the values of the records the scan hands over until one would be logged,
// and goes on from there. A pointer past the end, one into the header, a
// record marked encrypted in a clear table, values sharing blocks (a
// record's second value after its first was marked too) and a deleted
// record pointing into a free run, before and after the record crossing the
// buffer's edge, must log and judge as when every record is read on its own.
TEST_F(CheckPassBatchTest, MemoWalkLogsAsSingleReads) {
  constexpr uint32_t kRecords = kCrossing100 + 40;
  constexpr uint32_t kMemoAt = 13;
  constexpr uint32_t kSecondMemoAt = 21;
  for (const bool encrypted : {false, true}) {
    for (const uint32_t at : {5u, kCrossing100 + 2}) {
      SCOPED_TRACE(std::string(encrypted ? "enciphered" : "clear") + " records, faults from " +
                   std::to_string(at));
      testing::MemoStreamWriter memo(0, 64);
      ASSERT_NO_FATAL_FAILURE(FreshTablesWith(memo));
      TableBuilder t(100);
      t.AddField(4, 1).AddField(kFieldMemoFirst, kMemoAt).AddField(kFieldMemoFirst, kSecondMemoAt);
      if (encrypted) t.Encrypt(kPassword, true);
      const uint32_t free_run = memo.AppendFreeRun(4);
      uint8_t value[200] = {};
      uint32_t shared = 0;
      ASSERT_TRUE(t.StreamTo(dir_ / "tables/t.kvf", kRecords, [&](uint32_t n, uint8_t* record) {
        record[0] = encrypted && n % 7 != 0 ? kRecordEncrypted : 0;
        MemoPointer pointer{memo.Append(value, 1 + n % 150), 1 + n % 150};
        MemoPointer second{};
        if (n == 3) shared = pointer.first_block;
        if (n == at) pointer.first_block = 0x7FFFFFF0;
        if (n == at + 1) pointer.first_block = 1;
        if (!encrypted && n == at + 2) record[0] = kRecordEncrypted;
        if (n == at + 3 || n == kRecords - 1) pointer = MemoPointer{shared, 10};
        if (n == at - 1) second = MemoPointer{shared, 10};
        if (n == kCrossing100 - 1) {
          record[0] |= kRecordDeleted;
          pointer = MemoPointer{free_run, 10};
        }
        WriteMemoPointer(record + kMemoAt, pointer);
        WriteMemoPointer(record + kSecondMemoAt, second);
      }));
      ASSERT_TRUE(memo.Finish());

      FaultFileSystem single_reads(RealFileSystem());
      single_reads.Add({testing::FaultOp::kRead, "T.KVF", 1 << 30});
      const BatchCase c{"", 100, kRecords, false, encrypted, {}, 1, ""};
      const std::string expected = Check(c, single_reads, {}, true);
      const std::string past_end =
          "Record " + std::to_string(at) + " points to block 2147483632 which is past the end";
      const std::string in_header = "Record " + std::to_string(at + 1) +
                                    " points to block 1 which is negative or in the "
                                    "KVB header";
      const std::string overlap = "OVERLAP ERROR: Record " + std::to_string(at - 1) +
                                  " points to overlapped block " + std::to_string(shared) + "\r\n";
      for (const std::string& line : {past_end, in_header, overlap}) {
        EXPECT_NE(expected.find(line), std::string::npos) << line;
      }
      EXPECT_EQ(expected.find("Record " + std::to_string(kCrossing100 - 1) + " points"),
                std::string::npos);
      EXPECT_EQ(expected.find("free"), std::string::npos);
      EXPECT_EQ(expected.find("Record " + std::to_string(at + 2) +
                              " is encrypted, but the table is not encrypted") != std::string::npos,
                !encrypted);
      EXPECT_EQ(Check(c, RealFileSystem(), {}, true), expected);
      for (uint64_t batch : {1u, 129u}) {
        EXPECT_EQ(Check(c, RealFileSystem(), ScanTuning{batch, 1}, true), expected)
            << "batches of " << batch;
        EXPECT_EQ(Check(c, RealFileSystem(), ScanTuning{batch, 2, 1}, true), AnySteps(expected))
            << "batches of " << batch << ", in halves";
      }
    }
  }
}

// Scanned in two halves at once, a clear table's memo check takes the
// values each half marked in a block map of its own, joined where the second
// half goes on from the first: values that share blocks within a half or
// across the halves, and a free-list entry over a block of either half, must
// log and judge as when every record is read on its own.
TEST_F(CheckPassBatchTest, MemoRideInHalvesLogsAsSingleReads) {
  constexpr uint32_t kRecords = kCrossing100 + 40;
  constexpr uint32_t kHalf = kRecords / 2;
  constexpr uint32_t kMemoAt = 13;
  struct Case {
    const char* what;
    uint32_t shares;  // record whose value shares the blocks of `shared`'s; 0: none
    uint32_t shared;
    uint32_t free_over;  // record whose first block a free-list entry also lists; 0: none
    bool passes;
  };
  const Case cases[] = {
      {"sound", 0, 0, 0, true},
      {"sharing across the halves", kRecords - 5, 3, 0, false},
      {"sharing within the second half", kRecords - 5, kHalf + 10, 0, false},
      {"sharing within the first half", kHalf - 5, 3, 0, false},
      {"free-list entry over the first half", 0, 0, 7, false},
      {"free-list entry over the second half", 0, 0, kRecords - 7, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::MemoStreamWriter memo(0, 64);
    ASSERT_NO_FATAL_FAILURE(FreshTablesWith(memo));
    TableBuilder t(100);
    t.AddField(4, 1).AddField(kFieldMemoFirst, kMemoAt);
    memo.AppendFreeRun(4);
    const uint8_t value[200] = {};
    MemoPointer shared{};
    uint32_t listed = 0;
    ASSERT_TRUE(t.StreamTo(dir_ / "tables/t.kvf", kRecords, [&](uint32_t n, uint8_t* record) {
      MemoPointer pointer{memo.Append(value, 1 + n % 150), 1 + n % 150};
      if (n == k.shared) shared = pointer;
      if (n == k.shares) pointer = shared;
      if (n == k.free_over) listed = pointer.first_block;
      WriteMemoPointer(record + kMemoAt, pointer);
    }));
    if (listed != 0) {
      memo.root().SetFreeRun(1, 1, listed);
      memo.root().SetStoredFreeCount(2);
    }
    ASSERT_TRUE(memo.Finish());

    FaultFileSystem single_reads(RealFileSystem());
    single_reads.Add({testing::FaultOp::kRead, "T.KVF", 1 << 30});
    const BatchCase c{"", 100, kRecords, false, false, {}, 1, ""};
    const std::string expected = Check(c, single_reads, {}, true);
    EXPECT_EQ(expected.find("passed KVF check") != std::string::npos, k.passes) << expected;
    for (uint64_t batch : {0u, 129u}) {
      EXPECT_EQ(Check(c, RealFileSystem(), ScanTuning{batch, 2, 1}, true), AnySteps(expected))
          << "batches of " << batch << ", in halves";
    }
  }
}

std::string Passed() { return "    T.KVF passed KVF check.\r\n"; }

// In a clear table the memo check marks the records' values while the scan
// has them, up to the first record it cannot take whole; the walk goes on
// from there with the blocks marked so far. A record refused half way
// (its second value over its first, or outside the file) must leave the
// map as it was before that record, and the records before it must all be
// marked, or the walk logs other overlaps than it does alone.
TEST_F(CheckPassBatchTest, MemoRideLeavesTheWalkWhatItWouldHaveMarked) {
  constexpr uint32_t kRecords = 80;
  constexpr uint32_t kMemoAt = 13;
  constexpr uint32_t kSecondMemoAt = 21;
  // Values of 1 to 3 blocks of 64 bytes after the header's 16: record 29's
  // runs over block 63 into 64.
  auto length_of = [](uint32_t n) { return 1 + n * 40 % 150; };
  struct Case {
    const char* what;
    bool two_fields;
    uint32_t record;  // the record the log must name
    // Sets record n's pointers, given every record's own value.
    std::function<void(uint32_t n, const std::vector<MemoPointer>& own, MemoPointer& first,
                       MemoPointer& second)>
        set;
  };
  const Case cases[] = {
      {"a value over the last block of the value before", false, 9,
       [](uint32_t n, const std::vector<MemoPointer>& own, MemoPointer& first, MemoPointer&) {
         if (n == 9) first = MemoPointer{own[8].first_block + (own[8].length - 1) / 64, 64};
       }},
      {"a value over blocks 63 and 64 of a value before", false, 40,
       [](uint32_t n, const std::vector<MemoPointer>&, MemoPointer& first, MemoPointer&) {
         if (n == 40) first = MemoPointer{63, 128};
       }},
      {"a record's second value is its first", true, 5,
       [](uint32_t n, const std::vector<MemoPointer>&, MemoPointer& first, MemoPointer& second) {
         if (n == 5) second = first;
       }},
      {"a record's second value over the last block of its first", true, 29,
       [](uint32_t n, const std::vector<MemoPointer>&, MemoPointer& first, MemoPointer& second) {
         if (n == 29) second = MemoPointer{first.first_block + (first.length - 1) / 64, 10};
       }},
      {"a record's second value in the header", true, 6,
       [](uint32_t n, const std::vector<MemoPointer>&, MemoPointer&, MemoPointer& second) {
         if (n == 6) second = MemoPointer{1, 10};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::MemoStreamWriter memo(0, 64);
    ASSERT_NO_FATAL_FAILURE(FreshTablesWith(memo));
    TableBuilder t(100);
    t.AddField(4, 1).AddField(kFieldMemoFirst, kMemoAt);
    if (k.two_fields) t.AddField(kFieldMemoFirst, kSecondMemoAt);
    uint8_t value[200] = {};
    std::vector<MemoPointer> own(kRecords + 1);
    for (uint32_t n = 1; n <= kRecords; ++n) {
      own[n] = MemoPointer{memo.Append(value, length_of(n)), length_of(n)};
    }
    ASSERT_EQ(own[29].first_block, 63u);
    ASSERT_TRUE(memo.Finish());
    ASSERT_TRUE(t.StreamTo(dir_ / "tables/t.kvf", kRecords, [&](uint32_t n, uint8_t* record) {
      MemoPointer first = own[n];
      MemoPointer second{};
      k.set(n, own, first, second);
      WriteMemoPointer(record + kMemoAt, first);
      if (k.two_fields) WriteMemoPointer(record + kSecondMemoAt, second);
    }));

    FaultFileSystem single_reads(RealFileSystem());
    single_reads.Add({testing::FaultOp::kRead, "T.KVF", 1 << 30});
    const BatchCase c{"", 100, kRecords, false, false, {}, 1, ""};
    const std::string expected = Check(c, single_reads, {}, true);
    EXPECT_NE(expected.find("Record " + std::to_string(k.record) + " points"), std::string::npos)
        << expected;
    EXPECT_EQ(Check(c, RealFileSystem(), {}, true), expected);
    EXPECT_EQ(Check(c, RealFileSystem(), ScanTuning{7, 1}, true), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, CheckPassBatchTest,
    ::testing::Values(
        BatchCase{"last record before the edge stops the scan",
                  24,
                  kEdgeRecord24 + 9,
                  true,
                  false,
                  {{kEdgeRecord24, 0x80}},
                  kEdgeRecord24 - 1,
                  std::string(kTransaction) + kAutoinc},
        BatchCase{"first record after the edge stops the scan",
                  24,
                  kEdgeRecord24 + 9,
                  true,
                  false,
                  {{kEdgeRecord24 + 1, 0x10}},
                  kEdgeRecord24,
                  std::string(kTransaction) + kAutoinc},
        BatchCase{"record crossing the edge stops the scan",
                  100,
                  kCrossing100 + 20,
                  true,
                  true,
                  {{kCrossing100, 0x80}},
                  kCrossing100 - 1,
                  std::string(kTransaction) + kAutoinc},
        BatchCase{"record crossing the edge counted, enciphered",
                  100,
                  kCrossing100 + 20,
                  true,
                  true,
                  {},
                  kCrossing100 + 20,
                  kAutoinc},
        BatchCase{"plain scan across the edge, archive bit after it",
                  100,
                  kCrossing100 + 20,
                  false,
                  false,
                  {{kCrossing100 + 3, 0x04}},
                  1,
                  kArchive,
                  true},
        BatchCase{"plain scan to the end", 100, kCrossing100 + 20, false, false, {}, 1, Passed()},
        BatchCase{"records longer than the buffer",
                  kMiB + 24,
                  3,
                  true,
                  true,
                  {{3, 0x80}},
                  2,
                  std::string(kTransaction) + kAutoinc},
        BatchCase{"records longer than the buffer, to the end",
                  kMiB + 24,
                  3,
                  true,
                  false,
                  {},
                  3,
                  kAutoinc}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::to_string(info.index); });

// A stop in the middle of a batch, in tables of enciphered records.
INSTANTIATE_TEST_SUITE_P(
    MidBatch, CheckPassBatchTest,
    ::testing::Values(
        BatchCase{"transaction bit",
                  40,
                  500,
                  true,
                  true,
                  {{206, 0x80}},
                  205,
                  std::string(kTransaction) + kAutoinc},
        BatchCase{"every record deciphered", 40, 500, true, true, {}, 500, kAutoinc},
        // A scan in two halves splits these 500 records after record 250.
        BatchCase{"transaction bit ending the first half",
                  40,
                  500,
                  true,
                  true,
                  {{250, 0x80}},
                  249,
                  std::string(kTransaction) + kAutoinc},
        BatchCase{"transaction bit beginning the second half",
                  40,
                  500,
                  true,
                  true,
                  {{251, 0x80}},
                  250,
                  std::string(kTransaction) + kAutoinc},
        BatchCase{
            "enciphered record in a clear table",
            40,
            500,
            true,
            false,
            {{205, kRecordEncrypted}},
            204,
            "    Record 205 is encrypted, but the table is not encrypted. Skipping record.\r\n" +
                std::string(kAutoinc)}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace corvex
