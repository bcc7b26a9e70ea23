/*
 * Tests CopyMemoValue against files on disk. The fixture writes a table whose records 1 and 2 both
 * point at a 100-byte value in block 20. Its Copy helper reopens both files, reads record 2, takes
 * the memo file's size by seeking to its end and runs one copy. Each test then checks the status,
 * the log text, the final append block, the memo file's bytes and the pointers the two records
 * hold on disk. Failures are injected through a FaultFileSystem, which fails a chosen numbered
 * seek, read or write on one file.
 */
#include "passes/memo_copy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "table/record_io.h"
#include "testing/fault_file.h"
#include "testing/memo_fixture.h"

namespace corvex {
namespace {

using testing::AddMemoRecord;
using testing::CapturedLog;
using testing::Fault;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MemoBuilder;
using testing::MemoTable;
using testing::ReadBytes;
using testing::RecordingFrontEnd;
using testing::StoredPointer;
using testing::TableBuilder;
using testing::TempDir;

// Two records sharing a 100-byte value at block 20 of a version 0 memo file
// with B = 64 and N = 50; record 2 is the one to get its own copy.
class CopyMemoValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TableBuilder t = MemoTable();
    AddMemoRecord(t, 20, 100);
    AddMemoRecord(t, 20, 100);
    ASSERT_TRUE(t.WriteTo(table_path_));
    // Holds the bytes 1 to 100, so a copy at the end of the file can be compared byte for byte
    // with its source.
    for (int i = 0; i < 100; ++i) value_.push_back(static_cast<uint8_t>(i + 1));
    memo_.Put(20, value_);
    // Block 50 starts at 50 × 64 = 3200, where the first test expects the copy to land.
    memo_.root().SetNextBlock(50);
  }

  struct Outcome {
    StepOutcome status;
    uint32_t append_block;
    std::string log;
  };

  // Rebuilds the memo file from memo_ on each call, so a test may change memo_ first. The size
  // seek at the start is the memo file's first seek, and the fault cases below count it.
  Outcome Copy(FileSystem& fs, uint32_t append_block = 50, uint64_t byte_limit = UINT64_MAX) {
    EXPECT_TRUE(memo_.WriteTo(memo_path_));
    TableCryptInfo crypt;
    TableCipher cipher{};
    CapturedLog log(dir_ / "log");
    ZeroBuffer record_buffer;
    ZeroBuffer fields;
    OpenTable table("T.KVF", table_path_, {crypt, cipher, log.log, record_buffer, fields});
    EXPECT_TRUE(table.Open(fs, OpenMode::kReadWrite));
    auto memo = fs.Open(memo_path_, OpenMode::kReadWrite);
    EXPECT_TRUE(table.ReadHeader());
    EXPECT_TRUE(table.AllocateBuffers());
    EXPECT_EQ(LoadFieldHeaders(table), StepOutcome::kOk);
    std::vector<uint8_t> record(table.header.RecordLength() + 1);
    EXPECT_EQ(FetchRecord(table, 2, record.data()), StepOutcome::kOk);
    // Both callbacks are left empty: no hook runs before the pointer moves, and the record is
    // stored through StoreRecord.
    MemoAppend append{static_cast<uint64_t>(memo->Seek(0, SeekFrom::kEnd)), append_block,
                      byte_limit, nullptr, nullptr};
    // Passes record 2, field 0 and blocks 20 and 21: 100 bytes over 64-byte blocks need two.
    StepOutcome status =
        CopyMemoValue(table, {*memo, log.log, 64}, {2, 0, record.data(), 20, 2}, append);
    return Outcome{status, append.next_block, log.Text()};
  }

  TempDir dir_;
  std::string table_path_ = dir_ / "t.kvf";
  std::string memo_path_ = dir_ / "t.kvb";
  MemoBuilder memo_{0, 64};
  std::vector<uint8_t> value_;
};

TEST_F(CopyMemoValueTest, CopiesTheValueToTheAppendBlockAndRepointsTheRecord) {
  Outcome out = Copy(RealFileSystem());
  EXPECT_EQ(out.status, StepOutcome::kOk);
  EXPECT_EQ(out.log, "");
  EXPECT_EQ(out.append_block, 52u);
  std::vector<uint8_t> memo = ReadBytes(memo_path_);
  ASSERT_EQ(memo.size(), 3300u);  // only the value's bytes are written
  // The copy runs from 50 × 64 = 3200 to 3300, which puts the append block at 50 + 2 = 52.
  EXPECT_EQ(std::vector<uint8_t>(memo.begin() + 3200, memo.end()), value_);
  EXPECT_EQ(StoredPointer(table_path_, 2), std::make_pair(50u, 100u));
  EXPECT_EQ(StoredPointer(table_path_, 1), std::make_pair(20u, 100u));
}

// The shared value occupies bytes 1280 to 1379 of the memo file; the append
// block is the first whole block after the file's end.
struct FileEndCase {
  const char* name;
  uint64_t file_size;
  std::optional<Fault> fault;
  StepOutcome status;
  const char* log;
  std::pair<uint32_t, uint32_t> pointer;  // record 2's, as stored afterwards
  uint32_t append_block;

  friend void PrintTo(const FileEndCase& c, std::ostream* os) { *os << c.name; }
};

class CopyAtFileEndTest : public CopyMemoValueTest,
                          public ::testing::WithParamInterface<FileEndCase> {};

TEST_P(CopyAtFileEndTest, CopiesOnlyAValueInsideTheFile) {
  const FileEndCase& c = GetParam();
  memo_.file_size = c.file_size;
  // Memo files of 1379 or 1380 bytes end inside block 21, so block 22 is the first whole block
  // after the end.
  memo_.root().SetNextBlock(22);
  FaultFileSystem fs(RealFileSystem());
  if (c.fault) fs.Add(*c.fault);
  Outcome out = Copy(fs, 22);
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.log, c.log);
  EXPECT_EQ(out.append_block, c.append_block);
  EXPECT_EQ(StoredPointer(table_path_, 2), c.pointer);
  EXPECT_EQ(StoredPointer(table_path_, 1), std::make_pair(20u, 100u));
  std::vector<uint8_t> memo = ReadBytes(memo_path_);
  // An append block still at 22 means nothing was appended, so the file keeps the size it was
  // written with.
  if (c.append_block == 22) {
    EXPECT_EQ(memo.size(), c.file_size);
  } else {
    // Otherwise the copy starts at 22 × 64 = 1408, past the old end, and the file ends with its
    // 100 bytes.
    ASSERT_EQ(memo.size(), 22u * 64 + 100);
    EXPECT_EQ(std::vector<uint8_t>(memo.begin() + 22 * 64, memo.end()), value_);
  }
}

// The value ends at 1280 + 100 = 1380. A 1380-byte file holds it, so it is copied to blocks 22 and
// 23 and the append block moves to 24. A 1379-byte file is one byte short, so record 2's pointer
// becomes (0, 0) and 22 stays. In the third case the table's first write fails, so the reset is
// never stored.
INSTANTIATE_TEST_SUITE_P(
    FileEnd, CopyAtFileEndTest,
    ::testing::Values(
        FileEndCase{
            "EndingAtTheFileEnd", 20 * 64 + 100, std::nullopt, StepOutcome::kOk, "", {22, 100}, 24},
        FileEndCase{"OneBytePastTheEndIsReset",
                    20 * 64 + 99,
                    std::nullopt,
                    StepOutcome::kPointerReset,
                    "",
                    {0, 0},
                    22},
        // The reset pointer is not stored: that must not pass for a reset.
        FileEndCase{"AFailedResetIsReported",
                    20 * 64 + 99,
                    Fault{FaultOp::kWrite, "t.kvf", 1, false},
                    StepOutcome::kIoFailed,
                    "    Error writing record 2\r\n",
                    {20, 100},
                    22}),
    [](const ::testing::TestParamInfo<FileEndCase>& info) { return info.param.name; });

TEST_F(CopyMemoValueTest, ACopyBeyond32BitBlockNumbersIsResetInstead) {
  // Here 2^32 − 2 plus the value's 2 blocks reaches 2^32, one past the largest 32-bit block
  // number. The pointer is therefore reset, and the append block stays where it was.
  Outcome out = Copy(RealFileSystem(), UINT32_MAX - 1);
  EXPECT_EQ(out.status, StepOutcome::kPointerReset);
  EXPECT_EQ(out.append_block, UINT32_MAX - 1);
  EXPECT_EQ(StoredPointer(table_path_, 2), std::make_pair(0u, 0u));
}

TEST_F(CopyMemoValueTest, ARefusedCopyBufferEndsTheCopy) {
  // A limit of 99 bytes is one below the value's length, so the buffer is refused before any seek.
  Outcome out = Copy(RealFileSystem(), 50, 99);
  EXPECT_EQ(out.status, StepOutcome::kIoFailed);
  EXPECT_EQ(out.log, "    Error allocating 100 bytes for memo copy \r\n");
  EXPECT_EQ(StoredPointer(table_path_, 2), std::make_pair(20u, 100u));
}

struct CopyFaultCase {
  const char* name;
  Fault fault;
  const char* log;
  bool value_written;
};

class CopyFaultTest : public CopyMemoValueTest,
                      public ::testing::WithParamInterface<CopyFaultCase> {};

TEST_P(CopyFaultTest, EachTransferLogsItsOwnFailure) {
  FaultFileSystem fs(RealFileSystem());
  fs.Add(GetParam().fault);
  Outcome out = Copy(fs);
  EXPECT_EQ(out.status, StepOutcome::kIoFailed);
  EXPECT_EQ(out.log, GetParam().log);
  // Only a failure after the value's write leaves the memo file at its full 3300 bytes.
  EXPECT_EQ(ReadBytes(memo_path_).size() == 3300, GetParam().value_written);
  // The record keeps its pointer unless its own store went through.
  EXPECT_EQ(StoredPointer(table_path_, 2), std::make_pair(20u, 100u));
}

// Memo seek 2 belongs to FetchMemoBlocks and seek 3 to StoreMemoBlocks. Memo read 1 and write 1
// move the value itself. Table write 1 stores record 2 once the copy is written.
INSTANTIATE_TEST_SUITE_P(Faults, CopyFaultTest,
                         ::testing::Values(
                             // Seek 1 on the memo file is the size probe of the test itself.
                             CopyFaultCase{"ReadSeek",
                                           {FaultOp::kSeek, "t.kvb", 2, true},
                                           "    Error seeking for memo read \r\n",
                                           false},
                             CopyFaultCase{"ShortRead",
                                           {FaultOp::kRead, "t.kvb", 1, true},
                                           "    Error reading blocks for memo copy \r\n",
                                           false},
                             CopyFaultCase{"WriteSeek",
                                           {FaultOp::kSeek, "t.kvb", 3, false},
                                           "    Error seeking for memo write \r\n",
                                           false},
                             CopyFaultCase{"ShortWrite",
                                           {FaultOp::kWrite, "t.kvb", 1, true},
                                           "    Error writing blocks for memo copy \r\n",
                                           false},
                             CopyFaultCase{"RecordWrite",
                                           {FaultOp::kWrite, "t.kvf", 1, false},
                                           "    Error writing record 2\r\n",
                                           true}),
                         [](const ::testing::TestParamInfo<CopyFaultCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace corvex
