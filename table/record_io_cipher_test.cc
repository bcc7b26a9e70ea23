/*
 * Tests the record reader and writer against an encrypted table. Each test writes records with a
 * builder and opens the table through the fixture, then compares the bytes on disk with what the
 * cipher should produce and the fetched buffer with the plain record. The helper Enciphered keys
 * its own cipher with the fixture's password, so the expected disk bytes are computed apart from
 * FetchRecord and StoreRecord. The log is read back at the end to check exactly which failures
 * were reported.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "table/record_io.h"
#include "testing/fault_file.h"
#include "testing/readable_file_system.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::Fault;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::ReadBytes;
using testing::ReadText;
using testing::TableBuilder;
using testing::TempDir;

const std::string kPassword = "Kestrel-42";

// An open table with its header, its crypt entry, a keyed cipher and a log.
class RecordCipherTest : public ::testing::Test {
 protected:
  // Stored() reads the table while it is open.
  testing::ReadableFileSystem readable_;

  // Assertions here return only from this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
  // that a failed setup ends the test.
  void Open(const TableBuilder& table, FileSystem& fs, bool encrypted) {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_ / "T.kvf";
    // The bundle is built with an empty path before the temporary directory is known, so the path
    // is set here.
    table_.path = path_;
    ASSERT_TRUE(table.WriteTo(path_));
    ASSERT_TRUE(table_.Open(fs, OpenMode::kReadWrite));
    ASSERT_TRUE(table_.ReadHeader());
    crypt_.Encrypted = encrypted ? 1 : 0;
    std::memcpy(crypt_.Password, kPassword.data(), kPassword.size());
    // Keyed the same way Enciphered keys its own cipher, so the expected disk bytes match what the
    // code under test writes.
    CipherInit(reinterpret_cast<const uint8_t*>(kPassword.data()),
               static_cast<uint16_t>(kPassword.size()), cipher_);
    log_.state = &log_state_;
    log_.handle = testing::CreateReadableLog(dir_ / "corvex.log");
    ASSERT_TRUE(log_.handle);
  }

  StepOutcome Fetch(uint32_t n, std::vector<uint8_t>& buffer) {
    return FetchRecord(table_, n, buffer.data());
  }
  StepOutcome Store(uint32_t n, std::vector<uint8_t>& buffer) {
    return StoreRecord(table_, n, buffer.data());
  }

  // Record n as it lies in the file now.
  std::vector<uint8_t> Stored(uint32_t n) {
    std::vector<uint8_t> bytes = ReadBytes(path_);
    // Record n starts (n - 1) record lengths past the first record; with 24-byte records, record 3
    // starts 48 bytes in.
    size_t at = header_.FirstRecordOffset() + size_t{n - 1} * header_.RecordLength();
    return std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + header_.RecordLength());
  }

  std::string LogText() {
    // Resetting the handle closes the log, so everything written is on disk before it is read
    // back.
    log_.handle.reset();
    return ReadText((dir_ / "corvex.log"));
  }

  TempDir dir_;
  std::string path_;
  TableCryptInfo crypt_;
  TableCipher cipher_{};
  LogState log_state_;
  Log log_;
  ZeroBuffer record_buffer_;
  ZeroBuffer field_headers_;
  // The crypt entry, cipher, log and buffers are lent by reference. They are declared above
  // table_, so they exist when it binds to them.
  OpenTable table_{"T.KVF", "", {crypt_, cipher_, log_, record_buffer_, field_headers_}};
  const TableHeader& header_ = table_.header;
};

std::vector<uint8_t> Pattern(uint32_t length, uint8_t flags, int n) {
  std::vector<uint8_t> record(length);
  // Each byte depends on both its position and the record number, so records differ and a run
  // seeded with the wrong n would not match. For n = 1, byte 1 is 31 + 7 + 1 = 39.
  for (uint32_t k = 0; k < length; ++k) record[k] = static_cast<uint8_t>(k * 31 + n * 7 + 1);
  record[0] = flags;
  return record;
}

// `plain` as the cipher should leave it on disk: `count` bytes from byte
// 1 + clear enciphered with seed n, everything else as it was.
std::vector<uint8_t> Enciphered(std::vector<uint8_t> plain, uint32_t n, uint32_t clear,
                                uint32_t count) {
  // A fresh cipher, so the expected bytes do not depend on the state of the cipher the code under
  // test uses.
  TableCipher cipher;
  CipherInit(reinterpret_cast<const uint8_t*>(kPassword.data()),
             static_cast<uint16_t>(kPassword.size()), cipher);
  // With a count of 0 the copy comes back unchanged, as for a clear prefix that covers the whole
  // body.
  if (count > 0) {
    CipherRun(n, plain.data() + 1 + clear, plain.data() + 1 + clear, cipher,
              static_cast<int32_t>(count));
  }
  return plain;
}

struct LayoutCase {
  uint32_t record_length;
  uint16_t clear_prefix;
  uint32_t enciphered;  // bytes enciphered from 1 + clear_prefix
};

// Names each case in test output by its layout; the enciphered count follows from these two
// values.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << "length " << c.record_length << ", clear prefix " << c.clear_prefix;
}

class RecordLayoutTest : public RecordCipherTest,
                         public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RecordLayoutTest, RoundTripThroughTheCipher) {
  const LayoutCase& c = GetParam();
  TableBuilder table(c.record_length);
  table.header().SetClearPrefixLength(c.clear_prefix);
  table.Encrypt(kPassword, false);
  std::vector<std::vector<uint8_t>> plain;
  for (int n = 1; n <= 3; ++n) {
    plain.push_back(Pattern(c.record_length, kRecordEncrypted, n));
    table.AddRecord() = plain.back();
  }
  ASSERT_NO_FATAL_FAILURE(Open(table, readable_, true));

  // Fetched out of order, so each fetch must seek to its record rather than continue from where
  // the last read ended.
  for (uint32_t n : {3u, 1u, 2u}) {
    EXPECT_EQ(Stored(n), Enciphered(plain[n - 1], n, c.clear_prefix, c.enciphered)) << n;
    // One byte longer than the record, the size the lent record buffer has.
    std::vector<uint8_t> buffer(c.record_length + 1);
    ASSERT_EQ(Fetch(n, buffer), StepOutcome::kOk);
    EXPECT_TRUE(std::equal(plain[n - 1].begin(), plain[n - 1].end(), buffer.begin())) << n;
  }

  // Change the last byte, store record 2: the buffer stays plain and the
  // file holds the new bytes enciphered.
  std::vector<uint8_t> buffer(c.record_length + 1);
  ASSERT_EQ(Fetch(2, buffer), StepOutcome::kOk);
  buffer[c.record_length - 1] ^= 0xFF;
  std::vector<uint8_t> changed(buffer.begin(), buffer.begin() + c.record_length);
  ASSERT_EQ(Store(2, buffer), StepOutcome::kOk);
  EXPECT_TRUE(std::equal(changed.begin(), changed.end(), buffer.begin()));
  EXPECT_EQ(Stored(2), Enciphered(changed, 2, c.clear_prefix, c.enciphered));
  // Record 1 unchanged shows that the store wrote only within record 2.
  EXPECT_EQ(Stored(1), Enciphered(plain[0], 1, c.clear_prefix, c.enciphered));
  std::vector<uint8_t> again(c.record_length + 1);
  ASSERT_EQ(Fetch(2, again), StepOutcome::kOk);
  EXPECT_TRUE(std::equal(changed.begin(), changed.end(), again.begin()));
  EXPECT_EQ(LogText(), "");
}

// The cases run from the whole body after the deleted byte down to one byte and to none. A prefix
// of 23 covers the body exactly and a prefix of 500 runs past the record, and both encipher
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RecordLayoutTest,
    ::testing::Values(LayoutCase{24, 0, 23},
                      LayoutCase{24, 4, 19},  // the deleted byte and bytes 1-4 stay clear
                      LayoutCase{24, 22, 1}, LayoutCase{24, 23, 0}, LayoutCase{24, 500, 0},
                      // The count is 16 bits: 69,999 bytes wrap to 4,463.
                      LayoutCase{70000, 0, 69999 - 65536}));

// Records without bit 0x02 are stored and read in clear, even in an
// encrypted table.
TEST_F(RecordCipherTest, RecordWithoutEncryptedBitStaysClear) {
  TableBuilder table(24);
  table.Encrypt(kPassword, false);
  // kRecordDeleted sets a flag other than the encrypted bit, so neither the fetch nor the store
  // runs the cipher.
  std::vector<uint8_t> plain = Pattern(24, kRecordDeleted, 1);
  table.AddRecord() = plain;
  ASSERT_NO_FATAL_FAILURE(Open(table, readable_, true));
  EXPECT_EQ(Stored(1), plain);
  std::vector<uint8_t> buffer(25);
  ASSERT_EQ(Fetch(1, buffer), StepOutcome::kOk);
  buffer[10] = 0x42;
  ASSERT_EQ(Store(1, buffer), StepOutcome::kOk);
  plain[10] = 0x42;
  EXPECT_EQ(Stored(1), plain);
}

TEST_F(RecordCipherTest, EncryptedRecordInClearTableIsLeftRaw) {
  TableBuilder table(24);
  table.AddRecord() = Pattern(24, 0, 1);
  std::vector<uint8_t> raw = Pattern(24, kRecordEncrypted, 2);
  table.AddRecord() = raw;
  ASSERT_NO_FATAL_FAILURE(Open(table, readable_, false));
  std::vector<uint8_t> buffer(25);
  EXPECT_EQ(Fetch(1, buffer), StepOutcome::kOk);
  // The rejected record was already read into the buffer, so the buffer still holds its raw bytes.
  EXPECT_EQ(Fetch(2, buffer), StepOutcome::kEncryptedRecord);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), buffer.begin()));
  EXPECT_EQ(LogText(),
            "    Record 2 is encrypted, but the table is not encrypted. Skipping record.\r\n");
}

// A failed write must not leave the caller's buffer enciphered.
TEST_F(RecordCipherTest, FailedStoreLeavesBufferPlain) {
  TableBuilder table(24);
  table.Encrypt(kPassword, false);
  table.AddRecord() = Pattern(24, kRecordEncrypted, 1);
  table.AddRecord() = Pattern(24, kRecordEncrypted, 2);
  FaultFileSystem fs(readable_);
  // A write fault on T.kvf makes the store fail after its first cipher run has already enciphered
  // the buffer.
  fs.Add(Fault{FaultOp::kWrite, "T.kvf", 1, true});
  ASSERT_NO_FATAL_FAILURE(Open(table, fs, true));
  std::vector<uint8_t> buffer(25);
  ASSERT_EQ(Fetch(2, buffer), StepOutcome::kOk);
  std::vector<uint8_t> plain = buffer;
  EXPECT_EQ(Store(2, buffer), StepOutcome::kIoFailed);
  EXPECT_EQ(buffer, plain);
  EXPECT_EQ(LogText(), "    Error writing record 2\r\n");
}

TEST_F(RecordCipherTest, FetchPastTheEndFails) {
  TableBuilder table(24);
  table.Encrypt(kPassword, false);
  table.AddRecord(kRecordEncrypted);
  ASSERT_NO_FATAL_FAILURE(Open(table, readable_, true));
  std::vector<uint8_t> buffer(25);
  // Only one record exists, so reading record 2 comes up short and is logged as a read failure.
  EXPECT_EQ(Fetch(2, buffer), StepOutcome::kFailed);
  EXPECT_EQ(LogText(), "    Error reading record 2\r\n");
}

}  // namespace
}  // namespace corvex
