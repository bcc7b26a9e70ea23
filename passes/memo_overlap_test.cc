/*
 * Tests the overlap list's growth, sorting and lookup, and ReportOverlaps over tables written to a
 * temporary directory. Also tests CheckFreeRun, which marks a free-list run in a BlockMap, and the
 * BlockMap's bounds. The Report helper opens a table read-only and adds the given blocks to a
 * fresh list in order. It returns the status, the captured log and the count of records named.
 */
#include "passes/memo_overlap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memo/block_map.h"
#include "testing/memo_fixture.h"

namespace corvex {
namespace {

using testing::AddMemoRecord;
using testing::CapturedLog;
using testing::MemoTable;
using testing::PutU32;
using testing::RecordingFrontEnd;
using testing::TableBuilder;
using testing::TempDir;

TEST(OverlapListTest, GrowsFrom256To512KeepingItsContents) {
  TempDir dir;
  CapturedLog log(dir / "log");
  OverlapList list;
  EXPECT_EQ(list.capacity(), 0u);
  // 256 descending blocks, 1000 down to 745, fill the first 256-entry array exactly, so the next
  // addition must grow it.
  for (uint32_t b = 0; b < 256; ++b) list.Add(log.log, 1000 - b);
  EXPECT_EQ(list.capacity(), 256u);
  list.Add(log.log, 7);
  EXPECT_EQ(list.capacity(), 512u);
  ASSERT_EQ(list.count(), 257u);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(list.at(i), 1000 - i);
  EXPECT_EQ(list.at(256), 7u);
  EXPECT_EQ(log.Text(), "");
}

TEST(OverlapListTest, RefusedGrowthIsLoggedAndEmptiesTheList) {
  TempDir dir;
  CapturedLog log(dir / "log");
  OverlapList list(256 * sizeof(uint32_t));  // room for the first 256 entries only
  for (uint32_t b = 0; b < 256; ++b) list.Add(log.log, b);
  // Growing to 512 entries needs 2048 bytes, over the 1024-byte limit. Block 999 is therefore
  // dropped, along with all 256 entries added before it.
  list.Add(log.log, 999);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_EQ(log.Text(), "    ERROR - Could not allocate memory for overlap block list.\r\n");
  // The next addition starts over with a fresh array of 256.
  list.Add(log.log, 5);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_EQ(list.capacity(), 256u);
}

TEST(OverlapListTest, SortsAsUnsignedAndFindsByBinarySearch) {
  TempDir dir;
  CapturedLog log(dir / "log");
  OverlapList list;
  // As a signed value 0x80000000 would sort first. The duplicate 40 stays in the list.
  for (uint32_t b : {40u, 0x80000000u, 17u, 40u, 3u}) list.Add(log.log, b);
  list.Sort();
  EXPECT_EQ(list.at(0), 3u);
  EXPECT_EQ(list.Largest(), 0x80000000u);
  EXPECT_TRUE(list.Contains(40));
  EXPECT_TRUE(list.Contains(0x80000000u));
  EXPECT_FALSE(list.Contains(41));
}

struct Reported {
  StepOutcome status;
  std::string log;
  uint32_t records_named;
};

// Runs ReportOverlaps over the table at `path` with the blocks `listed`.
Reported Report(const TempDir& dir, const TableBuilder& table, const std::vector<uint32_t>& listed,
                uint32_t block_size = 64) {
  const std::string path = dir / "t.kvf";
  EXPECT_TRUE(table.WriteTo(path));
  TableCryptInfo crypt;
  TableCipher cipher{};
  CapturedLog log(dir / "log");
  ZeroBuffer record;
  ZeroBuffer fields;
  OpenTable opened("T.KVF", path, {crypt, cipher, log.log, record, fields});
  EXPECT_TRUE(opened.Open(RealFileSystem(), OpenMode::kRead));
  EXPECT_TRUE(opened.ReadHeader());
  EXPECT_TRUE(opened.AllocateBuffers());
  LoadFieldHeaders(opened);
  OverlapList list;
  // Blocks are added unsorted, so the sort inside ReportOverlaps is what makes the lookups work.
  for (uint32_t b : listed) list.Add(log.log, b);
  uint32_t named = 0;
  StepOutcome status = ReportOverlaps(opened, block_size, list, &named);
  return {status, log.Text(), named};
}

TEST(ReportOverlapsTest, NamesEveryLiveRecordTouchingAListedBlockInRecordOrder) {
  TempDir dir;
  TableBuilder t = MemoTable();
  // Record n's value is one block at 100 + 2n, so records 1 to 10 use blocks 102 to 120. None of
  // them touches 40 until two are repointed below.
  for (uint32_t n = 1; n <= 10; ++n) AddMemoRecord(t, 100 + 2 * n, 64);
  // Records 3 and 9 share block 40 (record 3 through its second field).
  PutU32(t.records()[2], testing::kMemoField2, 40);
  // The second field's length becomes 10 bytes, still a single block.
  PutU32(t.records()[2], testing::kMemoField2 + 4, 10);
  PutU32(t.records()[8], testing::kMemoField1, 40);
  // A deleted record on the block is not named.
  AddMemoRecord(t, 40, 64, kRecordDeleted);
  auto [status, log, named] = Report(dir, t, {40});
  EXPECT_EQ(status, StepOutcome::kOk);
  EXPECT_EQ(log,
            "    OVERLAP ERROR: Record 3 points to overlapped block 40\r\n"
            "    OVERLAP ERROR: Record 9 points to overlapped block 40\r\n");
  EXPECT_EQ(named, 2u);
}

TEST(ReportOverlapsTest, AValueSharedInAllItsBlocksGetsOneLinePerBlockPerRecord) {
  TempDir dir;
  TableBuilder t = MemoTable();
  for (int i = 0; i < 3; ++i) AddMemoRecord(t, 30, 3 * 64);
  // The record pass lists each block once per later claimant: twice here.
  auto [status, log, named] = Report(dir, t, {30, 31, 32, 30, 31, 32});
  EXPECT_EQ(status, StepOutcome::kOk);
  std::string expected;
  for (int n = 1; n <= 3; ++n) {
    for (int b = 30; b <= 32; ++b) {
      expected += "    OVERLAP ERROR: Record " + std::to_string(n) +
                  " points to overlapped block " + std::to_string(b) + "\r\n";
    }
  }
  // Contains answers once per block however often it is listed. Each of the three records
  // therefore gets one line for each of blocks 30, 31 and 32: nine lines.
  EXPECT_EQ(log, expected);
  // Records, not lines.
  EXPECT_EQ(named, 3u);
}

TEST(ReportOverlapsTest, AValueAtTheTopOfTheBlockRangeDoesNotWrapOntoLowBlocks) {
  TempDir dir;
  TableBuilder t = MemoTable();
  AddMemoRecord(t, UINT32_MAX - 1, 4 * 64);  // blocks 2^32-2 ... 2^32+1
  AddMemoRecord(t, 1, 64);
  // In 32 bits, record 1's last two blocks would wrap to 0 and 1 and match the listed block 1. Its
  // first block, 2^32 − 2, already exceeds the largest listed block, so that walk stops at once.
  auto [status, log, named] = Report(dir, t, {1});
  EXPECT_EQ(status, StepOutcome::kOk);
  EXPECT_EQ(log, "    OVERLAP ERROR: Record 2 points to overlapped block 1\r\n");
}

TEST(ReportOverlapsTest, StopsWithStatus3OnARecordThatCannotBeRead) {
  TempDir dir;
  TableBuilder t = MemoTable();
  AddMemoRecord(t, 30, 64);
  AddMemoRecord(t, 30, 64);
  t.record_count = 3;  // the third record is not in the file
  auto [status, log, named] = Report(dir, t, {30});
  EXPECT_EQ(status, StepOutcome::kFailed);
  EXPECT_EQ(log,
            "    OVERLAP ERROR: Record 1 points to overlapped block 30\r\n"
            "    OVERLAP ERROR: Record 2 points to overlapped block 30\r\n"
            "    Error reading record 3\r\n");
}

TEST(ReportOverlapsTest, SkipsAnEncryptedRecordOfAnUnencryptedTable) {
  TempDir dir;
  TableBuilder t = MemoTable();
  // In a table without encryption, a record flagged as encrypted is logged as skipped, and the
  // walk moves on to name record 2.
  AddMemoRecord(t, 30, 64, kRecordEncrypted);
  AddMemoRecord(t, 30, 64);
  auto [status, log, named] = Report(dir, t, {30});
  EXPECT_EQ(status, StepOutcome::kOk);
  EXPECT_EQ(log,
            "    Record 1 is encrypted, but the table is not encrypted. Skipping record.\r\n"
            "    OVERLAP ERROR: Record 2 points to overlapped block 30\r\n");
}

struct FreeRunCase {
  const char* name;
  bool fix;
  uint32_t first;
  uint32_t count;
  StepOutcome result;
  const char* log;
  std::vector<uint32_t> marked;  // blocks 0-39 set afterwards (block 22 was set before)
};

class CheckFreeRunTest : public ::testing::TestWithParam<FreeRunCase> {};

TEST_P(CheckFreeRunTest, MarksTheRunAndStopsAtTheFirstBadBlock) {
  const FreeRunCase& c = GetParam();
  TempDir dir;
  CapturedLog log(dir / "log");
  BlockMap map;
  ASSERT_TRUE(map.Allocate(30, UINT64_MAX));
  // Block 22 is set first so that a run across it meets a block already in use. The 30 passed
  // below is the block count that the past-the-end cases test against.
  map.Set(22);
  EXPECT_EQ(
      CheckFreeRun(c.fix ? MemoMode::kFix : MemoMode::kCheck, log.log, 30, {c.first, c.count}, map),
      c.result);
  EXPECT_EQ(log.Text(), c.log);
  std::vector<uint32_t> marked;
  for (uint32_t b = 0; b < 40; ++b) {
    if (map.IsSet(b)) marked.push_back(b);
  }
  EXPECT_EQ(marked, c.marked);
}

// A run of 4 from 20 marks 20 and 21, then stops at the used block 22 and leaves 23 unmarked. A
// run of 5 from 28 marks 28 and 29, then stops at 30, the first block not below 30. Fix mode gives
// the same result and marks but logs nothing. 0x80000000 is logged as a signed number and marks
// nothing. An empty run passes, even at block 500.
INSTANTIATE_TEST_SUITE_P(
    Runs, CheckFreeRunTest,
    ::testing::Values(
        FreeRunCase{"Fine", false, 24, 3, StepOutcome::kOk, "", {22, 24, 25, 26}},
        FreeRunCase{"InHeaderAccepted", false, 2, 2, StepOutcome::kOk, "", {2, 3, 22}},
        FreeRunCase{"ThirdBlockUsed",
                    false,
                    20,
                    4,
                    StepOutcome::kProblems,
                    "    ERROR:  Free list entry points to used block 22.\r\n",
                    {20, 21, 22}},
        FreeRunCase{"ThirdBlockUsedFix", true, 20, 4, StepOutcome::kProblems, "", {20, 21, 22}},
        FreeRunCase{"StartsAtN",
                    false,
                    30,
                    1,
                    StepOutcome::kProblems,
                    "    ERROR:  Free list entry points to block 30 which is past the end of the "
                    "file.\r\n",
                    {22}},
        FreeRunCase{"RunsPastN",
                    false,
                    28,
                    5,
                    StepOutcome::kProblems,
                    "    ERROR:  Free list entry points to block 30 which is past the end of the "
                    "file.\r\n",
                    {22, 28, 29}},
        FreeRunCase{"RunsPastNFix", true, 28, 5, StepOutcome::kProblems, "", {22, 28, 29}},
        FreeRunCase{"SignedBlockNumber",
                    false,
                    0x80000000u,
                    1,
                    StepOutcome::kProblems,
                    "    ERROR:  Free list entry points to block -2147483648 which is past the end "
                    "of the file.\r\n",
                    {22}},
        FreeRunCase{"EmptyRun", false, 500, 0, StepOutcome::kOk, "", {22}}),
    [](const ::testing::TestParamInfo<FreeRunCase>& info) { return info.param.name; });

TEST(BlockMapTest, NeverReadsOrWritesPastTheMap) {
  BlockMap map;
  ASSERT_TRUE(map.Allocate(8, UINT64_MAX));  // 2 bytes: blocks 0-15
  map.Set(15);
  EXPECT_TRUE(map.IsSet(15));
  // Setting a block past the map does nothing, and reading any block past it, up to 2^32 − 1,
  // returns false.
  map.Set(16);
  EXPECT_FALSE(map.IsSet(16));
  EXPECT_FALSE(map.IsSet(UINT32_MAX));
  EXPECT_FALSE(map.Allocate(8000, 1000));  // 1001 bytes over a limit of 1000
}

}  // namespace
}  // namespace corvex
