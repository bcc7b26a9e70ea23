/*
 * Tests the TableHeader accessors: exact signature matching, the byte offsets and little-endian
 * order of the fields, size and position arithmetic that does not wrap at 32 bits, the flag pairs
 * for encryption, and the 16-bit enciphered byte count.
 */
#include "table/table_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvex {
namespace {

TEST(TableSignature, MatchesOnlyTheExactNulTerminatedText) {
  struct Case {
    // The match is byte-exact: the lower-case and upper-case texts fail, and "Ovindrale Tabl"
    // followed by two NULs differs at byte 14.
    const char* bytes;  // first 16 bytes of the header
    bool matches;
  } cases[] = {
      {"Ovindrale Table\0", true},  {"Ovindrale TableX", false},  // byte 15 not NUL
      {"ovindrale table\0", false}, {"OVINDRALE TABLE\0", false}, {"Ovindrale Tabl\0\0", false},
  };
  for (const Case& c : cases) {
    TableHeader header;
    std::memcpy(header.data(), c.bytes, 16);
    EXPECT_EQ(header.HasSignature(), c.matches) << c.bytes;
  }
}

TEST(TableHeaderFields, SitAtTheirOffsetsLittleEndian) {
  TableHeader header;
  // Every value has distinct bytes, so checking a first and a last byte proves both the offset and
  // the byte order, for example 0x01 at byte 24 and 0x04 at byte 27.
  header.SetRecordCount(0x04030201);
  // 0x190 is 400, so its bytes are 0x90 at 32 and 0x01 at 33.
  header.SetFirstRecordOffset(0x190);
  header.SetRecordLength(0x20);
  header.SetNextAutoinc(0xAABBCCDD);
  header.SetTableFlags(0x0C);
  header.SetClearPrefixLength(0x0102);
  header.SetFieldCount(0x0304);
  header.SetRowVersion(0x1122334455667788ull);
  const uint8_t* b = header.data();
  EXPECT_EQ(b[24], 0x01);
  EXPECT_EQ(b[27], 0x04);
  EXPECT_EQ(b[32], 0x90);
  EXPECT_EQ(b[33], 0x01);
  EXPECT_EQ(b[36], 0x20);
  EXPECT_EQ(b[80], 0xDD);
  EXPECT_EQ(b[88], 0x0C);
  EXPECT_EQ(b[356], 0x02);
  EXPECT_EQ(b[358], 0x04);
  EXPECT_EQ(b[360], 0x88);  // low word first
  EXPECT_EQ(b[364], 0x44);
  EXPECT_EQ(b[367], 0x11);
}

// The last case sets every field to its largest value: 0xFFFFFFFF × 2^32 still fits in 64 bits, so
// the exact sum can be compared.
TEST(TableSizeRule, IsComputedWithoutWrapping) {
  struct Case {
    uint32_t first, count, length;
    uint64_t expected;
  } cases[] = {
      {600, 0, 100, 600},
      {600, 3, 100, 900},
      // 2^32 + 600 would wrap to 600 in 32 bits and match a header-only file.
      {600, 0x01000000, 256, 0x100000258ull},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF + 0xFFFFFFFEull * 0xFFFFFFFF + 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    TableHeader header;
    header.SetFirstRecordOffset(c.first);
    header.SetRecordCount(c.count);
    header.SetRecordLength(c.length);
    EXPECT_EQ(header.ExpectedFileSize(), c.expected);
  }
}

TEST(TableRecords, PositionIs64Bit) {
  TableHeader header;
  header.SetFirstRecordOffset(400);
  header.SetRecordLength(0x10000);
  EXPECT_EQ(header.RecordPosition(1), 400u);
  // Record 0x20000 starts 0x1FFFF × 0x10000, about 2^33 bytes, past the first record, which is
  // beyond 32-bit range.
  EXPECT_EQ(header.RecordPosition(0x20000), 400u + 0x1FFFFull * 0x10000);
}

// Flag 0x08 alone does not mark the field headers as encrypted; 0x04 must be set too.
TEST(TableEncryption, FieldHeadersNeedBothFlags) {
  struct Case {
    uint8_t flags;
    bool encrypted, field_headers;
  } cases[] = {{0x00, false, false}, {0x08, false, false}, {0x04, true, false}, {0x0C, true, true}};
  for (const Case& c : cases) {
    TableHeader header;
    header.SetTableFlags(c.flags);
    EXPECT_EQ(header.IsEncrypted(), c.encrypted);
    EXPECT_EQ(header.FieldHeadersEncrypted(), c.field_headers);
  }
}

// For example, 32 − 1 − 4 = 27. A prefix of 31 or 40 covers the whole record and gives 0, and
// 0x10005 − 1 = 0x10004 keeps only its low 16 bits, which is 4.
TEST(TableEncryption, EncipheredBytesAre16BitAndStopAtTheClearPrefix) {
  struct Case {
    uint32_t length;
    uint16_t clear;
    uint16_t enciphered;
  } cases[] = {{32, 0, 31}, {32, 4, 27}, {32, 31, 0}, {32, 40, 0}, {0x10005, 0, 4}};
  for (const Case& c : cases) {
    TableHeader header;
    header.SetRecordLength(c.length);
    header.SetClearPrefixLength(c.clear);
    EXPECT_EQ(EncipheredRecordBytes(header), c.enciphered) << c.length << "/" << c.clear;
  }
}

}  // namespace
}  // namespace corvex
