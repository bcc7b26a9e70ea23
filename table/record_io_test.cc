/*
 * Tests FetchRecord and StoreRecord against a three-record table that SetUp writes to a temporary
 * directory: fetching by record number, an encrypted record in a table whose header is not
 * encrypted, failing seeks and reads, and in-place writes. Each test wraps a real or
 * fault-injecting file into an OpenTable with Bundle, calls the function under test, and checks
 * both the StepOutcome and the exact text in the log. Between cases the log is truncated and
 * rewound, so the expected line must be the whole log.
 */
#include "table/record_io.h"

#include <gtest/gtest.h>

#include "testing/fault_file.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::FaultFileSystem;
using testing::FaultOp;
using testing::ReadText;
using testing::TempDir;

class RecordIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records are 16 bytes with one type-4 field at offset 5, and record n stores n in byte 5, so
    // the byte in the buffer shows which record was read.
    testing::TableBuilder table(16);
    table.AddField(4, 5);
    for (uint8_t n = 1; n <= 3; ++n) table.AddRecord().at(5) = n;
    // records() is indexed from 0, so this sets the encrypted bit in the deleted byte of record 2
    // only.
    table.records()[1][0] = kRecordEncrypted;
    // Only the first kTableHeaderSize bytes of the built table are kept, so each test can pass
    // this header, or a changed copy of it, to Bundle.
    header_ = [&] {
      auto bytes = table.Build();
      TableHeader h;
      std::copy(bytes.begin(), bytes.begin() + kTableHeaderSize, h.data());
      return h;
    }();
    path_ = dir_ / "T.KVF";
    ASSERT_TRUE(table.WriteTo(path_));
    log_state_.LogFileName = dir_ / "log";
    log_.state = &log_state_;
    log_.handle = testing::CreateReadableLog(log_state_.LogFileName);
  }

  std::string LogText() { return ReadText(log_state_.LogFileName); }

  // `file` as an open plain table with `header`.
  OpenTable Bundle(std::unique_ptr<File> file, const TableHeader& header) {
    OpenTable table("T.KVF", path_, {plain_, cipher_, log_, record_buffer_, field_headers_});
    table.file = std::move(file);
    table.header = header;
    return table;
  }

  TempDir dir_;
  std::string path_;
  TableHeader header_;
  LogState log_state_;
  Log log_;
  TableCryptInfo plain_{};
  TableCipher cipher_{};
  uint8_t buffer_[17] = {};
  ZeroBuffer record_buffer_;
  ZeroBuffer field_headers_;
};

TEST_F(RecordIoTest, FetchReadsRecordN) {
  OpenTable file = Bundle(RealFileSystem().Open(path_, OpenMode::kRead), header_);
  EXPECT_EQ(FetchRecord(file, 3, buffer_), StepOutcome::kOk);
  EXPECT_EQ(buffer_[5], 3);
  EXPECT_EQ(FetchRecord(file, 1, buffer_), StepOutcome::kOk);
  EXPECT_EQ(buffer_[5], 1);
  EXPECT_EQ(LogText(), "");
}

TEST_F(RecordIoTest, EncryptedRecordInAPlainTableIsLeftRaw) {
  OpenTable file = Bundle(RealFileSystem().Open(path_, OpenMode::kRead), header_);
  // The buffer still holds the stored bytes: the encrypted bit in byte 0 and the value 2 in byte
  // 5, so the record is passed back without being deciphered.
  EXPECT_EQ(FetchRecord(file, 2, buffer_), StepOutcome::kEncryptedRecord);
  EXPECT_EQ(buffer_[0], kRecordEncrypted);
  EXPECT_EQ(buffer_[5], 2);
  EXPECT_EQ(LogText(),
            "    Record 2 is encrypted, but the table is not encrypted. Skipping record.\r\n");
}

TEST_F(RecordIoTest, FetchFailuresAreLoggedWithStatus3) {
  struct Case {
    bool inject;
    FaultOp op;
    bool short_result;
    uint32_t n;
    const char* line;
    // Cases that leave this at its default of 16 keep the built record length; only the last case
    // sets 0.
    uint32_t record_length = 16;
  } cases[] = {
      {true, FaultOp::kSeek, false, 2, "    Error seeking to record 2\r\n"},
      {true, FaultOp::kSeek, true, 2, "    Error seeking to record 2\r\n"},
      {true, FaultOp::kRead, false, 3, "    Error reading record 3\r\n"},
      {true, FaultOp::kRead, true, 1, "    Error reading record 1\r\n"},
      {false, FaultOp::kRead, false, 4, "    Error reading record 4\r\n"},  // past the end
      // No bytes to read, not even the deleted byte.
      {false, FaultOp::kRead, false, 2, "    Error reading record 2\r\n", 0},
  };
  for (const Case& c : cases) {
    FaultFileSystem fs(RealFileSystem());
    // One fault of kind c.op is added for T.KVF, and short_result picks which of the two forms
    // tried per operation it takes; cases without inject fail on the file as written.
    if (c.inject) fs.Add({c.op, "T.KVF", 1, c.short_result});
    auto opened = fs.Open(path_, OpenMode::kRead);
    ASSERT_TRUE(opened);
    // The log is truncated and rewound so that LogText holds only the line from this case.
    log_.handle->SetLength(0);
    log_.handle->Seek(0, SeekFrom::kBegin);
    TableHeader header = header_;
    // The record length is changed in a copy, so header_ stays the same for the next case.
    header.SetRecordLength(c.record_length);
    OpenTable file = Bundle(std::move(opened), header);
    EXPECT_EQ(FetchRecord(file, c.n, buffer_), StepOutcome::kFailed);
    EXPECT_EQ(LogText(), c.line);
  }
}

TEST_F(RecordIoTest, StoreWritesInPlaceAndReportsShortWrites) {
  {
    OpenTable file = Bundle(RealFileSystem().Open(path_, OpenMode::kReadWrite), header_);
    ASSERT_EQ(FetchRecord(file, 3, buffer_), StepOutcome::kOk);
    buffer_[5] = 0x33;
    EXPECT_EQ(StoreRecord(file, 3, buffer_), StepOutcome::kOk);
  }
  auto bytes = testing::ReadBytes(path_);
  EXPECT_EQ(bytes[header_.RecordPosition(3) + 5], 0x33);

  // A write fault and a seek fault on store both give kIoFailed, while the fetch failures above
  // give kFailed.
  for (auto [op, line] : {std::pair{FaultOp::kWrite, "    Error writing record 1\r\n"},
                          std::pair{FaultOp::kSeek, "    Error seeking to record 1\r\n"}}) {
    FaultFileSystem fs(RealFileSystem());
    fs.Add({op, "T.KVF", 1, true});
    OpenTable file = Bundle(fs.Open(path_, OpenMode::kReadWrite), header_);
    log_.handle->SetLength(0);
    log_.handle->Seek(0, SeekFrom::kBegin);
    EXPECT_EQ(StoreRecord(file, 1, buffer_), StepOutcome::kIoFailed);
    EXPECT_EQ(LogText(), line);
  }
}

}  // namespace
}  // namespace corvex
