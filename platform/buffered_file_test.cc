// The shared file handle's write-back hints: only whole written pages go,
// each once, and none is left behind but the one the last write ends in.
// And its buffer changed in place: what reads see after the bytes are
// written back from it, or after the write back failed.

#include "platform/buffered_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "platform/file_system_wrapper.h"

namespace corvex {
namespace {

constexpr uint64_t kPage = kWriteBackPage;

// A file in memory that keeps the ranges it was asked to write back.
class HintedFile final : public BufferedFile {
 public:
  HintedFile() : BufferedFile("hinted") {}
  explicit HintedFile(std::vector<uint8_t> bytes)
      : BufferedFile("hinted"), bytes_(std::move(bytes)) {}
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  std::vector<std::pair<uint64_t, uint64_t>> hints;  // [from, to)
  bool fail_writes = false;

 protected:
  Result<uint64_t> ReadAt(uint8_t* out, uint64_t n, uint64_t at) override {
    if (at >= bytes_.size()) return uint64_t{0};
    const uint64_t take = std::min<uint64_t>(n, bytes_.size() - at);
    std::memcpy(out, bytes_.data() + at, take);
    return take;
  }
  Result<uint64_t> WriteAt(const uint8_t* in, uint64_t n, uint64_t at) override {
    if (fail_writes) return Status::FromSystem(ENOSPC, "write", name());
    if (bytes_.size() < at + n) bytes_.resize(at + n);
    std::memcpy(bytes_.data() + at, in, n);
    return n;
  }
  Result<uint64_t> Size() override { return uint64_t{bytes_.size()}; }
  Status SyncData() override { return Status::Ok(); }
  Status Truncate(uint64_t length) override {
    bytes_.resize(length);
    return Status::Ok();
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
  ASSERT_FALSE(file.Write(bytes.data(), bytes.size()).ok());
  file.StartWriteBack();
  EXPECT_TRUE(file.hints.empty());
}

std::vector<uint8_t> Pattern(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 253);
  return bytes;
}

// Reads `n` bytes at `at` through the handle, as a walk would after a write.
std::vector<uint8_t> ReadBack(File& file, uint64_t at, uint64_t n) {
  std::vector<uint8_t> got(n);
  if (!SeekTo(file, at) || file.Read(got.data(), n) != static_cast<int64_t>(n)) return {};
  return got;
}

// Records changed in the buffer and written back from it, a small piece and
// more than half the buffer: the file and every later read have the changes
// and the bytes around them as they were.
TEST(BufferChangedInPlace, WrittenBackIsWhatTheFileAndLaterReadsHold) {
  for (const uint64_t size : {uint64_t{10}, kReadBufferSize - 300}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> before = Pattern(2 * kReadBufferSize);
    HintedFile file(before);
    ASSERT_EQ(file.Seek(100, SeekFrom::kBegin), 100);
    const BufferedBytes view = file.Buffered();
    ASSERT_GE(view.size, 200 + size);
    uint8_t* change = file.BufferedForChange();
    ASSERT_EQ(change, view.data);
    for (uint64_t i = 0; i < size; ++i) change[200 + i] ^= 0xFF;
    ASSERT_TRUE(SeekTo(file, 300));
    ASSERT_EQ(file.Write(change + 200, size), static_cast<int64_t>(size));

    std::vector<uint8_t> after = before;
    for (uint64_t i = 0; i < size; ++i) after[300 + i] ^= 0xFF;
    EXPECT_EQ(file.bytes(), after);
    EXPECT_EQ(ReadBack(file, 0, after.size()), after);
    ASSERT_TRUE(SeekTo(file, 290));
    const BufferedBytes again = file.Buffered();
    ASSERT_GE(again.size, 20u);
    EXPECT_TRUE(std::equal(again.data, again.data + 20, after.begin() + 290));
  }
}

// A change whose write back fails, or whose Seek fails, leaves nothing of
// it for a later read: the file's bytes are what is read.
TEST(BufferChangedInPlace, ForgottenWhenTheWriteBackFails) {
  for (const bool seek_fails : {false, true}) {
    SCOPED_TRACE(seek_fails ? "seek fails" : "write fails");
    const std::vector<uint8_t> before = Pattern(kReadBufferSize / 2);
    HintedFile file(before);
    ASSERT_NE(file.Buffered().size, 0u);
    uint8_t* change = file.BufferedForChange();
    ASSERT_NE(change, nullptr);
    std::memset(change, 0, 64);
    if (seek_fails) {
      ASSERT_FALSE(file.Seek(-1, SeekFrom::kBegin).ok());
    } else {
      file.fail_writes = true;
      ASSERT_FALSE(file.Write(change, 64).ok());
      file.fail_writes = false;
    }
    EXPECT_EQ(ReadBack(file, 0, before.size()), before);
    EXPECT_EQ(file.bytes(), before);
  }
}

TEST(BufferChangedInPlace, NothingLentOutsideTheBufferOrThroughALayer) {
  HintedFile file(Pattern(1000));
  EXPECT_EQ(file.BufferedForChange(), nullptr);  // nothing read yet
  ASSERT_NE(file.Buffered().size, 0u);
  ASSERT_TRUE(SeekTo(file, 1000));
  EXPECT_EQ(file.BufferedForChange(), nullptr);  // the end of the file

  FileWrapper layer(std::make_unique<HintedFile>(Pattern(1000)));
  ASSERT_NE(layer.Buffered().size, 0u);
  EXPECT_EQ(layer.BufferedForChange(), nullptr);
}

}  // namespace
}  // namespace corvex
