/*
 * Tests MemoCheck on one table and its memo file, in check mode and in fix mode. The cases cover
 * failures opening the file or reading the root, refused allocations, sound files left byte for
 * byte as they were, pointers past the end or into the header, blocks claimed by several values,
 * bad free runs, bad extended chains, failing writes during a fix, encrypted tables and the note
 * on space held by no record. Files are built with TableBuilder and MemoBuilder, then run through
 * RunMemoCheck. Each test compares the outcome, the whole log and the progress steps. Damage cases
 * also run the fix, inspect the bytes it left and check again.
 */
#include "passes/memo_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "memo/memo_format.h"
#include "platform/file_system_wrapper.h"
#include "testing/fault_file.h"
#include "testing/memo_fixture.h"

namespace corvex {
namespace {

using testing::AddMemoRecord;
using testing::Fault;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::kMemoField1;
using testing::kMemoField2;
using testing::MemoBuilder;
using testing::MemoRunResult;
using testing::MemoTable;
using testing::PutU32;
using testing::ReadBytes;
using testing::StoredPointer;
using testing::TableBuilder;
using testing::TempDir;

// The text logged when blocks are held by no record, given the share of the file already formatted
// with two decimals and a percent sign.
std::string OrphanNote(const std::string& percent) {
  return "\r\n    Memo blocks exist without a corresponding record.\r\n    This is not corruption, "
         "i.e. not an error. You can use Ovindrale Workbench\r\n    or OviPackTable to pack the "
         "table and release these blocks.\r\n    These blocks account for " +
         percent + " of the total file size.\r\n\r\n";
}

// One overlap line: record n uses block b, which some other value also holds.
std::string Overlap(int n, int b) {
  return "    OVERLAP ERROR: Record " + std::to_string(n) + " points to overlapped block " +
         std::to_string(b) + "\r\n";
}

// The line the fix logs after it stores a null pointer and a zero length into record n.
std::string Reset(int n) {
  return "    Reset record " + std::to_string(n) + "'s memo pointer to 0 (NULL).\r\n";
}

// Copies the first 2048 bytes of the memo file into a MemoRoot. These bytes hold the root and, in
// version 1, the extended root with its chain heads. A shorter file fills only as many bytes as it
// has.
MemoRoot RootOf(const std::string& memo_path) {
  std::vector<uint8_t> bytes = ReadBytes(memo_path);
  MemoRoot root;
  std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 2048), root.data());
  return root;
}

// The table "Orders.kvf" with its memo file "orders.kvb" on disk, checked
// through the upper-case path the check pass builds from its list entry.
class MemoCheckTest : public ::testing::Test {
 protected:
  // The table is written as "Orders.kvf" and the memo file as "orders.kvb". The check itself is
  // given the upper-case entry path, so these tests also show that it finds files whose case
  // differs.
  void Write(const TableBuilder& table, const MemoBuilder& memo) {
    ASSERT_TRUE(table.WriteTo(dir_ / "Orders.kvf"));
    ASSERT_TRUE(memo.WriteTo(memo_on_disk_));
  }
  // Runs MemoCheck on the entry path and writes its log into the temp dir. The result holds the
  // outcome, the log text and the number of progress steps, which is one per record read.
  MemoRunResult Run(bool fix, FileSystem& fs = RealFileSystem(),
                    const MemoCheckOptions& limits = MemoCheckOptions{}) {
    return testing::RunMemoCheck(entry_path_, dir_ / "corvex.log", fix, fs, limits);
  }
  // The line every run that opens the memo file logs first. Every expected log below is built on
  // top of it.
  std::string On(bool fix) const {
    return (fix ? "    Memo file fix on: " : "    Memo file check on: ") + memo_shown_ + "\r\n";
  }
  static std::string Passed() { return "    ORDERS.KVB passed KVB check.\r\n"; }

  // Declared before the path members, which are initialised in declaration order and are all built
  // from the temp dir.
  TempDir dir_;
  const std::string entry_path_ = dir_ / "ORDERS.KVF";
  const std::string memo_shown_ = dir_ / "ORDERS.KVB";
  const std::string memo_on_disk_ = dir_ / "orders.kvb";
  const std::string table_on_disk_ = dir_ / "Orders.kvf";
};

// With no memo file there is nothing to open. The check returns kOk, logs nothing and never steps
// the progress bar.
TEST_F(MemoCheckTest, ATableWithoutMemoFileHasNothingToCheck) {
  TableBuilder t = MemoTable();
  AddMemoRecord(t, 16, 10);
  ASSERT_TRUE(t.WriteTo(table_on_disk_));
  MemoRunResult out = Run(false);
  EXPECT_EQ(out.result, StepOutcome::kOk);
  EXPECT_EQ(out.log, "");
  EXPECT_EQ(out.steps, 0);
}

// ---------------------------------------------------------------------------
// Failures while opening the file, reading the root and allocating.

struct RootFailureCase {
  const char* name;
  // Builds the bytes of the memo file. Being a function, it lets each case build its own file.
  std::function<std::vector<uint8_t>()> memo;
  // When set, a failure injected into the named file's operations.
  std::optional<Fault> fault;
  // Passed as MemoCheckOptions::byte_limit. UINT64_MAX sets no limit.
  uint64_t byte_limit;
  bool opened;       // the "check on" line comes first
  std::string tail;  // "P" stands for the memo path as built
};

// A version 0 file with 64-byte blocks and one 10-byte value in block 16, which matches the single
// record written in each failure test.
std::vector<uint8_t> Healthy() {
  MemoBuilder m(0, 64);
  m.Append(10, 'a');
  return m.Build();
}

class MemoRootFailureTest : public MemoCheckTest,
                            public ::testing::WithParamInterface<RootFailureCase> {};

// Every case fails before the record pass, so the outcome is kFailed and the progress bar is never
// stepped. Only the open failure comes before the "check on" line.
TEST_P(MemoRootFailureTest, LogsItsLineAndReturns3) {
  const RootFailureCase& c = GetParam();
  TableBuilder t = MemoTable();
  // A record pointing at the value Healthy builds. A failure therefore comes only from the open,
  // the root or an allocation, never from the records.
  AddMemoRecord(t, 16, 10);
  ASSERT_TRUE(t.WriteTo(table_on_disk_));
  ASSERT_TRUE(testing::WriteBytes(memo_on_disk_, c.memo()));
  FaultFileSystem fs(RealFileSystem());
  if (c.fault) fs.Add(*c.fault);
  MemoRunResult out = Run(false, fs, MemoCheckOptions{c.byte_limit});
  std::string tail = c.tail;
  if (size_t p = tail.find('P'); p != std::string::npos) tail.replace(p, 1, memo_shown_);
  EXPECT_EQ(out.result, StepOutcome::kFailed);
  EXPECT_EQ(out.log, (c.opened ? On(false) : "") + tail);
  EXPECT_EQ(out.steps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MemoRootFailureTest,
    ::testing::Values(
        RootFailureCase{"CannotOpen", Healthy, Fault{FaultOp::kOpen, "ORDERS.KVB"}, UINT64_MAX,
                        false, "    Could not open memo file: P.\r\n"},
        RootFailureCase{"EmptyFile", [] { return std::vector<uint8_t>(); }, std::nullopt,
                        UINT64_MAX, true, "    Error seeking to end of P.\r\n"},
        RootFailureCase{"SeekToStart", Healthy, Fault{FaultOp::kSeek, "ORDERS.KVB", 2}, UINT64_MAX,
                        true, "    Error seeking to beginning of P.\r\n"},
        RootFailureCase{"ShortRoot", [] { return std::vector<uint8_t>(1023, 0); }, std::nullopt,
                        UINT64_MAX, true, "    Error reading memo root from 'P'.\r\n"},
        RootFailureCase{"Version2", [] { return MemoBuilder(2, 64).Build(); }, std::nullopt,
                        UINT64_MAX, true, "    Unrecognized memo version in 'P'.\r\n"},
        RootFailureCase{"ShortExtendedRoot",
                        [] {
                          // Version 1 needs an extended root after the first 1024 bytes.
                          MemoBuilder m(1, 64);
                          // One byte short of the 2048 bytes that end the extended root. The root
                          // reads, but the extended root does not.
                          m.file_size = 2047;
                          return m.Build();
                        },
                        std::nullopt, UINT64_MAX, true,
                        "    Error reading extended memo root from 'P'.\r\n"},
        RootFailureCase{"BlockSizeZero", [] { return MemoBuilder(0, 0).Build(); }, std::nullopt,
                        UINT64_MAX, true,
                        "    ERROR:  The memo block size is set to zero.  Unable to check memo "
                        "file.\r\n"},
        RootFailureCase{"RecordBufferRefused", Healthy, std::nullopt, 32, true,
                        "    Unable to allocate memory.\r\n"},
        RootFailureCase{"BlockMapRefused",
                        [] {
                          // With B = 1 each byte is its own block, so N = 100000 asks for a map
                          // larger than the 10000-byte limit, while the record buffer still fits.
                          // The file size equals N so that N is not cut down to the file's blocks.
                          MemoBuilder m(0, 1);
                          m.root().SetNextBlock(100000);  // a 12,501-byte map
                          m.file_size = 100000;
                          return m.Build();
                        },
                        std::nullopt, 10000, true,
                        "    ERROR - could not allocate memory for memo block verification.\r\n"}),
    [](const ::testing::TestParamInfo<RootFailureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Sound files pass in both modes and are left as they were.

struct HealthyCase {
  const char* name;
  // Builds a sound table and memo file, which must pass in both modes.
  std::function<void(TableBuilder&, MemoBuilder&)> build;
  // Memo format version, passed to MemoBuilder as its first argument.
  uint16_t version;
  uint32_t block_size;
};

class MemoHealthyTest : public MemoCheckTest,
                        public ::testing::WithParamInterface<std::tuple<HealthyCase, bool>> {};

// Runs each sound file in check mode and in fix mode. Both pass with just the "on" and passed
// lines, step once per record, and leave both files byte for byte as they were.
TEST_P(MemoHealthyTest, PassesAndChangesNothing) {
  const auto& [c, fix] = GetParam();
  TableBuilder t = MemoTable();
  MemoBuilder m(c.version, c.block_size);
  c.build(t, m);
  Write(t, m);
  // Taken after Write and before the run, so any byte the run changes shows up.
  const std::vector<uint8_t> table_before = ReadBytes(table_on_disk_);
  const std::vector<uint8_t> memo_before = ReadBytes(memo_on_disk_);
  MemoRunResult out = Run(fix);
  EXPECT_EQ(out.result, StepOutcome::kOk);
  EXPECT_EQ(out.log, On(fix) + Passed());
  EXPECT_EQ(out.steps, static_cast<int>(t.records().size()));
  EXPECT_EQ(ReadBytes(table_on_disk_), table_before);
  EXPECT_EQ(ReadBytes(memo_on_disk_), memo_before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MemoHealthyTest,
    ::testing::Combine(::testing::Values(
                           // Values of 0, 1, B and B + 1 bytes, a second memo field, a
                           // deleted record pointing anywhere, a free run; the accounted
                           // blocks fill the file exactly, so there is no orphan note.
                           HealthyCase{"Version0",
                                       [](TableBuilder& t, MemoBuilder& m) {
                                         // A value of no bytes holds no block, so its pointer of
                                         // 9999 is never examined.
                                         AddMemoRecord(t, 9999, 0);
                                         // 1 byte takes one block, 64 bytes exactly one block, and
                                         // 65 bytes two blocks.
                                         AddMemoRecord(t, m.Append(1, 'a'), 1);
                                         auto& r = AddMemoRecord(t, m.Append(64, 'b'), 64);
                                         // The record's second memo field stores the first block
                                         // and, 4 bytes further on, the length.
                                         PutU32(r, kMemoField2, m.Append(65, 'c'));
                                         PutU32(r, kMemoField2 + 4, 65);
                                         // A deleted record's pointer is not examined, even past
                                         // the end.
                                         AddMemoRecord(t, 7777, 500, kRecordDeleted);
                                         // Two zero-filled blocks listed as a free run in the
                                         // root, so every block after the header is held by a
                                         // value or a free run.
                                         const uint32_t free = m.Append(2 * 64, 0);
                                         m.AddFreeRun(free, 2);
                                       },
                                       0, 64},
                           // B = 8192: no header blocks, so even block 0 may start a value.
                           HealthyCase{"LargeBlocks",
                                       [](TableBuilder& t, MemoBuilder& m) {
                                         AddMemoRecord(t, 0, 10);
                                         // 8193 bytes need two blocks of 8192, so the next value
                                         // starts two blocks later.
                                         AddMemoRecord(t, m.Append(8193, 'x'), 8193);
                                         AddMemoRecord(t, m.Append(10, 'y'), 10);
                                       },
                                       0, 8192},
                           // Version 1: 64 header blocks, two extended chains.
                           HealthyCase{"Version1",
                                       [](TableBuilder& t, MemoBuilder& m) {
                                         AddMemoRecord(t, m.Append(100, 'v'), 100);
                                         // Free space is appended as zero-filled blocks.
                                         // PutFreeBlockHead writes the run's head into its first
                                         // block.
                                         const uint32_t a = m.Append(3 * 64, 0);
                                         AddMemoRecord(t, m.Append(64, 'w'), 64);
                                         const uint32_t b = m.Append(64, 0);
                                         const uint32_t c = m.Append(2 * 64, 0);
                                         // Slot 0 chains a (3 blocks) to c (2 blocks), and c ends
                                         // the chain with a next of 0. Slot 127 holds b alone.
                                         m.PutFreeBlockHead(a, 3, c).PutFreeBlockHead(c, 2, 0);
                                         m.PutFreeBlockHead(b, 1, 0);
                                         m.SetChainHead(0, a).SetChainHead(127, b);
                                       },
                                       1, 64}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HealthyCase, bool>>& info) {
      // Names such as Version0Check and Version1Fix.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Fix" : "Check");
    });

// ---------------------------------------------------------------------------
// Blocks claimed twice.

// A root claiming more blocks than the file holds: N is taken as the file's
// blocks, so values past the real end are past the end, quickly and in little
// memory, and a copy appends at the real end.
struct ClaimCase {
  const char* name;
  uint32_t block_size;
  // The N the root claims, which may be more than the file holds.
  uint32_t claimed_next_block;
  // The memo file's length in bytes; it may end inside a block.
  uint64_t file_size;
  // Both records point at this block with this length.
  uint32_t first;
  uint32_t length;
  std::string first_line;  // of the check's findings
};

class MemoClaimTest : public MemoCheckTest, public ::testing::WithParamInterface<ClaimCase> {};

// Two records share one value that runs past the file's real end. The check reports it as past the
// end, and its log stays small even for a value of nearly 4 GiB. The fix resets both pointers
// rather than copying, so the memo file keeps its size, and a second check passes.
TEST_P(MemoClaimTest, BlocksPastTheFilesEndArePastTheEnd) {
  const ClaimCase& c = GetParam();
  TableBuilder t = MemoTable();
  MemoBuilder m(0, c.block_size);
  m.root().SetNextBlock(c.claimed_next_block);
  m.file_size = c.file_size;
  AddMemoRecord(t, c.first, c.length);
  AddMemoRecord(t, c.first, c.length);
  Write(t, m);
  MemoRunResult check = Run(false);
  EXPECT_EQ(check.result, StepOutcome::kProblems);
  EXPECT_EQ(check.log.find(On(false) + c.first_line), 0u) << check.log.substr(0, 400);
  // A value past the end is reported once, not once per block, which keeps the log short however
  // long the value claims to be.
  EXPECT_LT(check.log.size(), 100000u);
  MemoRunResult fix = Run(true);
  EXPECT_EQ(fix.result, StepOutcome::kProblems);
  EXPECT_EQ(fix.log.find(On(true) + c.first_line + Reset(1)), 0u) << fix.log.substr(0, 400);
  // The second record is reset too. A value that is past the end is not copied.
  EXPECT_EQ(StoredPointer(table_on_disk_, 1), std::make_pair(0u, 0u));
  EXPECT_EQ(StoredPointer(table_on_disk_, 2), std::make_pair(0u, 0u));
  EXPECT_EQ(ReadBytes(memo_on_disk_).size(), c.file_size);
  EXPECT_EQ(Run(false).result, StepOutcome::kOk);
}

// The logged block is N as the check takes it, that is, the file's block count with a partial last
// block counted. 2048 bytes of 1-byte blocks give 2048. 1024 bytes of 64-byte blocks give 16. 18 ×
// 64 + 1 bytes give 19: the 200-byte value at 17 spans blocks 17 to 20.
INSTANTIATE_TEST_SUITE_P(
    Claims, MemoClaimTest,
    ::testing::Values(
        ClaimCase{"FourGiBValueInTwoKiB", 1, 0xFFFFFFFF, 2048, 1500, 0xFFFFFFFF,
                  "    ERROR:  Record 1 points to block 2048 which is past the end of the "
                  "file.\r\n"},
        ClaimCase{"CutToItsRoot", 64, 40, 1024, 16, 10,
                  "    ERROR:  Record 1 points to block 16 which is past the end of the "
                  "file.\r\n"},
        ClaimCase{"EndsInsideABlock", 64, 40, 18 * 64 + 1, 17, 200,
                  "    ERROR:  Record 1 points to block 19 which is past the end of the "
                  "file.\r\n"}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return info.param.name; });

// The table file as the memo check reads it, with a hook run after each read.
class HookedFile final : public FileWrapper {
 public:
  HookedFile(std::unique_ptr<File> base, std::function<void()> after_read)
      : FileWrapper(std::move(base)), after_read_(std::move(after_read)) {}
  // Reads through the wrapped file first, so the hook runs once each read has finished.
  int64_t Read(void* buf, uint64_t n) override {
    const int64_t got = target().Read(buf, n);
    after_read_();
    return got;
  }
  // Every byte comes through Read, so that the hook runs after each.
  BufferedBytes Buffered() override { return {}; }

 private:
  // Run after every read of the table file.
  std::function<void()> after_read_;
};

// The memo fields are worked out before the first record: field headers
// that change under the record pass (here: the first memo field turned into
// a character field from record 2 on) change nothing.
TEST_F(MemoCheckTest, MemoFieldsAreWorkedOutOncePerTable) {
  TableBuilder t = MemoTable();
  MemoBuilder m(0, 64);
  // One block at 16, used by records 1 and 3. Record 2 gets its own value at block 17.
  const uint32_t shared = m.Append(10, 's');
  AddMemoRecord(t, shared, 10);
  AddMemoRecord(t, m.Append(10, 'b'), 10);
  AddMemoRecord(t, shared, 10);
  Write(t, m);
  // Opens the table by hand in the order the check expects: open, header, buffers, then the field
  // headers. MemoCheck reads the memo fields from the bundle's field header buffer.
  TableCryptInfo crypt;
  TableCipher cipher{};
  ZeroBuffer fields;
  ZeroBuffer record;
  testing::CapturedLog log(dir_ / "corvex.log");
  OpenTable table(entry_path_, entry_path_, {crypt, cipher, log.log, record, fields});
  ASSERT_TRUE(table.Open(RealFileSystem(), OpenMode::kRead));
  ASSERT_TRUE(table.ReadHeader());
  ASSERT_TRUE(table.AllocateBuffers());
  ASSERT_EQ(LoadFieldHeaders(table), StepOutcome::kOk);
  int reads = 0;
  // After the first record read, the first memo field's type is changed to 4. After the third read
  // it goes back to 5. A check that rereads field types per record would lose record 3's memo
  // field and miss the overlap. The expected log reports records 1 and 3 at block 16.
  table.file = std::make_unique<HookedFile>(std::move(table.file), [&] {
    ++reads;
    if (reads == 1) SetFieldType(fields.data(), 4);
    if (reads == 3) SetFieldType(fields.data(), 5);  // sound again for the report
  });
  testing::RecordingFrontEnd front_end;
  EXPECT_EQ(MemoCheck(table, RealFileSystem(), front_end, MemoMode::kCheck),
            StepOutcome::kProblems);
  // Releases the log's handle before its text is read.
  log.log.handle.reset();
  EXPECT_EQ(log.Text(), On(false) + Overlap(1, 16) + Overlap(3, 16));
  // At least three reads, so the hook ran at both of its points.
  EXPECT_GE(reads, 3);
}

struct FixFailureCase {
  const char* name;
  Fault fault;
  // The log after the "fix on" line.
  std::string tail;
  // Whether the 100-byte copy reached the memo file, which grows it to 18 × 64 + 100 = 1252 bytes.
  bool value_copied;
};

class MemoFixFailureTest : public MemoCheckTest,
                           public ::testing::WithParamInterface<FixFailureCase> {};

// Records 1 and 2 share a 100-byte value in blocks 16 and 17, so the fix copies record 2's value
// to block 18. Each case fails one write or sync of that fix. The call then returns kFailed, and
// the log ends at the failure.
TEST_P(MemoFixFailureTest, AFailedWriteEndsTheCallWith3) {
  TableBuilder t = MemoTable();
  MemoBuilder m(0, 64);
  const uint32_t first = m.Append(100, 's');
  AddMemoRecord(t, first, 100);
  AddMemoRecord(t, first, 100);
  AddMemoRecord(t, 300, 10);  // not reached when the pass stops at record 2
  AddMemoRecord(t, 400, 10);  // not reached when it stops at record 3
  Write(t, m);
  FaultFileSystem fs(RealFileSystem());
  fs.Add(GetParam().fault);
  MemoRunResult out = Run(true, fs);
  std::string tail = GetParam().tail;
  if (size_t p = tail.find('P'); p != std::string::npos) tail.replace(p, 1, memo_shown_);
  EXPECT_EQ(out.result, StepOutcome::kFailed);
  EXPECT_EQ(out.log, On(true) + tail);
  // 18 blocks of 64 bytes, plus the 100 copied bytes when the copy was written.
  EXPECT_EQ(ReadBytes(memo_on_disk_).size() == 18 * 64 + 100, GetParam().value_copied);
}

// The cases show the order the fix writes in. First come the copy's blocks (memo write 1). Then
// comes the root claiming them (memo write 2, then a sync). Then record 2's pointer is written
// (table write 1), and only after that is "Copied" logged. Resets of later records follow (table
// write 2). The root is written again at the end (memo write 3).
INSTANTIATE_TEST_SUITE_P(
    Failures, MemoFixFailureTest,
    ::testing::Values(
        FixFailureCase{"ValueWrite",
                       {FaultOp::kWrite, "ORDERS.KVB", 1},
                       "    Error writing blocks for memo copy \r\n",
                       false},
        // Before record 2 may point at its copy, the root claims the
        // blocks: a failure there stops the pass with the value written but
        // no record pointing at it.
        FixFailureCase{"ClaimWrite",
                       {FaultOp::kWrite, "ORDERS.KVB", 2, true},
                       "    Error writing memo root to P.\r\n",
                       true},
        FixFailureCase{"ClaimSync",
                       {FaultOp::kSync, "ORDERS.KVB", 1},
                       "    Failure writing to file 'ORDERS.KVB'.\r\n",
                       true},
        FixFailureCase{"RootWrite",
                       {FaultOp::kWrite, "ORDERS.KVB", 3, true},
                       "    Copied record 2's memo to avoid overlap.\r\n"
                       "    ERROR:  Record 3 points to block 300 which is past the end of the "
                       "file.\r\n"
                       "    Reset record 3's memo pointer to 0 (NULL).\r\n"
                       "    ERROR:  Record 4 points to block 400 which is past the end of the "
                       "file.\r\n"
                       "    Reset record 4's memo pointer to 0 (NULL).\r\n"
                       "    Error writing memo root to P.\r\n",
                       true},
        FixFailureCase{"PointerResetWrite",
                       {FaultOp::kWrite, "ORDERS.KVF", 2},
                       "    Copied record 2's memo to avoid overlap.\r\n"
                       "    ERROR:  Record 3 points to block 300 which is past the end of the "
                       "file.\r\n"
                       "    Error writing record 3\r\n",
                       true},
        FixFailureCase{"RecordWrite",
                       {FaultOp::kWrite, "ORDERS.KVF", 1},
                       "    Error writing record 2\r\n",
                       true}),
    [](const ::testing::TestParamInfo<FixFailureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// One case per damage: the files, what the check logs, what the fix logs
// and leaves on disk, and what a check finds after the fix. A run a case
// leaves out is not part of it. The logs are given after the "check on" or
// "fix on" line each run opens with.

std::string PastEnd(int n, int b) {
  return "    ERROR:  Record " + std::to_string(n) + " points to block " + std::to_string(b) +
         " which is past the end of the file.\r\n";
}

// The line for a live record whose value starts in the header blocks.
std::string InHeader(int n, int b) {
  return "    ERROR:  Record " + std::to_string(n) + " points to block " + std::to_string(b) +
         " which is negative or in the KVB header.\r\n";
}

std::string Copied(int n) {
  return "    Copied record " + std::to_string(n) + "'s memo to avoid overlap.\r\n";
}

const char kPassed[] = "    ORDERS.KVB passed KVB check.\r\n";
const char kClearedFree[] = "    Cleared free list entry.\r\n";
const char kClearedExtended[] = "    Cleared extended list entry.\r\n";
const char kChainLoops[] = "    ERROR:  Extended free list chain loops back on itself.\r\n";

// The expected outcome of one run and its log after the "on" line.
struct Transcript {
  StepOutcome result;
  std::string log;
  int steps = -1;  // -1: not looked at
};

// The files on disk, and their bytes as the fix found them.
struct Disk {
  std::string table;
  std::string memo;
  std::vector<uint8_t> table_before;
  std::vector<uint8_t> memo_before;
};

// Each run is optional. A case that leaves out its check, fix or second check skips that run.
struct DamageCase {
  const char* name;
  std::function<void(TableBuilder&, MemoBuilder&)> build;
  std::optional<Transcript> check = {};
  std::optional<Transcript> fix = {};
  std::function<void(const Disk&)> after_fix = {};
  std::optional<Transcript> again = {};
  uint16_t version = 0;
  // The largest single buffer each run of the case may obtain.
  uint64_t byte_limit = UINT64_MAX;

  // Prints a case by its name, in place of its function members.
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

class MemoDamageTest : public MemoCheckTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  // Runs MemoCheck with the case's byte limit. Adds the "on" line before the expected log.
  // Compares steps only when the case gives them.
  void Expect(const char* what, const Transcript& want, bool fix) {
    SCOPED_TRACE(what);
    MemoRunResult out =
        MemoCheckTest::Run(fix, RealFileSystem(), MemoCheckOptions{GetParam().byte_limit});
    EXPECT_EQ(out.result, want.result);
    EXPECT_EQ(out.log, On(fix) + want.log);
    if (want.steps >= 0) {
      EXPECT_EQ(out.steps, want.steps);
    }
  }
};

// The Disk snapshot is taken after the check run and before the fix, so after_fix compares against
// the bytes the fix found.
TEST_P(MemoDamageTest, CheckFixAndCheckAgain) {
  const DamageCase& c = GetParam();
  TableBuilder t = MemoTable();
  MemoBuilder m(c.version, 64);
  c.build(t, m);
  Write(t, m);
  if (c.check) Expect("check", *c.check, false);
  const Disk disk{table_on_disk_, memo_on_disk_, ReadBytes(table_on_disk_),
                  ReadBytes(memo_on_disk_)};
  if (c.fix) Expect("fix", *c.fix, true);
  if (c.after_fix) c.after_fix(disk);
  if (c.again) Expect("check after the fix", *c.again, false);
}

// Pointer and length as the fix stores them when it resets a pointer.
const std::pair<uint32_t, uint32_t> kNull{0, 0};

// N = 40, B = 64. Record 1 points past the end, record 2 into the header
// (its second field is sound and still examined), record 3 starts inside
// and runs past N; deleted records 4 and 5 point past the end and at the
// block record 2 uses; record 6 is null. Free runs cover the rest.
void BadPointerFiles(TableBuilder& t, MemoBuilder& m) {
  m.root().SetNextBlock(40);
  // Block 200 is past N = 40.
  AddMemoRecord(t, 200, 10);
  // Block 3 lies in the header, blocks 0 to 15.
  auto& r2 = AddMemoRecord(t, 3, 10);
  // A sound one-block value at block 30 in the same record's second field. It is still examined
  // after the first field is found bad.
  PutU32(r2, kMemoField2, 30);
  PutU32(r2, kMemoField2 + 4, 64);
  // 192 bytes at block 38 span blocks 38, 39 and 40, so block 40, which is N, is the one logged.
  AddMemoRecord(t, 38, 3 * 64);
  AddMemoRecord(t, 500, 10, kRecordDeleted);
  AddMemoRecord(t, 30, 64, kRecordDeleted);
  AddMemoRecord(t, 0, 0);
  // Blocks 16 to 29 and 31 to 37. With block 30 and blocks 38 and 39 this covers the file. Once
  // record 3 is reset, blocks 38 and 39 are held by nothing: 2 of 40 blocks, the note's 5.00%.
  m.AddFreeRun(16, 14).AddFreeRun(31, 7);
}

// N = 32 claimed, B = 64, and the file holds 30 blocks, which is N as the
// check takes it; record 1 uses block 26. Entry 1 runs past N, entry 2
// reaches the used block at its third block, entry 3 lies in the header.
void FreeListFiles(TableBuilder& t, MemoBuilder& m) {
  m.root().SetNextBlock(32);
  // Block 26 holds the only record's value.
  m.Put(26, std::vector<uint8_t>(64, 'q'));
  AddMemoRecord(t, 26, 64);
  // The run at 20 is sound. The run at 30 starts at N. The run at 24 reaches block 26 at its third
  // block. The run at 2 lies in the header and is neither reported nor cleared.
  m.AddFreeRun(20, 2).AddFreeRun(30, 3).AddFreeRun(24, 4).AddFreeRun(2, 2).AddFreeRun(28, 2);
  m.file_size = 30 * 64;  // = the accounted blocks: no orphan note
}

// B = 64, H = 64, N = 100. Slot 0: a sound chain 70 (2 blocks) -> 80 (3).
// Slot 1: a head past the end of the file. Slot 2: zero-length heads
// 90 -> 91 -> 90. Slot 3: 93 (1) -> 94 (1) -> 93. Slot 4: 95 -> 95. Slot 5:
// 96 (1) -> 70, whose run slot 0 holds. A root free run covers what is left
// but blocks 90, 91, 92 and 95.
void ChainFiles(TableBuilder& t, MemoBuilder& m) {
  m.root().SetNextBlock(100);
  AddMemoRecord(t, 84, 64);
  // Block 84 holds the only record's 64-byte value.
  m.Put(84, std::vector<uint8_t>(64, 'r'));
  m.PutFreeBlockHead(70, 2, 80).PutFreeBlockHead(80, 3, 0).SetChainHead(0, 70);
  // A head past the end of the file. Reading it fails and is logged, and the fix clears the slot.
  m.SetChainHead(1, 5000);
  // Zero-length heads pointing at each other hold no block, so only the loop test catches this
  // chain.
  m.PutFreeBlockHead(90, 0, 91).PutFreeBlockHead(91, 0, 90).SetChainHead(2, 90);
  m.PutFreeBlockHead(93, 1, 94).PutFreeBlockHead(94, 1, 93).SetChainHead(3, 93);
  m.PutFreeBlockHead(95, 0, 95).SetChainHead(4, 95);
  // Block 70 is already held by slot 0's run. This entry is logged and cleared as a free-list
  // entry, not as a loop.
  m.PutFreeBlockHead(96, 1, 70).SetChainHead(5, 96);
  // Blocks 72 to 79, block 83, blocks 85 to 89 and blocks 97 to 99.
  m.AddFreeRun(72, 8).AddFreeRun(83, 1).AddFreeRun(85, 5).AddFreeRun(97, 3);
}

std::vector<uint8_t> SharedValue() {
  // Each byte is i × 7 taken modulo 256, so a copy can be told apart from zero fill and compared
  // byte for byte.
  std::vector<uint8_t> value(100);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  return value;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, MemoDamageTest,
    ::testing::Values(
        // Pointers outside the file or into the header: the live records'
        // are reported, and reset by the fix; the blocks of the reset
        // values are then held by nothing.
        DamageCase{
            .name = "BadPointers",
            .build = BadPointerFiles,
            .check = Transcript{StepOutcome::kProblems,
                                PastEnd(1, 200) + InHeader(2, 3) + PastEnd(3, 40)},
            .fix = Transcript{StepOutcome::kProblems, PastEnd(1, 200) + Reset(1) + InHeader(2, 3) +
                                                          Reset(2) + PastEnd(3, 40) + Reset(3)},
            .after_fix =
                [](const Disk& d) {
                  EXPECT_EQ(StoredPointer(d.table, 1), kNull);
                  EXPECT_EQ(StoredPointer(d.table, 2), kNull);
                  // Only the bad field's pointer is reset. The sound second field keeps its value.
                  EXPECT_EQ(StoredPointer(d.table, 2, kMemoField2), std::make_pair(30u, 64u));
                  EXPECT_EQ(StoredPointer(d.table, 3), kNull);
                  // Deleted records are left as they are.
                  EXPECT_EQ(StoredPointer(d.table, 4), std::make_pair(500u, 10u));
                  EXPECT_EQ(ReadBytes(d.memo), d.memo_before);  // the root needed no change
                },
            // Blocks 38 and 39 of the reset value.
            .again = Transcript{StepOutcome::kOk, OrphanNote("5.00%") + kPassed}},
        DamageCase{
            .name = "AMemoFieldWhosePointerWouldLeaveTheRecordIsPassedOver",
            .build =
                [](TableBuilder& t, MemoBuilder& m) {
                  // Record length 32. A field at offset 28 would need 8 bytes (pointer and length)
                  // and so run past the record. It is passed over: nothing is reported and the fix
                  // writes nothing.
                  t = TableBuilder(32);
                  t.AddField(6, 28).AddField(5, 16);  // 28 + 8 > 32
                  auto& r = t.AddRecord();
                  // The field at offset 16 holds a sound 10-byte value.
                  PutU32(r, 16, m.Append(10, 'z'));
                  PutU32(r, 20, 10);
                  PutU32(r, 28, 0xFFFFFFFF);  // what would be the first block: far past the end
                },
            .fix = Transcript{StepOutcome::kOk, kPassed},
            .after_fix = [](const Disk& d) { EXPECT_EQ(ReadBytes(d.table), d.table_before); }},
        // A root claiming more blocks than the file holds: the copy goes at
        // the real end.
        DamageCase{.name = "ACopyAppendsAtTheRealEndOfTheFile",
                   .build =
                       [](TableBuilder& t, MemoBuilder& m) {
                         // With N = 1000 but only 18 blocks in the file, the copy goes at block
                         // 18, not at 1000.
                         const uint32_t first = m.Append(100, 'v');  // blocks 16 and 17
                         m.root().SetNextBlock(1000);
                         m.file_size = 18 * 64;
                         AddMemoRecord(t, first, 100);
                         AddMemoRecord(t, first, 100);
                       },
                   .fix = Transcript{StepOutcome::kProblems, Copied(2)},
                   .after_fix =
                       [](const Disk& d) {
                         EXPECT_EQ(StoredPointer(d.table, 2), std::make_pair(18u, 100u));
                         EXPECT_EQ(ReadBytes(d.memo).size(), 18u * 64 + 100);
                         // 18 plus the two blocks the 100-byte copy takes.
                         EXPECT_EQ(RootOf(d.memo).NextBlock(), 20u);
                       }},
        // Blocks claimed twice.
        DamageCase{
            .name = "TwoRecordsSharingAValueAreBothReported",
            .build =
                [](TableBuilder& t, MemoBuilder& m) {
                  const uint32_t first = m.Append(100, 's');
                  AddMemoRecord(t, first, 100);
                  AddMemoRecord(t, first, 100);
                  // Two free blocks at 18 and 19, so N = 20.
                  m.AddFreeRun(m.Append(2 * 64, 0), 2);
                },
            .check = Transcript{StepOutcome::kProblems,
                                Overlap(1, 16) + Overlap(1, 17) + Overlap(2, 16) + Overlap(2, 17)}},
        DamageCase{.name = "ThreeRecordsSharingAValueAreEachReportedPerBlock",
                   .build =
                       [](TableBuilder& t, MemoBuilder& m) {
                         const uint32_t first = m.Append(2 * 64, 's');
                         for (int i = 0; i < 3; ++i) AddMemoRecord(t, first, 2 * 64);
                         // Every record using a shared block is reported, the first holder
                         // included, once per block: three records times two blocks.
                         AddMemoRecord(t, m.Append(64, 'u'), 64);
                       },
                   .check = Transcript{StepOutcome::kProblems,
                                       Overlap(1, 16) + Overlap(1, 17) + Overlap(2, 16) +
                                           Overlap(2, 17) + Overlap(3, 16) + Overlap(3, 17)}},
        DamageCase{.name = "SharedValuesAreCopied",
                   .build =
                       [](TableBuilder& t, MemoBuilder& m) {
                         // Blocks 16 and 17. The three records all point here.
                         const uint32_t first = m.Append(SharedValue());
                         for (int i = 0; i < 3; ++i) AddMemoRecord(t, first, 100);
                         m.AddFreeRun(m.Append(2 * 64, 0), 2);  // N = 20
                       },
                   .fix = Transcript{StepOutcome::kProblems, Copied(2) + Copied(3)},
                   .after_fix =
                       [](const Disk& d) {
                         // The first record keeps the original value.
                         EXPECT_EQ(StoredPointer(d.table, 1), std::make_pair(16u, 100u));
                         // Copies go at N, which is 20 and then 22, never into the free run at 18
                         // and 19. The root ends at 22 + 2 = 24.
                         EXPECT_EQ(StoredPointer(d.table, 2), std::make_pair(20u, 100u));
                         EXPECT_EQ(StoredPointer(d.table, 3), std::make_pair(22u, 100u));
                         std::vector<uint8_t> memo = ReadBytes(d.memo);
                         ASSERT_EQ(memo.size(), 22u * 64 + 100);
                         EXPECT_EQ(std::vector<uint8_t>(memo.begin() + 20 * 64,
                                                        memo.begin() + 20 * 64 + 100),
                                   SharedValue());
                         EXPECT_EQ(std::vector<uint8_t>(memo.begin() + 22 * 64, memo.end()),
                                   SharedValue());
                         EXPECT_EQ(std::vector<uint8_t>(memo.begin(), memo.begin() + 4),
                                   (std::vector<uint8_t>{0, 0, 0, 24}));  // next block, big-endian
                       },
                   .again = Transcript{StepOutcome::kOk, kPassed}},
        DamageCase{.name = "ASharedValueRunningPastTheEndOfTheFileIsResetNotCopied",
                   .build =
                       [](TableBuilder& t, MemoBuilder& m) {
                         m.AddFreeRun(16, 2);
                         m.root().SetNextBlock(20);
                         // Block 18 is in the file, but the value's 62 bytes end past it.
                         AddMemoRecord(t, 18, 62);
                         AddMemoRecord(t, 18, 62);
                         m.file_size = 18 * 64 + 60;
                       },
                   .fix = Transcript{StepOutcome::kProblems, Reset(2)},
                   .after_fix =
                       [](const Disk& d) {
                         // The first record is left as it is. Only the second is reset, and
                         // nothing is copied.
                         EXPECT_EQ(StoredPointer(d.table, 1), std::make_pair(18u, 62u));
                         EXPECT_EQ(StoredPointer(d.table, 2), kNull);
                         EXPECT_EQ(ReadBytes(d.memo), d.memo_before);
                       }},
        // Room for the record buffer and the map, not for 256 list entries.
        DamageCase{
            .name = "WithoutMemoryForTheOverlapListEachSharedBlockIsLoggedAtOnce",
            .build =
                [](TableBuilder& t, MemoBuilder& m) {
                  // With a 500-byte limit, each shared block is logged as soon as it is met. Only
                  // the second holder is named, and the allocation error is repeated for each
                  // block.
                  const uint32_t first = m.Append(100, 's');
                  AddMemoRecord(t, first, 100);
                  AddMemoRecord(t, first, 100);
                },
            .check =
                Transcript{StepOutcome::kProblems,
                           "    ERROR - Could not allocate memory for overlap block list.\r\n" +
                               Overlap(2, 16) +
                               "    ERROR - Could not allocate memory for overlap block list.\r\n" +
                               Overlap(2, 17)},
            .byte_limit = 500},
        // The root's free list: the bad runs are dropped and the root
        // rewritten; their blocks are then held by nothing.
        DamageCase{
            .name = "BadFreeRuns",
            .build = FreeListFiles,
            .check =
                Transcript{
                    StepOutcome::kProblems,
                    "    ERROR:  Free list entry points to block 30 which is past the end of "
                    "the file.\r\n"
                    "    ERROR:  Free list entry points to used block 26.\r\n"},
            .fix = Transcript{StepOutcome::kProblems, std::string(kClearedFree) + kClearedFree},
            .after_fix =
                [](const Disk& d) {
                  MemoRoot root = RootOf(d.memo);
                  // The two bad runs are removed. The rest keep their order and move up.
                  ASSERT_EQ(root.StoredFreeCount(), 3);
                  EXPECT_EQ(root.FreeRunFirst(0), 20u);
                  EXPECT_EQ(root.FreeRunFirst(1), 2u);
                  EXPECT_EQ(root.FreeRunFirst(2), 28u);
                  // The run at 28 keeps its block count.
                  EXPECT_EQ(root.FreeRunCount(2), 2u);
                  // Everything after the root is as it was.
                  std::vector<uint8_t> memo_after = ReadBytes(d.memo);
                  EXPECT_TRUE(std::equal(memo_after.begin() + 1024, memo_after.end(),
                                         d.memo_before.begin() + 1024));
                },
            .again = Transcript{StepOutcome::kOk, OrphanNote("23.33%") + kPassed}},
        // A free count above 126 counts as 126, and the rewritten root
        // carries the new count.
        DamageCase{
            .name = "AFreeCountAbove126",
            .build =
                [](TableBuilder&, MemoBuilder& m) {
                  // N = 142. The run at 500 comes first, and runs 17 to 141 take one block each.
                  m.root().SetNextBlock(16 + 126);
                  m.AddFreeRun(500, 1);
                  for (uint32_t k = 1; k < 126; ++k) m.AddFreeRun(16 + k, 1);
                  // Only 126 entries are read. Clearing one leaves 125 stored.
                  m.root().SetStoredFreeCount(300);
                },
            .check = Transcript{StepOutcome::kProblems,
                                "    ERROR:  Free list entry points to block 500 which is past the "
                                "end of the file.\r\n"},
            .fix = Transcript{StepOutcome::kProblems, kClearedFree},
            .after_fix = [](const Disk& d) { EXPECT_EQ(RootOf(d.memo).StoredFreeCount(), 125); }},
        DamageCase{
            .name = "ARootRewrittenForACopyCarriesAFreeCountAbove126As126",
            .build =
                [](TableBuilder& t, MemoBuilder& m) {
                  const uint32_t first = m.Append(100, 's');
                  AddMemoRecord(t, first, 100);
                  AddMemoRecord(t, first, 100);
                  // 126 one-block free runs after the shared value.
                  const uint32_t spare = m.Append(126 * 64, 0);
                  for (uint32_t k = 0; k < 126; ++k) m.AddFreeRun(spare + k, 1);
                  m.root().SetStoredFreeCount(300);
                },
            .fix = Transcript{StepOutcome::kProblems, Copied(2)},
            .after_fix = [](const Disk& d) { EXPECT_EQ(RootOf(d.memo).StoredFreeCount(), 126); }},
        // Version 1 extended free chains. Accounted by the check: 64 + 1 +
        // 17 root + 5 + 2 + 1 + 2 (the run at 70, counted again before it
        // is refused) = 92 of 100 blocks. The fix writes back the root and
        // the extended root, and nothing else.
        DamageCase{
            .name = "BadExtendedChains",
            .build = ChainFiles,
            .check = Transcript{StepOutcome::kProblems,
                                "    Error reading extended free block 5000.\r\n" +
                                    std::string(kChainLoops) + kChainLoops + kChainLoops +
                                    "    ERROR:  Free list entry points to used block 70.\r\n" +
                                    OrphanNote("8.00%")},
            .fix = Transcript{StepOutcome::kProblems,
                              "    Error reading extended free block 5000.\r\n" +
                                  std::string(kClearedExtended) + kChainLoops + kClearedExtended +
                                  kChainLoops + kClearedExtended + kChainLoops + kClearedExtended +
                                  kClearedFree},
            .after_fix =
                [](const Disk& d) {
                  MemoRoot root = RootOf(d.memo);
                  // Slot 0's sound chain is kept. Slots 1 to 5 are zeroed.
                  EXPECT_EQ(root.ChainHead(0), 70u);
                  for (uint32_t slot = 1; slot <= 5; ++slot) {
                    EXPECT_EQ(root.ChainHead(slot), 0u) << slot;
                  }
                  // The root's own four runs.
                  EXPECT_EQ(root.StoredFreeCount(), 4);
                  std::vector<uint8_t> memo_after = ReadBytes(d.memo);
                  ASSERT_EQ(memo_after.size(), d.memo_before.size());
                  EXPECT_TRUE(std::equal(memo_after.begin() + 2048, memo_after.end(),
                                         d.memo_before.begin() + 2048));
                  // The first 1024 bytes, the root, are left as they were.
                  EXPECT_TRUE(std::equal(memo_after.begin(), memo_after.begin() + 1024,
                                         d.memo_before.begin()));
                },
            .again = Transcript{StepOutcome::kOk, OrphanNote("13.00%") + kPassed},
            .version = 1},
        // (1 - 1408 / 2949) x 100 is 52.2550017 but 52.2549973 in single
        // precision. The fix never writes the note.
        DamageCase{.name = "OrphanNotePercentIsComputedInSinglePrecision",
                   .build =
                       [](TableBuilder& t, MemoBuilder& m) {
                         // Three two-block values at blocks 16 to 21.
                         for (int i = 0; i < 3; ++i)
                           AddMemoRecord(t, m.Append(2 * 64, 'o'), 2 * 64);
                         // A deleted record's block 22 is not counted, so the counted blocks are
                         // 16 + 6 = 22 of them, 22 × 64 = 1408 bytes of the 2949.
                         AddMemoRecord(t, m.Append(64, 'd'), 64, kRecordDeleted);  // not accounted
                         m.file_size = 2949;
                       },
                   .check = Transcript{StepOutcome::kOk, OrphanNote("52.25%") + kPassed},
                   .fix = Transcript{StepOutcome::kOk, kPassed}},
        // The free run past the end is never examined: the pass stops first.
        DamageCase{
            .name = "ARecordThatCannotBeReadStopsThePassWithResult3AfterTheNote",
            .build =
                [](TableBuilder& t, MemoBuilder& m) {
                  // Values at blocks 16, 17 and 18. The root sets N = 20, so block 19 is held by
                  // nothing: 1 of 20 blocks, the note's 5.00%.
                  for (int i = 0; i < 3; ++i) AddMemoRecord(t, m.Append(64, 'p'), 64);
                  // Lies past the end, but is never examined because the pass stops first.
                  m.AddFreeRun(200, 1);
                  m.root().SetNextBlock(20);
                  // Four records are counted but only three are written, so reading record 4
                  // fails. Steps still reach 4, and the note and passed line are still logged.
                  t.record_count = 4;
                },
            .check = Transcript{StepOutcome::kFailed,
                                "    Error reading record 4\r\n" + OrphanNote("5.00%") + kPassed,
                                4}},
        // Records of no bytes, not even a deleted byte, cannot be read: the
        // pass stops at the first instead of "reading" each of 2^32 - 1 of
        // them.
        DamageCase{
            .name = "ZeroLengthRecordsStopThePassAtTheFirst",
            .build =
                [](TableBuilder& t, MemoBuilder& m) {
                  // Records of zero bytes. The value at 16 is held by no record: 1 of 17 blocks,
                  // the note's 5.88%. The fix logs no note.
                  t = TableBuilder(0);
                  t.AddField(5, 0);
                  t.record_count = 0xFFFFFFFF;
                  m.Append(64, 'p');
                },
            .check = Transcript{StepOutcome::kFailed,
                                "    Error reading record 1\r\n" + OrphanNote("5.88%") + kPassed,
                                1},
            .fix = Transcript{StepOutcome::kFailed,
                              "    Error reading record 1\r\n" + std::string(kPassed), 1}},
        DamageCase{.name = "AnEncryptedRecordInAnUnencryptedTableIsSkipped",
                   .build =
                       [](TableBuilder& t, MemoBuilder& m) {
                         const uint32_t first = m.Append(64, 'e');
                         // The record is flagged encrypted in an unencrypted table and is skipped.
                         // Record 2's use of the same block therefore counts as the only one.
                         AddMemoRecord(t, first, 64, kRecordEncrypted);
                         AddMemoRecord(t, first, 64);
                       },
                   .check = Transcript{StepOutcome::kOk,
                                       "    Record 1 is encrypted, but the table is not encrypted. "
                                       "Skipping record.\r\n" +
                                           std::string(kPassed)}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST_F(MemoCheckTest, PointersOfAnEncryptedTableAreDecipheredAndStoredEnciphered) {
  TableBuilder t = MemoTable();
  // The records' memo pointers are enciphered with the table's key.
  t.Encrypt("Secret7", true);
  MemoBuilder m(0, 64);
  const uint32_t first = m.Append(100, 'k');
  AddMemoRecord(t, first, 100, kRecordEncrypted);
  AddMemoRecord(t, first, 100, kRecordEncrypted);
  Write(t, m);
  // The pointers are not legible without the key.
  EXPECT_NE(StoredPointer(table_on_disk_, 2), std::make_pair(first, 100u));

  // Runs MemoCheck on the table with the same key the table was built with.
  auto run = [&](bool fix) {
    return testing::RunMemoCheck(entry_path_, dir_ / "corvex.log", fix, RealFileSystem(),
                                 MemoCheckOptions{}, "Secret7");
  };
  MemoRunResult check = run(false);
  EXPECT_EQ(check.result, StepOutcome::kProblems);
  EXPECT_EQ(check.log,
            On(false) + Overlap(1, 16) + Overlap(1, 17) + Overlap(2, 16) + Overlap(2, 17));
  MemoRunResult fix = run(true);
  EXPECT_EQ(fix.result, StepOutcome::kProblems);
  // The copy's pointer is stored enciphered. The later check deciphers it and finds no overlap.
  EXPECT_EQ(fix.log, On(true) + "    Copied record 2's memo to avoid overlap.\r\n");
  MemoRunResult again = run(false);
  EXPECT_EQ(again.result, StepOutcome::kOk);
  EXPECT_EQ(again.log, On(false) + Passed());
}

}  // namespace
}  // namespace corvex
