// The journal's CRC-32C over runs long enough to go as several streams:
// whatever the length and the alignment, the instruction's result is the
// table-driven one, and a run continued from an earlier one gives the same.

#include "safety/undo_journal_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvex {
namespace {

TEST(JournalCrcTest, LongRunsGiveTheTableDrivenCrc) {
  constexpr size_t kBlock = 4096;  // a stream's block, three to a round
  std::vector<uint8_t> bytes(10 * 3 * kBlock + 64);
  uint32_t seed = 12345;
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  const size_t sizes[] = {3 * kBlock - 1, 3 * kBlock,     3 * kBlock + 1, 3 * kBlock + 8,
                          6 * kBlock,     6 * kBlock + 7, 7 * kBlock + 3, 30 * kBlock};
  for (const size_t size : sizes) {
    for (const size_t from : {size_t{0}, size_t{1}, size_t{5}, size_t{64}}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " from " << from);
      const uint8_t* data = bytes.data() + from;
      const uint32_t want = journal::Crc32cPortable(0, data, size);
      EXPECT_EQ(journal::Crc32c(0, data, size), want);
      // Continued: the first part's CRC carried into the rest.
      const size_t part = size / 2 + 3;
      EXPECT_EQ(journal::Crc32c(journal::Crc32c(0, data, part), data + part, size - part), want);
      // A nonzero start value goes into the first stream only.
      EXPECT_EQ(journal::Crc32c(0xDEADBEEF, data, size),
                journal::Crc32cPortable(0xDEADBEEF, data, size));
    }
  }
}

// A write record's runs: a gap from the last run's end and a size, each a
// varint, then the old bytes. A varint cut short or longer than 64 bits, or
// a run that reaches past the record, ends the record as damaged.
TEST(JournalRunTest, RunsAreReadOnlyWhereTheyAreWhole) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool whole;
    uint64_t offset;
  };
  const Case cases[] = {
      {"a run", {0x03, 0x02, 0xAA, 0xBB}, true, 10},
      {"a two-byte gap", {0x81, 0x01, 0x01, 0xAA}, true, 7 + 129},
      {"a gap cut short", {0x83}, false, 0},
      {"a size cut short", {0x03, 0x82}, false, 0},
      {"old bytes cut short", {0x03, 0x02, 0xAA}, false, 0},
      {"no bytes", {0x03, 0x00}, false, 0},
      {"a gap past 64 bits",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0xAA},
       false,
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint8_t* at = k.bytes.data();
    uint64_t next = 7;
    journal::Run run{};
    ASSERT_EQ(journal::NextRun(&at, k.bytes.data() + k.bytes.size(), &next, &run), k.whole);
    if (!k.whole) continue;
    EXPECT_EQ(run.offset, k.offset);
    EXPECT_EQ(run.old, k.bytes.data() + k.bytes.size() - run.size);
    EXPECT_EQ(at, k.bytes.data() + k.bytes.size());
    EXPECT_EQ(next, run.offset + run.size);
  }
}

}  // namespace
}  // namespace corvex
