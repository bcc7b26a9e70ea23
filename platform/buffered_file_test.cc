// The write-back hints of the shared file handle: what it asks the system to
// start writing after a run of writes. Only whole written pages may go, each
// once, and none may be left behind but the one the last write ends in.

#include "platform/buffered_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

namespace corvex {
namespace {

constexpr uint64_t kPage = kWriteBackPage;

// A file in memory that keeps the ranges it was asked to write back.
class HintedFile final : public BufferedFile {
 public:
  std::vector<std::pair<uint64_t, uint64_t>> hints;  // [from, to)
  bool fail_writes = false;

 protected:
  int64_t ReadAt(uint8_t* out, uint64_t n, uint64_t at) override {
    if (at >= bytes_.size()) return 0;
    const uint64_t take = std::min<uint64_t>(n, bytes_.size() - at);
    std::memcpy(out, bytes_.data() + at, take);
    return static_cast<int64_t>(take);
  }
  int64_t WriteAt(const uint8_t* in, uint64_t n, uint64_t at) override {
    if (fail_writes) return -1;
    if (bytes_.size() < at + n) bytes_.resize(at + n);
    std::memcpy(bytes_.data() + at, in, n);
    return static_cast<int64_t>(n);
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  bool SyncData() override { return true; }
  bool Truncate(uint64_t length) override {
    bytes_.resize(length);
    return true;
  }
  void WriteBackAt(uint64_t at, uint64_t n) override { hints.emplace_back(at, at + n); }

 private:
  std::vector<uint8_t> bytes_;
};

// A write of `size` bytes at `at`, then a hint when `hint` is set.
struct WriteStep {
  uint64_t at;
  uint64_t size;
  bool hint;
};

struct HintCase {
  const char* name;
  std::vector<WriteStep> steps;
  std::vector<std::pair<uint64_t, uint64_t>> hinted;
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class WriteBackHintTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(WriteBackHintTest, HintsWholeWrittenPagesOnce) {
  HintedFile file;
  const std::vector<uint8_t> bytes(8 * kPage, 0x5A);
  for (const WriteStep& step : GetParam().steps) {
    ASSERT_EQ(file.Seek(static_cast<int64_t>(step.at), SeekFrom::kBegin),
              static_cast<int64_t>(step.at));
    ASSERT_EQ(file.Write(bytes.data(), step.size), static_cast<int64_t>(step.size));
    if (step.hint) file.StartWriteBack();
  }
  EXPECT_EQ(file.hints, GetParam().hinted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBackHintTest,
    ::testing::Values(
        HintCase{"WithinOnePage", {{10, 100, true}}, {}},
        HintCase{"AlignedPages", {{kPage, 2 * kPage, true}}, {{kPage, 3 * kPage}}},
        HintCase{"PartPagesAtBothEndsStay", {{100, 3 * kPage, true}}, {{kPage, 3 * kPage}}},
        // Record batches written back one after the other, with the bytes
        // between two batches left as they were: the page a batch ends in
        // goes with the next batch, never twice and never not at all.
        HintCase{"BatchesInARow",
                 {{0, 6000, true}, {6100, 3000, true}, {9200, 8000, true}},
                 {{0, kPage}, {kPage, 2 * kPage}, {2 * kPage, 4 * kPage}}},
        HintCase{"NoHintBetweenWrites",
                 {{0, 3000, false}, {3000, 3000, false}, {6000, 3000, true}},
                 {{0, 2 * kPage}}},
        HintCase{"SecondHintWithNothingNewWritten",
                 {{0, kPage + 10, true}, {kPage + 10, 0, true}},
                 {{0, kPage}}}));

TEST(WriteBackHint, AFailedWriteAddsNothing) {
  HintedFile file;
  const std::vector<uint8_t> bytes(4 * kPage, 1);
  ASSERT_EQ(file.Seek(kPage, SeekFrom::kBegin), static_cast<int64_t>(kPage));
  ASSERT_EQ(file.Write(bytes.data(), 10), 10);
  file.fail_writes = true;
  ASSERT_EQ(file.Seek(0, SeekFrom::kBegin), 0);
  ASSERT_EQ(file.Write(bytes.data(), bytes.size()), -1);
  file.StartWriteBack();
  EXPECT_TRUE(file.hints.empty());
}

}  // namespace
}  // namespace corvex
