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

}  // namespace
}  // namespace corvex
