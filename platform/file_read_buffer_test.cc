// Reads through the real file's read buffer: whatever mix of seeks and read
// sizes, the bytes and counts must be those of the file, in particular
// around the buffer's edges (1 MiB), at the end of the file and after a
// write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileSize = 2 * kMiB + kMiB / 2 + 123;

// One read: seek to `at` first unless it is negative, then read `count`.
struct ReadStep {
  int64_t at;
  uint64_t count;
};

struct ReadCase {
  const char* name;
  std::vector<ReadStep> steps;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FileReadBufferTest : public ::testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_ / "t.kvf";
    content_.resize(kFileSize);
    for (uint64_t i = 0; i < kFileSize; ++i) {
      content_[i] = static_cast<uint8_t>(i * 31 + i / 251);
    }
    ASSERT_TRUE(testing::WriteBytes(path_, content_));
  }

  // Checks one read against the file's bytes; returns the new position.
  uint64_t ExpectRead(File& file, uint64_t pos, uint64_t count) {
    std::vector<uint8_t> got(count + 1, 0xEE);
    const Result<uint64_t> n = file.Read(got.data(), count);
    uint64_t want = pos >= content_.size() ? 0 : std::min<uint64_t>(count, content_.size() - pos);
    EXPECT_TRUE(n == want) << "read of " << count << " at " << pos;
    if (n == want) {
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<int64_t>(want),
                             content_.begin() + static_cast<int64_t>(pos)))
          << "read of " << count << " at " << pos;
      EXPECT_EQ(got[count], 0xEE) << "wrote past the request at " << pos;
    }
    return pos + want;
  }

  testing::TempDir dir_;
  std::string path_;
  std::vector<uint8_t> content_;
};

TEST_P(FileReadBufferTest, ReadsTheFileBytes) {
  std::unique_ptr<File> file = RealFileSystem().Open(path_, OpenMode::kRead);
  ASSERT_NE(file, nullptr);
  uint64_t pos = 0;
  for (const ReadStep& step : GetParam().steps) {
    if (step.at >= 0) {
      ASSERT_EQ(file->Seek(step.at, SeekFrom::kBegin), step.at);
      pos = static_cast<uint64_t>(step.at);
    }
    pos = ExpectRead(*file, pos, step.count);
  }
  EXPECT_EQ(file->Seek(0, SeekFrom::kCurrent), static_cast<int64_t>(pos));
}

const int64_t kEdge = static_cast<int64_t>(kMiB);
const int64_t kEnd = static_cast<int64_t>(kFileSize);

INSTANTIATE_TEST_SUITE_P(
    Edges, FileReadBufferTest,
    ::testing::Values(
        ReadCase{"UpToTheEdgeThenOnAcrossIt", {{kEdge - 200, 200}, {-1, 5}, {-1, 195}}},
        ReadCase{"StraddlingTheEdge", {{0, 5}, {kEdge - 3, 200}, {-1, 5}}},
        ReadCase{"BackBeforeTheBuffer", {{kEdge + 10, 5}, {kEdge - 10, 5}, {kEdge + 10, 5}}},
        ReadCase{"ZeroBytesAtTheEdge", {{0, 1}, {kEdge, 0}, {-1, 5}}},
        ReadCase{"LargeReadAfterASmallOne", {{0, 5}, {-1, 2 * kMiB}, {-1, 5}}},
        ReadCase{"LargeReadFromInsideTheBuffer", {{0, 5}, {100, kMiB + 7}, {-1, 9}}},
        ReadCase{"ShortAtTheEndOfFile", {{kEnd - 100, 5}, {-1, 200}, {-1, 5}}},
        ReadCase{"PastTheEndOfFile", {{kEnd + 50, 5}, {kEnd, 1}, {kEnd - 1, 1}}},
        ReadCase{"LastBufferThenBack", {{kEnd - 5, 5}, {kEdge * 2 - 5, 10}, {-1, 5}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Record-sized steps over the whole file, as the record scan reads it:
// a 5-byte prefix, then either a skip or the whole record read again.
TEST_F(FileReadBufferTest, RecordWalkMatchesTheFile) {
  std::unique_ptr<File> file = RealFileSystem().Open(path_, OpenMode::kRead);
  ASSERT_NE(file, nullptr);
  const uint64_t record = 200;
  uint64_t pos = 600;
  ASSERT_EQ(file->Seek(600, SeekFrom::kBegin), 600);
  for (uint64_t n = 0; pos < kFileSize; ++n) {
    uint64_t start = pos;
    pos = ExpectRead(*file, pos, 5);
    if (n % 3 == 0) {
      ASSERT_EQ(file->Seek(static_cast<int64_t>(start), SeekFrom::kBegin),
                static_cast<int64_t>(start));
      pos = ExpectRead(*file, start, record);
    } else {
      ASSERT_EQ(file->Seek(record - 5, SeekFrom::kCurrent), static_cast<int64_t>(start + record));
      pos = start + record;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// A write replaces bytes the buffer may hold; later reads see the new ones.
TEST_F(FileReadBufferTest, ReadAfterWriteSeesTheNewBytes) {
  std::unique_ptr<File> file = RealFileSystem().Open(path_, OpenMode::kReadWrite);
  ASSERT_NE(file, nullptr);
  ExpectRead(*file, 0, 5);
  const std::vector<uint8_t> replacement(300, 0x42);
  ASSERT_EQ(file->Seek(1000, SeekFrom::kBegin), 1000);
  ASSERT_EQ(file->Write(replacement.data(), replacement.size()), 300);
  std::copy(replacement.begin(), replacement.end(), content_.begin() + 1000);
  ASSERT_EQ(file->Seek(990, SeekFrom::kBegin), 990);
  ExpectRead(*file, 990, 320);
}

// A write of half the buffer or more, as a repair writes back a batch it
// has done with: reads and views after it, in the written bytes, across
// their edges and past them, see the file as it now is.
TEST_F(FileReadBufferTest, LargeWritesAreSeenByLaterReadsAndViews) {
  struct Case {
    uint64_t write_at;
    uint64_t write_size;
    uint64_t read_at;
    uint64_t read_size;
  };
  const Case cases[] = {
      {100, kMiB / 2, 50, 400},                    // the written range's start
      {100, kMiB / 2, 100 + kMiB / 2 - 200, 400},  // its end and past it
      {600, kMiB - 700, kMiB - 150, 300},          // to near the edge, read across it
      {0, kMiB, kMiB / 3, 5},                      // the whole buffer
  };
  for (const Case& c : cases) {
    std::unique_ptr<File> file = RealFileSystem().Open(path_, OpenMode::kReadWrite);
    ASSERT_NE(file, nullptr);
    ExpectRead(*file, 0, 5);  // fills the buffer from the start
    std::vector<uint8_t> replacement(c.write_size);
    for (uint64_t i = 0; i < c.write_size; ++i) {
      replacement[i] = static_cast<uint8_t>(~content_[c.write_at + i]);
    }
    ASSERT_EQ(file->Seek(static_cast<int64_t>(c.write_at), SeekFrom::kBegin),
              static_cast<int64_t>(c.write_at));
    ASSERT_EQ(file->Write(replacement.data(), c.write_size), static_cast<int64_t>(c.write_size));
    std::copy(replacement.begin(), replacement.end(),
              content_.begin() + static_cast<int64_t>(c.write_at));
    ASSERT_EQ(file->Seek(static_cast<int64_t>(c.read_at), SeekFrom::kBegin),
              static_cast<int64_t>(c.read_at));
    const BufferedBytes view = file->Buffered();
    ASSERT_GT(view.size, 0u) << "view at " << c.read_at;
    EXPECT_TRUE(std::equal(view.data, view.data + std::min<uint64_t>(view.size, c.read_size),
                           content_.begin() + static_cast<int64_t>(c.read_at)))
        << "view at " << c.read_at << " after a write of " << c.write_size << " at " << c.write_at;
    ExpectRead(*file, c.read_at, c.read_size);
  }
}

// The bytes a handle offers in place: they are the file's from the position
// to the end of what the buffer holds, the position does not move, and a
// position outside the buffer fills it there.
struct ViewCase {
  const char* name;
  int64_t read_before;  // a read of 5 bytes here first, filling the buffer; -1: none
  int64_t at;
  uint64_t size;  // bytes offered
};

TEST_F(FileReadBufferTest, BufferedBytesAreTheFileBytesAtThePosition) {
  const ViewCase cases[] = {
      {"fresh handle fills at the position", -1, 0, kMiB},
      {"inside the buffer: up to its edge, no refill", 0, kEdge - 3, 3},
      {"at the edge: the next buffer", 0, kEdge, kMiB},
      {"behind the buffer: filled there", kEdge + 10, 7, kMiB},
      {"last buffer: up to the end of the file", -1, kEnd - 100, 100},
      {"at the end of the file: nothing", -1, kEnd, 0},
      {"past the end of the file: nothing", -1, kEnd + 9, 0},
  };
  for (const ViewCase& c : cases) {
    std::unique_ptr<File> file = RealFileSystem().Open(path_, OpenMode::kRead);
    ASSERT_NE(file, nullptr);
    if (c.read_before >= 0) {
      ASSERT_EQ(file->Seek(c.read_before, SeekFrom::kBegin), c.read_before);
      ExpectRead(*file, static_cast<uint64_t>(c.read_before), 5);
    }
    ASSERT_EQ(file->Seek(c.at, SeekFrom::kBegin), c.at);
    const BufferedBytes view = file->Buffered();
    ASSERT_EQ(view.size, c.size) << c.name;
    if (view.size > 0) {
      EXPECT_TRUE(std::equal(view.data, view.data + view.size, content_.begin() + c.at)) << c.name;
    }
    EXPECT_EQ(file->Seek(0, SeekFrom::kCurrent), c.at) << c.name;
    // A read after the view gives the same bytes from the same position.
    ExpectRead(*file, static_cast<uint64_t>(c.at), 5);
  }
}

// The kernel copies a read from a page-aligned offset into a buffer off a
// cache line at about half the speed: a fill starts the buffer on one.
TEST_F(FileReadBufferTest, AFillStartsOnACacheLine) {
  std::unique_ptr<File> file = RealFileSystem().Open(path_, OpenMode::kRead);
  ASSERT_NE(file, nullptr);
  for (const int64_t at : {int64_t{0}, int64_t{kMiB}}) {
    ASSERT_EQ(file->Seek(at, SeekFrom::kBegin), at);
    const BufferedBytes view = file->Buffered();
    ASSERT_EQ(view.size, kMiB);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view.data) % 64, 0u) << "at " << at;
  }
}

// Taking records from the view and seeking past them, then reading the
// record that crosses the edge, walks the file as reads alone would.
TEST_F(FileReadBufferTest, ViewsAndReadsTogetherWalkTheFile) {
  std::unique_ptr<File> file = RealFileSystem().Open(path_, OpenMode::kRead);
  ASSERT_NE(file, nullptr);
  const uint64_t record = 300;
  uint64_t pos = 0;
  uint64_t from_views = 0;
  while (pos + record <= kFileSize) {
    const BufferedBytes view = file->Buffered();
    const uint64_t whole = view.size / record;
    if (whole > 0) {
      ASSERT_TRUE(std::equal(view.data, view.data + whole * record, content_.begin() + pos));
      ASSERT_EQ(file->Seek(static_cast<int64_t>(whole * record), SeekFrom::kCurrent),
                static_cast<int64_t>(pos + whole * record));
      pos += whole * record;
      from_views += whole;
      continue;
    }
    pos = ExpectRead(*file, pos, record);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(from_views, 0u);
  EXPECT_EQ(pos, kFileSize / record * record);
}

}  // namespace
}  // namespace corvex
