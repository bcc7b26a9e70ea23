#include "salvage/salvage_evidence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "table/table_format.h"

namespace corvex {
namespace {

// Records laid out in a buffer between guard bytes unlike any record byte,
// so that a reader that strays outside the records sees what it read.
struct HeldRecords {
  HeldRecords(uint32_t length, uint32_t count) : length(length), bytes(2 * kGuard, 0xEE) {
    bytes.insert(bytes.begin() + kGuard, uint64_t{length} * count, 0);
  }
  uint8_t* Record(uint32_t n) { return bytes.data() + kGuard + uint64_t{n} * length; }
  RecordStream Stream() {
    RecordStream stream;
    stream.bytes = bytes.data() + kGuard;
    stream.held = bytes.size() - 2 * kGuard;
    stream.area = stream.held;
    stream.layout = &layout;
    return stream;
  }

  static constexpr size_t kGuard = 64;
  uint32_t length;
  std::vector<uint8_t> bytes;
  FieldLayout layout;
};

TEST(SalvageEvidenceTest, SimilarityIsTheShareOfBytesEqualALengthFurtherOn) {
  HeldRecords held(6, 40);
  for (uint32_t n = 0; n < 40; ++n) {
    for (uint32_t j = 1; j < 6; ++j) held.Record(n)[j] = static_cast<uint8_t>('a' + j);
  }
  const RecordStream stream = held.Stream();
  EXPECT_DOUBLE_EQ(Similarity(stream, 6), 1.0);
  EXPECT_DOUBLE_EQ(Similarity(stream, 12), 1.0);
  // One byte in six lines up a byte further on: the flags' zero after the
  // last field's letter never does, nor does any letter after another.
  EXPECT_DOUBLE_EQ(Similarity(stream, 1), 0.0);
  EXPECT_LT(Similarity(stream, 5), 0.05);
  // Nothing to compare: fewer bytes than the length.
  EXPECT_LT(Similarity(stream, 240), 0.0);
}

// One record in eight may look damaged, a repeated counter counting as a
// damaged record; past that the length does not fit.
TEST(SalvageEvidenceTest, OneRecordInEightMayLookDamaged) {
  struct Case {
    uint32_t records;
    bool consistent;
  };
  for (const bool rowversion : {false, true}) {
    for (const Case& k : {Case{16, true}, Case{15, false}}) {
      SCOPED_TRACE(std::to_string(k.records) + (rowversion ? " records, rowversion" : " records"));
      HeldRecords held(13, k.records);
      held.layout.autoinc = 1;
      held.layout.rowversion = 5;
      for (uint32_t n = 0; n < k.records; ++n) {
        PutU32LE(held.Record(n) + 1, n + 1);
        PutU64LE(held.Record(n) + 5, 1000 + n);
      }
      held.Record(3)[0] = 0x40;  // no flag a table sets
      // Record 5's counter again.
      if (rowversion) {
        PutU64LE(held.Record(9) + 5, 1004);
      } else {
        PutU32LE(held.Record(9) + 1, 5);
      }
      const LengthTest test = TestRecordLength(held.Stream(), 13, 1024);
      EXPECT_EQ(test.consistent, k.consistent);
      EXPECT_EQ(test.tested, k.records);
      EXPECT_EQ(test.agreeing, k.records - 2);
    }
  }
}

// Records read at a part of their length: the parts tell themselves apart
// by a byte each kind holds constant and the other kind holds otherwise, or
// by a byte one kind keeps zero and the other never does, even where the
// bytes line up no better a whole record apart.
TEST(SalvageEvidenceTest, PartsOfLongerRecordsShowInAPattern) {
  struct Case {
    const char* what;
    uint8_t first_a, first_b;  // byte 0 of each kind of part
    bool zero_in_a;            // byte 3: zero in the first kind, never in the second
    bool parts;
  };
  const Case cases[] = {
      {"constant bytes that differ", 0x10, 0x04, false, true},
      {"zeros against data", 0x00, 0x00, true, true},
      {"parts alike", 0x00, 0x00, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HeldRecords held(6, 128);
    uint32_t random = 12345;
    auto next = [&random] {
      random = random * 1103515245u + 12345u;
      return static_cast<uint8_t>(1 + (random >> 16) % 255);  // never zero
    };
    for (uint32_t n = 0; n < 128; n += 2) {
      uint8_t* a = held.Record(n);
      uint8_t* b = held.Record(n + 1);
      a[0] = k.first_a;
      b[0] = k.first_b;
      // Bytes 1 and 2 repeat a part further on, so that both lengths line
      // up alike; the rest differ from record to record.
      a[1] = b[1] = next();
      a[2] = b[2] = next();
      for (int j = 3; j < 6; ++j) {
        a[j] = next();
        b[j] = next();
      }
      if (k.zero_in_a) a[3] = 0;
    }
    const RecordStream stream = held.Stream();
    EXPECT_EQ(LooksLikeParts(stream, 6, 12), k.parts)
        << Similarity(stream, 6) << " " << Similarity(stream, 12);
  }
}

// A live record's memo pointer must lie inside the memo file: block for
// block where the block size is known, within the file's bytes where not.
TEST(SalvageEvidenceTest, AMemoPointerOutsideTheMemoFileMarksTheRecord) {
  struct Case {
    uint32_t block_size;
    uint32_t first_block;
    uint32_t length;
    bool plausible;
  };
  const Case cases[] = {
      {64, 2, 10, true},  {64, 15, 40, true},  {64, 15, 41, false},  {64, 0, 10, false},
      {0, 10, 10, true},  {0, 999, 10, true},  {0, 1000, 10, false}, {0, 10, 1001, false},
      {1, 990, 10, true}, {1, 991, 10, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.block_size) + " " + std::to_string(k.first_block) + " " +
                 std::to_string(k.length));
    HeldRecords held(13, 1);
    held.layout.memo_offsets = {5};
    PutU32LE(held.Record(0) + 5, k.first_block);
    PutU32LE(held.Record(0) + 9, k.length);
    RecordStream stream = held.Stream();
    stream.memo.file_size = 1000;
    stream.memo.block_size = k.block_size;
    std::vector<uint8_t> scratch(13);
    EXPECT_EQ(LookAtRecord(stream, held.Record(0), 13, 1, scratch.data()).plausible, k.plausible);
  }
}

TEST(SalvageEvidenceTest, AFieldHeaderIsPlausibleForAKnownTypeAtAnOffsetBelow64KiB) {
  struct Case {
    uint16_t type;
    uint32_t offset;
    bool plausible;
  };
  const Case cases[] = {{1, 5, true},     {1, 4, false},     {0, 5, false},
                        {1, 65535, true}, {1, 65536, false}, {kFieldRowVersion, 9, true}};
  for (const Case& k : cases) {
    uint8_t field[kFieldHeaderSize] = {};
    SetFieldType(field, k.type);
    SetFieldOffset(field, k.offset);
    EXPECT_EQ(PlausibleFieldHeader(field), k.plausible) << k.type << " at " << k.offset;
  }
}

}  // namespace
}  // namespace corvex
