/*
 * Tests the memo layout helpers against values worked out by hand: the root's mixed byte order,
 * its header area in blocks, block counts and offsets at the 32-bit limits, free-list entry
 * removal, chain clearing and pointer bounds. Root writes and free block heads run against real
 * files in a temporary directory, with a fault-injecting file system making a seek or a write
 * fail. A changed offset or byte order shows up as a mismatch in these bytes.
 */
#include "memo/memo_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "passes/memo_check.h"
#include "testing/fault_file.h"
#include "testing/memo_fixture.h"

namespace corvex {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MemoBuilder;
using testing::ReadBytes;
using testing::TempDir;

// One version and block size, with the header area it gives in whole blocks and the number of root
// bytes written back.
struct HeaderBlocksCase {
  uint16_t version;
  uint32_t block_size;
  uint32_t header_blocks;
  uint32_t stored_size;
};

class HeaderBlocksTest : public ::testing::TestWithParam<HeaderBlocksCase> {};

TEST_P(HeaderBlocksTest, HeaderAreaInBlocksAndRootSize) {
  const HeaderBlocksCase& c = GetParam();
  MemoRoot root;
  root.SetVersion(c.version);
  root.SetBlockSize(c.block_size);
  // Integer division: 1024 / 1000 gives 1 block, while 1024 or 4096 divided by 8192 gives 0.
  EXPECT_EQ(root.HeaderBytes() / root.BlockSize(), c.header_blocks);
  EXPECT_EQ(root.StoredSize(), c.stored_size);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, HeaderBlocksTest,
    ::testing::Values(HeaderBlocksCase{0, 64, 16, 1024}, HeaderBlocksCase{1, 64, 64, 2048},
                      HeaderBlocksCase{0, 8192, 0, 1024}, HeaderBlocksCase{1, 8192, 0, 2048},
                      HeaderBlocksCase{0, 1000, 1, 1024}, HeaderBlocksCase{1, 4096, 1, 2048}));

TEST(MemoRootTest, FirstTwoFieldsAreBigEndianTheRestLittleEndian) {
  MemoRoot root;
  root.SetNextBlock(16);
  root.SetBlockSize(512);
  root.SetStoredFreeCount(2);
  root.SetVersion(1);
  root.SetFreeRun(0, 3, 0x01020304);
  root.SetChainSlot(0, 0xAABBCCDD, 0x11223344);
  const std::vector<uint8_t> head(root.data(), root.data() + 24);
  // Bytes 0-3 hold 16 and 4-7 hold 512 big-endian, 8-9 the count 2 and 10-11 version 1
  // little-endian, 12-15 stay zero, and slot 0 from byte 16 holds count 3 then first block
  // 0x01020304 little-endian.
  EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 0x10, 0, 0, 2, 0, 2, 0, 1, 0,
                                        0, 0, 0, 0,    3, 0, 0, 0, 4, 3, 2, 1}));
  // Chain slot 0 of the extended root starts at byte 1024: its first word, then the head.
  const std::vector<uint8_t> slot(root.data() + 1024, root.data() + 1032);
  EXPECT_EQ(slot, (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(root.NextBlock(), 16u);
  EXPECT_EQ(root.BlockSize(), 512u);
  EXPECT_EQ(root.ChainHead(0), 0x11223344u);
}

struct BlockCountCase {
  uint32_t length;
  uint32_t block_size;
  uint32_t blocks;
};

class BlockCountTest : public ::testing::TestWithParam<BlockCountCase> {};

TEST_P(BlockCountTest, ValueOccupiesWholeBlocks) {
  EXPECT_EQ(MemoBlockCount(GetParam().length, GetParam().block_size), GetParam().blocks);
}

// The UINT32_MAX cases show the count subtracting before it divides: (UINT32_MAX - 1) / 1 + 1
// stays within 32 bits, where adding before dividing to round up would wrap.
INSTANTIATE_TEST_SUITE_P(Lengths, BlockCountTest,
                         ::testing::Values(BlockCountCase{0, 64, 0}, BlockCountCase{1, 64, 1},
                                           BlockCountCase{64, 64, 1}, BlockCountCase{65, 64, 2},
                                           BlockCountCase{100, 64, 2},
                                           BlockCountCase{UINT32_MAX, 1, UINT32_MAX},
                                           BlockCountCase{UINT32_MAX, UINT32_MAX, 1}));

TEST(MemoRootTest, BlockOffsetsAre64Bit) {
  // The product is about 1.8e19, far past 32 bits, so the multiply must be done in 64.
  EXPECT_EQ(MemoBlockOffset(UINT32_MAX, UINT32_MAX), uint64_t{UINT32_MAX} * UINT32_MAX);
  EXPECT_EQ(MemoBlockOffset(50, 64), 3200u);
}

TEST(MemoRootTest, DroppingAnEntryMovesLaterSlotsDownAndKeepsTheLastSlotsBytes) {
  MemoRoot root;
  for (uint32_t k = 0; k < 4; ++k) root.SetFreeRun(k, 10 + k, 100 + k);
  root.SetStoredFreeCount(4);
  // Dropping entry 1 of 4 moves entries 2 and 3 down into slots 1 and 2, so slot 2 now holds count
  // 13 and first block 103.
  root.DropFreeEntry(1);
  EXPECT_EQ(root.FreeCount(), 3);
  EXPECT_EQ(root.FreeRunFirst(0), 100u);
  EXPECT_EQ(root.FreeRunFirst(1), 102u);
  EXPECT_EQ(root.FreeRunFirst(2), 103u);
  EXPECT_EQ(root.FreeRunCount(2), 13u);
  EXPECT_EQ(root.FreeRunFirst(3), 103u);  // beyond the count, left as it was
  root.DropFreeEntry(2);
  EXPECT_EQ(root.FreeCount(), 2);
  EXPECT_EQ(root.FreeRunFirst(1), 102u);
}

TEST(MemoRootTest, FreeCountAbove126IsTakenAs126AndADropStoresWhatItLeaves) {
  MemoRoot root;
  for (uint32_t k = 0; k < kFreeListSlots; ++k) root.SetFreeRun(k, 1, k);
  // A stored count of 200 is used as 126, and the drop stores 125, not 199.
  root.SetStoredFreeCount(200);
  EXPECT_EQ(root.FreeCount(), 126);
  root.DropFreeEntry(0);
  EXPECT_EQ(root.StoredFreeCount(), 125);
  EXPECT_EQ(root.FreeRunFirst(124), 125u);
  // The extended root right after the last slot is untouched.
  EXPECT_EQ(root.data()[1024], 0);
}

// An index at or past the count used names no entry: the root stays as it
// was, whatever the stored count says.
TEST(MemoRootTest, DroppingAnIndexNotBelowTheCountChangesNothing) {
  struct Case {
    uint16_t stored_count;
    uint32_t k;
  };
  // Each case names an index at or past the count used: at the count, beyond it, on an empty list,
  // and 126 under a stored 200.
  for (const Case c : {Case{4, 4}, Case{4, 5}, Case{0, 0}, Case{200, kFreeListSlots}}) {
    MemoRoot root;
    for (uint32_t k = 0; k < kFreeListSlots; ++k) root.SetFreeRun(k, 1, k);
    root.SetStoredFreeCount(c.stored_count);
    const MemoRoot before = root;
    root.DropFreeEntry(c.k);
    EXPECT_EQ(std::memcmp(root.data(), before.data(), 2 * kMemoRootSize), 0)
        << "count " << c.stored_count << ", index " << c.k;
  }
}

TEST(MemoRootTest, DroppingAChainClearsBothWordsOfItsSlotOnly) {
  MemoRoot root;
  root.SetChainSlot(4, 7, 300);
  root.SetChainSlot(5, 8, 400);
  root.ClearChain(4);
  // Slot 4 sits at 1024 + 4 * 8; its first word, not only the head, is now 0.
  EXPECT_EQ(GetU32LE(root.data() + 1024 + 32), 0u);
  EXPECT_EQ(root.ChainHead(4), 0u);
  EXPECT_EQ(root.ChainHead(5), 400u);
  EXPECT_EQ(GetU32LE(root.data() + 1024 + 40), 8u);
}

TEST(MemoPointerTest, PointerMustLieWhollyInsideTheRecord) {
  uint8_t record[32] = {};
  uint8_t field[kFieldHeaderSize] = {};
  // Offset 24 plus the 8-byte pointer ends exactly at 32, the record's length, so it fits; offset
  // 25 ends one byte past it.
  SetFieldOffset(field, 24);
  EXPECT_EQ(MemoPointerIn(record, 32, field), record + 24);
  SetFieldOffset(field, 25);
  EXPECT_EQ(MemoPointerIn(record, 32, field), nullptr);
  SetFieldOffset(field, UINT32_MAX - 3);  // would wrap in 32 bits
  EXPECT_EQ(MemoPointerIn(record, 32, field), nullptr);

  WriteMemoPointer(record + 24, MemoPointer{0x01020304, 0x0A0B0C0D});
  // Little-endian: byte 24 is the low byte of first_block and byte 31 the high byte of length.
  EXPECT_EQ(record[24], 0x04);
  EXPECT_EQ(record[31], 0x0A);
  EXPECT_EQ(ReadMemoPointer(record + 24).first_block, 0x01020304u);
  EXPECT_EQ(ReadMemoPointer(record + 24).length, 0x0A0B0C0Du);
}

struct RootWriteCase {
  uint16_t version;
  size_t written;
};

class RootWriteTest : public ::testing::TestWithParam<RootWriteCase> {};

TEST_P(RootWriteTest, WritesTheRootAndForVersion1TheExtendedRootInOneWrite) {
  TempDir dir;
  MemoBuilder memo(GetParam().version, 64);
  memo.Append(std::vector<uint8_t>(4096, 0x5A));
  ASSERT_TRUE(memo.WriteTo(dir / "m.kvb"));
  std::vector<uint8_t> before = ReadBytes(dir / "m.kvb");

  auto file = RealFileSystem().Open(dir / "m.kvb", OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  MemoRoot root;
  ASSERT_EQ(file->Read(root.data(), 2048), 2048);
  // Every root byte becomes 0xEE apart from the version, so the written region differs from what
  // the builder wrote.
  std::fill(root.data(), root.data() + 2048, 0xEE);
  root.SetVersion(GetParam().version);
  file->Seek(0, SeekFrom::kEnd);  // the write must seek back to 0 itself
  EXPECT_EQ(WriteMemoRoot(*file, root), RootWrite::kOk);
  file.reset();

  std::vector<uint8_t> after = ReadBytes(dir / "m.kvb");
  ASSERT_EQ(after.size(), before.size());
  const size_t n = GetParam().written;
  // The first n bytes must be the root and the rest must be as before: version 0 writes 1024 bytes
  // and leaves bytes 1024-2047 as they were.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + n, root.data()));
  EXPECT_TRUE(std::equal(after.begin() + n, after.end(), before.begin() + n));
}

INSTANTIATE_TEST_SUITE_P(Versions, RootWriteTest,
                         ::testing::Values(RootWriteCase{0, 1024}, RootWriteCase{1, 2048}));

TEST(MemoRootTest, RootWriteReportsSeekAndShortWrite) {
  TempDir dir;
  ASSERT_TRUE(MemoBuilder(0, 64).WriteTo(dir / "m.kvb"));
  MemoRoot root;
  FaultFileSystem seek_fails(RealFileSystem());
  // The failing seek is reported as kSeekFailed before any write is tried.
  seek_fails.Add({FaultOp::kSeek, "m.kvb", 1, false});
  auto file = seek_fails.Open(dir / "m.kvb", OpenMode::kReadWrite);
  EXPECT_EQ(WriteMemoRoot(*file, root), RootWrite::kSeekFailed);
  file.reset();
  FaultFileSystem short_write(RealFileSystem());
  short_write.Add({FaultOp::kWrite, "m.kvb", 1, true});
  file = short_write.Open(dir / "m.kvb", OpenMode::kReadWrite);
  EXPECT_EQ(WriteMemoRoot(*file, root), RootWrite::kWriteFailed);
}

TEST(FreeBlockHeadTest, ReadsCountAndNextAndFailsWithoutLogging) {
  TempDir dir;
  MemoBuilder memo(1, 64);
  memo.root().SetNextBlock(80);
  memo.PutFreeBlockHead(70, 3, 75);
  ASSERT_TRUE(memo.WriteTo(dir / "m.kvb"));
  auto file = RealFileSystem().Open(dir / "m.kvb", OpenMode::kRead);
  uint32_t count = 0;
  uint32_t next = 0;
  EXPECT_EQ(ReadFreeBlockHead(*file, 64, 70, &count, &next), StepOutcome::kOk);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(next, 75u);
  // Past the end of the file the 8 bytes do not come.
  EXPECT_EQ(ReadFreeBlockHead(*file, 64, 80, &count, &next), StepOutcome::kIoFailed);
  // An offset no file position can hold.
  EXPECT_EQ(ReadFreeBlockHead(*file, UINT32_MAX, UINT32_MAX, &count, &next),
            StepOutcome::kIoFailed);
}

}  // namespace
}  // namespace corvex
