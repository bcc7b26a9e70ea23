#include "safety/overlay_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fault_file.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Everything a handle reads from the start, by Read alone.
std::vector<uint8_t> ReadAll(File& file) {
  std::vector<uint8_t> all;
  EXPECT_EQ(file.Seek(0, SeekFrom::kBegin), 0);
  uint8_t chunk[4096];
  for (Result<uint64_t> got = file.Read(chunk, sizeof chunk); got.ok() && *got > 0;
       got = file.Read(chunk, sizeof chunk)) {
    all.insert(all.end(), chunk, chunk + *got);
  }
  return all;
}

// Everything a handle reads from the start as the record scans read:
// bytes in place wherever the handle offers them, Read elsewhere.
std::vector<uint8_t> ReadAllInPlace(File& file) {
  std::vector<uint8_t> all;
  uint64_t pos = 0;
  EXPECT_EQ(file.Seek(0, SeekFrom::kBegin), 0);
  for (;;) {
    const BufferedBytes view = file.Buffered();
    if (view.size > 0) {
      all.insert(all.end(), view.data, view.data + view.size);
      pos += view.size;
      EXPECT_TRUE(SeekTo(file, pos));
      continue;
    }
    uint8_t chunk[100];
    const Result<uint64_t> got = file.Read(chunk, sizeof chunk);
    if (!got.ok() || *got == 0) return all;
    all.insert(all.end(), chunk, chunk + *got);
    pos += *got;
  }
}

class OverlayTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }

  TempDir dir_;
  OverlayFileSystem overlay_{RealFileSystem()};
};

// A write (at >= 0) or a length change (at < 0: SetLength(-at - 1)).
struct Step {
  int64_t at;
  std::string bytes;
};
Step Cut(uint64_t length) { return {-static_cast<int64_t>(length) - 1, ""}; }

struct Range {
  uint64_t offset;
  std::string old_bytes;
  std::string new_bytes;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string content;  // as read back through the overlay
  std::vector<Range> changes;
};

TEST_F(OverlayTest, ReadsAndChangesFollowWritesAndCuts) {
  const std::string original = "abcdefghijklmnop";
  const std::string z(1, '\0');
  const std::vector<Case> cases = {
      {"overlapping writes", {{2, "XYZ"}, {3, "Q"}}, "abXQZfghijklmnop", {{2, "cde", "XQZ"}}},
      {"adjacent writes", {{2, "XY"}, {4, "ZW"}}, "abXYZWghijklmnop", {{2, "cdef", "XYZW"}}},
      {"the same bytes again", {{5, "fgh"}}, original, {}},
      {"a write put back", {{2, "XX"}, {2, "cd"}}, original, {}},
      {"runs between equal bytes",
       {{4, "eXgY"}},
       "abcdeXgYijklmnop",
       {{5, "f", "X"}, {7, "h", "Y"}}},
      {"equal bytes far apart",
       {{0, "XbcdefghijklmnoY"}},
       "XbcdefghijklmnoY",
       {{0, "a", "X"}, {15, "p", "Y"}}},
      {"past the end", {{18, "ZZ"}}, original + z + z + "ZZ", {{16, "", z + z + "ZZ"}}},
      {"a change and growth side by side",
       {{15, "PQ"}},
       "abcdefghijklmnoPQ",
       {{15, "p", "P"}, {16, "", "Q"}}},
      {"cut, then written past the cut",
       {Cut(8), {10, "Q"}},
       "abcdefgh" + z + z + "Q",
       {{8, "ijk", z + z + "Q"}}},
      {"cut and written back", {Cut(8), {8, "ijklmnop"}}, original, {}},
      {"cut short", {Cut(3)}, "abc", {}},
      {"grown by a length change", {Cut(18)}, original + z + z, {{16, "", z + z}}},
      {"a write dropped by a cut",
       {{12, "XY"}, Cut(13), Cut(16)},
       "abcdefghijklX" + z + z + z,
       {{12, "mnop", "X" + z + z + z}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        Put(std::string("f-") + std::to_string(&c - cases.data()), Bytes(original));
    OverlayFileSystem overlay(RealFileSystem());
    {
      auto file = overlay.Open(path, OpenMode::kReadWrite);
      ASSERT_TRUE(file);
      for (const Step& step : c.steps) {
        if (step.at < 0) {
          ASSERT_TRUE(file->SetLength(static_cast<uint64_t>(-step.at - 1)));
        } else {
          ASSERT_EQ(file->Seek(step.at, SeekFrom::kBegin), step.at);
          ASSERT_EQ(file->Write(step.bytes.data(), step.bytes.size()),
                    static_cast<int64_t>(step.bytes.size()));
        }
      }
      EXPECT_EQ(ReadAll(*file), Bytes(c.content));
      EXPECT_EQ(file->Seek(0, SeekFrom::kEnd), static_cast<int64_t>(c.content.size()));
    }
    EXPECT_EQ(ReadBytes(path), Bytes(original));

    const std::vector<FileChanges> changes = overlay.Changes();
    if (c.changes.empty() && c.content.size() == original.size()) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, path);
    EXPECT_EQ(changes[0].old_length, original.size());
    EXPECT_EQ(changes[0].new_length, c.content.size());
    EXPECT_EQ(changes[0].error, "");
    ASSERT_EQ(changes[0].ranges.size(), c.changes.size());
    for (size_t i = 0; i < c.changes.size(); ++i) {
      EXPECT_EQ(changes[0].ranges[i].offset, c.changes[i].offset) << i;
      EXPECT_EQ(changes[0].ranges[i].old_bytes, Bytes(c.changes[i].old_bytes)) << i;
      EXPECT_EQ(changes[0].ranges[i].new_bytes, Bytes(c.changes[i].new_bytes)) << i;
    }
  }
}

TEST_F(OverlayTest, HandlesOfOnePathShareTheirState) {
  const std::string path = Put("t", Bytes("0123456789"));
  {
    auto main = overlay_.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(main);
    ASSERT_EQ(main->Seek(4, SeekFrom::kBegin), 4);
    ASSERT_EQ(main->Write("AB", 2), 2);
    auto cut = overlay_.OpenShared(path);
    ASSERT_TRUE(cut);
    EXPECT_EQ(ReadAll(*cut), Bytes("0123AB6789"));
    ASSERT_TRUE(cut->SetLength(7));
    EXPECT_EQ(main->Seek(0, SeekFrom::kEnd), 7);
    EXPECT_EQ(ReadAll(*main), Bytes("0123AB6"));
  }
  // Kept after every handle is gone, as a file keeps its bytes.
  auto again = overlay_.Open(path, OpenMode::kRead);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadAll(*again), Bytes("0123AB6"));
  again.reset();  // on Windows nothing reads a file held without sharing
  EXPECT_EQ(ReadBytes(path), Bytes("0123456789"));
}

TEST_F(OverlayTest, LocksAsTheFileSystemUnderneath) {
  const std::string path = Put("t", Bytes("0123456789"));
  {
    auto main = overlay_.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(main);
    const auto refused = overlay_.Open(path, OpenMode::kRead);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.status().os_error(), EWOULDBLOCK);
    EXPECT_TRUE(refused.status().IsInUse());
    EXPECT_FALSE(RealFileSystem().Open(path, OpenMode::kRead));
    EXPECT_TRUE(overlay_.OpenShared(path));
  }
  // A shared open takes no lock of its own: a locked open still succeeds.
  auto cut = overlay_.OpenShared(path);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(overlay_.Open(path, OpenMode::kReadWrite));
  EXPECT_FALSE(overlay_.Open("/nonexistent/t.kvf", OpenMode::kRead));

  FileIdentity seen;
  FileIdentity real;
  ASSERT_TRUE(cut->Identify(&seen));
  cut.reset();
  auto under = RealFileSystem().Open(path, OpenMode::kRead);
  ASSERT_TRUE(under && under->Identify(&real));
  EXPECT_EQ(seen, real);
}

TEST_F(OverlayTest, AReadOnlyHandleNeitherWritesNorCuts) {
  const std::string path = Put("t", Bytes("0123456789"));
  auto file = overlay_.Open(path, OpenMode::kRead);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->Write("x", 1).ok());
  EXPECT_FALSE(file->SetLength(2));
  EXPECT_TRUE(overlay_.Changes().empty());
}

TEST_F(OverlayTest, SeeksAsAFileDoes) {
  const std::string path = Put("t", Bytes("0123456789"));
  auto file = overlay_.Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Seek(-4, SeekFrom::kEnd), 6);
  EXPECT_EQ(file->Seek(-2, SeekFrom::kCurrent), 4);
  EXPECT_FALSE(file->Seek(-5, SeekFrom::kCurrent).ok());
  EXPECT_FALSE(file->Seek(-11, SeekFrom::kEnd).ok());
  EXPECT_FALSE(file->Seek(INT64_MAX, SeekFrom::kCurrent).ok());
  EXPECT_EQ(file->Seek(INT64_MAX, SeekFrom::kBegin), INT64_MAX);
  EXPECT_FALSE(file->Write("x", 1).ok());  // no offset past the largest
  uint8_t byte = 0;
  EXPECT_EQ(file->Read(&byte, 1), 0);
  EXPECT_EQ(file->Seek(12, SeekFrom::kBegin), 12);
  EXPECT_EQ(file->Read(&byte, 1), 0);
  EXPECT_EQ(file->Seek(0, SeekFrom::kEnd), 10);
  EXPECT_FALSE(file->Seek(INT64_MIN, SeekFrom::kEnd).ok());
  EXPECT_EQ(file->Seek(-10, SeekFrom::kEnd), 0);  // exactly back to the start
}

// Single-byte reads, the smallest a caller makes, on pages a write changed
// and on pages it did not.
TEST_F(OverlayTest, OneByteReadsGiveEveryByte) {
  const std::vector<uint8_t> original = Counting(70000);
  const std::string path = Put("t", original);
  auto file = overlay_.Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->Write("X", 1), 1);
  std::vector<uint8_t> expected = original;
  expected[0] = 'X';
  for (uint64_t at : {0u, 1u, 65535u, 65536u, 65537u, 69999u}) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(SeekTo(*file, at));
    uint8_t byte = 0;
    ASSERT_EQ(file->Read(&byte, 1), 1);
    EXPECT_EQ(byte, expected[at]);
  }
}

// Bytes in place come from the file underneath: they must stop short of
// every byte the overlay holds, however the writes and cuts lie.
TEST_F(OverlayTest, BytesInPlaceAreNeverStale) {
  const size_t size = (3 << 20) + 123;  // several read buffers underneath
  const std::string path = Put("big", Counting(size));
  auto file = overlay_.Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  const BufferedBytes first = file->Buffered();
  ASSERT_GT(first.size, 1000u);  // the view underneath is offered at all

  std::vector<uint8_t> expected = Counting(size);
  const auto write = [&](uint64_t at, size_t n, uint8_t fill) {
    const std::vector<uint8_t> bytes(n, fill);
    ASSERT_TRUE(SeekTo(*file, at));
    ASSERT_EQ(file->Write(bytes.data(), n), static_cast<int64_t>(n));
    for (size_t i = 0; i < n; ++i) expected[at + i] = fill;
  };
  write(100, 5, 0xEE);
  write((1 << 20) - 2, 4, 0xDD);  // across an edge of the buffer underneath
  write((2 << 20) + 7, 1, 0xCC);
  // A written page in memory is offered as it now is.
  ASSERT_TRUE(SeekTo(*file, 0));
  const BufferedBytes written_page = file->Buffered();
  ASSERT_GT(written_page.size, 105u);
  EXPECT_EQ(written_page.data[100], 0xEE);
  EXPECT_EQ(written_page.data[105], expected[105]);
  EXPECT_EQ(ReadAllInPlace(*file), expected);

  ASSERT_TRUE(file->SetLength(size - 1000));
  expected.resize(size - 1000);
  EXPECT_EQ(ReadAllInPlace(*file), expected);
  // Grown again: the bytes past the cut are zeros, never the old ones.
  write(size - 10, 2, 0xBB);
  expected.resize(size - 10, 0);
  expected.insert(expected.end(), {0xBB, 0xBB});
  EXPECT_EQ(ReadAllInPlace(*file), expected);
  EXPECT_EQ(ReadAll(*file), expected);
  file.reset();  // on Windows nothing reads a file held without sharing
  EXPECT_EQ(ReadBytes(path), Counting(size));
}

// Long writes and long comparisons go a chunk at a time: a run of changed
// bytes across their edges is still one range.
TEST_F(OverlayTest, LongWritesAndRunsAcrossChunks) {
  const size_t size = 3 << 20;
  const std::vector<uint8_t> original = Counting(size);
  const std::string path = Put("big", original);
  const size_t from = 1000;
  const size_t to = from + (1 << 20) + 100;
  std::vector<uint8_t> expected = original;
  for (size_t i = from; i < to; ++i) expected[i] ^= 0xFF;
  {
    auto file = overlay_.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(file);
    // One write of 2 MiB that changes only [from, to).
    ASSERT_TRUE(SeekTo(*file, 3));
    ASSERT_EQ(file->Write(expected.data() + 3, 2 << 20), 2 << 20);
    EXPECT_EQ(ReadAll(*file), expected);
    // Memory goes to the pages a change falls in, not to every page written.
    EXPECT_LE(overlay_.HeldBytes(), to - from + 2 * (64 << 10));
    ASSERT_TRUE(SeekTo(*file, 0));
    ASSERT_EQ(file->Write(original.data(), from + 10), static_cast<int64_t>(from + 10));
    ASSERT_TRUE(SeekTo(*file, from));
    ASSERT_EQ(file->Write(expected.data() + from, 10), 10);
    // A cut and a regrowth: every byte past the cut is compared.
    ASSERT_TRUE(file->SetLength(size - (1 << 20)));
    ASSERT_TRUE(file->SetLength(size));
  }
  const std::vector<FileChanges> changes = overlay_.Changes();
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_FALSE(changes[0].ranges.empty());
  EXPECT_EQ(changes[0].ranges[0].offset, from);
  EXPECT_EQ(changes[0].ranges[0].old_bytes,
            std::vector<uint8_t>(original.begin() + from, original.begin() + to));
  EXPECT_EQ(changes[0].ranges[0].new_bytes,
            std::vector<uint8_t>(expected.begin() + from, expected.begin() + to));
  uint64_t expected_ranges = 1;
  for (size_t i = size - (1 << 20); i < size; ++i) {
    if (original[i] != 0 && (i == size - (1 << 20) || original[i - 1] == 0)) ++expected_ranges;
  }
  ASSERT_EQ(changes[0].ranges.size(), expected_ranges);
  for (size_t k = 1; k < changes[0].ranges.size(); ++k) {
    const ChangedRange& range = changes[0].ranges[k];
    ASSERT_EQ(range.new_bytes, std::vector<uint8_t>(range.old_bytes.size(), 0));
    EXPECT_EQ(range.old_bytes,
              std::vector<uint8_t>(original.begin() + range.offset,
                                   original.begin() + range.offset + range.old_bytes.size()));
  }
}

// Past its memory limit the overlay keeps written pages in a nameless file
// in TMPDIR: memory stays at the limit, and what is read back and listed is
// exactly what was written.
TEST_F(OverlayTest, PagesPastTheLimitGoToATemporaryFile) {
  const size_t size = 3 << 20;
  const std::string path = Put("big", Counting(size));
  std::vector<uint8_t> expected = Counting(size);
  const uint64_t limit = 2 * (64 << 10);
  OverlayFileSystem overlay(RealFileSystem(), limit);
  {
    auto file = overlay.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(file);
    for (size_t at = 7; at < size; at += 1000) {
      const uint8_t changed = expected[at] ^ 0x80;
      expected[at] = changed;
      ASSERT_TRUE(SeekTo(*file, at));
      ASSERT_EQ(file->Write(&changed, 1), 1);
    }
    EXPECT_EQ(overlay.HeldBytes(), limit);
    EXPECT_EQ(ReadAll(*file), expected);
    EXPECT_EQ(ReadAllInPlace(*file), expected);
    ASSERT_TRUE(file->SetLength(size - 500));
  }
  const std::vector<FileChanges> changes = overlay.Changes();
  ASSERT_EQ(changes.size(), 1u);
  const size_t listed = changes[0].ranges.size();
  ASSERT_EQ(listed, (size - 500 - 7 + 999) / 1000);
  for (size_t i = 0; i < listed; ++i) {
    EXPECT_EQ(changes[0].ranges[i].offset, 7 + 1000 * i);
    EXPECT_EQ(changes[0].ranges[i].new_bytes, std::vector<uint8_t>{expected[7 + 1000 * i]});
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(ReadBytes(path), Counting(size));
}

#ifndef _WIN32
// The temporary file is made where TMPDIR says, never beside the tables: with
// TMPDIR missing, a write past the limit fails.
TEST_F(OverlayTest, TheTemporaryFileIsInTmpdir) {
  const std::string path = Put("t", Counting(3 << 17));
  const char* saved = std::getenv("TMPDIR");
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  OverlayFileSystem overlay(RealFileSystem(), 64 << 10);
  auto file = overlay.Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  const uint8_t byte = 0xFF;
  EXPECT_EQ(file->Write(&byte, 1), 1);
  ASSERT_TRUE(SeekTo(*file, 200 << 10));
  EXPECT_FALSE(file->Write(&byte, 1).ok());
  if (saved != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}
#endif

// Bytes whose original could not be read to compare are kept as written,
// even where they happen to match what the failed read left behind.
TEST_F(OverlayTest, AWriteOverUnreadableBytesIsKeptWhole) {
  const std::string path = Put("t", Bytes("abcdefgh"));
  testing::FaultFileSystem faulty(RealFileSystem());
  faulty.Add({testing::FaultOp::kRead, "t", 1});
  OverlayFileSystem overlay(faulty);
  auto file = overlay.Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  ASSERT_TRUE(SeekTo(*file, 2));
  ASSERT_EQ(file->Write("\0\0", 2), 2);
  EXPECT_EQ(ReadAll(*file), Bytes(std::string("ab\0\0efgh", 8)));
}

TEST_F(OverlayTest, ListsFilesInTheOrderFirstOpened) {
  const std::string a = Put("a", Bytes("aaaa"));
  const std::string b = Put("b", Bytes("bbbb"));
  const std::string c = Put("c", Bytes("cccc"));
  for (const std::string& path : {b, c, a}) {
    auto file = overlay_.Open(path, OpenMode::kReadWrite);
    ASSERT_TRUE(file);
    if (path != c) {
      ASSERT_EQ(file->Write("x", 1), 1);
    }
  }
  const std::vector<FileChanges> changes = overlay_.Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, b);
  EXPECT_EQ(changes[1].path, a);
}

TEST_F(OverlayTest, TheLogPassesThroughAndNoCopyIsMade) {
  const std::string log = dir_ / "corvex.log";
  {
    auto created = overlay_.Create(log);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->Write("head\n", 5), 5);
  }
  {
    auto reopened = overlay_.Open(log, OpenMode::kReadWriteNoLink);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->Seek(0, SeekFrom::kEnd), 5);
    ASSERT_EQ(reopened->Write("fix\n", 4), 4);
    EXPECT_TRUE(reopened->Sync());
  }
  EXPECT_EQ(ReadBytes(log), Bytes("head\nfix\n"));
  EXPECT_TRUE(overlay_.Exists(log));
  EXPECT_TRUE(overlay_.Delete(log));
  EXPECT_FALSE(RealFileSystem().Exists(log));
  EXPECT_TRUE(overlay_.Changes().empty());

  const std::string table = Put("t.kvf", Bytes("0123"));
  EXPECT_EQ(overlay_.Copy(table, dir_ / "t.kvf.bak").os_error(), EROFS);
  EXPECT_FALSE(RealFileSystem().Exists(dir_ / "t.kvf.bak"));
}

}  // namespace
}  // namespace corvex
