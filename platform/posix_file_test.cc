#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/buffered_file.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "table/table_files.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::Counting;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

TEST(PosixFile, LockedFilesAreRefusedKeptAndNotTruncated) {
  TempDir dir;
  std::string path = dir / "held";
  ASSERT_TRUE(WriteBytes(path, {1, 2, 3}));
  FileSystem& fs = RealFileSystem();
  {
    auto first = fs.Open(path, OpenMode::kRead);
    ASSERT_TRUE(first);
    EXPECT_FALSE(fs.Open(path, OpenMode::kRead));  // no sharing, even among readers
    EXPECT_FALSE(fs.Create(path));
    EXPECT_FALSE(fs.Delete(path));
    EXPECT_TRUE(fs.OpenShared(path));  // the truncation open takes no lock
  }
  EXPECT_EQ(ReadBytes(path).size(), 3u);
  EXPECT_TRUE(fs.Open(path, OpenMode::kRead));
  EXPECT_TRUE(fs.Delete(path));
  EXPECT_FALSE(fs.Exists(path));
}

// What a failed call reports is what the caller tells the user: the kind
// decides (a locked table is told apart from a missing one), the number and
// the message must name the real cause and file.
TEST(PosixFile, FailuresGiveTheirKindNumberAndFile) {
  TempDir dir;
  const std::string file = dir / "t.kvf";
  const std::string other = dir / "u.kvf";
  const std::string missing = dir / "missing.kvf";
  ASSERT_TRUE(WriteBytes(file, {1, 2, 3}));
  ASSERT_TRUE(WriteBytes(other, {4}));
  FileSystem& fs = RealFileSystem();
  auto held = fs.Open(other, OpenMode::kRead);
  ASSERT_TRUE(held);
  const struct {
    const char* what;
    Status status;
    Status::Code code;
    int os_error;
    std::string message_start;
  } cases[] = {
      {"open a missing file", fs.Open(missing, OpenMode::kRead).status(), Status::Code::kNotFound,
       ENOENT, "open '" + missing + "': "},
      {"open a directory", fs.Open(dir.path(), OpenMode::kRead).status(), Status::Code::kIoError,
       EISDIR, "open '" + dir.path() + "': "},
      {"open a held file", fs.Open(other, OpenMode::kReadWrite).status(), Status::Code::kInUse,
       EWOULDBLOCK, "open '" + other + "': "},
      {"rename onto a file", fs.Rename(file, other), Status::Code::kExists, EEXIST,
       "rename '" + file + "' to '" + other + "': "},
      {"copy a missing file", fs.Copy(missing, dir / "copy"), Status::Code::kNotFound, ENOENT,
       "copy '" + missing + "' to '" + (dir / "copy") + "': "},
      {"make an existing directory", fs.MakeDirectory(dir.path()), Status::Code::kExists, EEXIST,
       "make the directory '" + dir.path() + "': "},
      {"sync a missing directory", fs.SyncDirectory(dir / "none"), Status::Code::kNotFound, ENOENT,
       "sync the directory '" + (dir / "none") + "': "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.code(), c.code) << c.what;
    EXPECT_EQ(c.status.os_error(), c.os_error) << c.what;
    EXPECT_EQ(c.status.message(), c.message_start + std::strerror(c.os_error)) << c.what;
  }
  // A write through a reading twin names the file it was opened as.
  auto twin = held->ReadingTwin();
  ASSERT_NE(twin, nullptr);
  const uint8_t byte = 0;
  const Result<uint64_t> put = twin->Write(&byte, 1);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.status().os_error(), EBADF);
  EXPECT_EQ(put.status().message().rfind("write '" + other + "'", 0), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
#define CORVEX_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEX_SHADOW_MEMORY 1
#endif
#endif

// Without memory for its read buffer a file reports a failed read, never an
// early end that a check would take for a short table.
TEST(PosixFile, AReadBufferThatCannotBeHadIsAFailedRead) {
#ifdef CORVEX_SHADOW_MEMORY
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  TempDir dir;
  const std::string path = dir / "t.kvf";
  ASSERT_TRUE(WriteBytes(path, std::vector<uint8_t>(100, 7)));
  auto file = RealFileSystem().Open(path, OpenMode::kRead);
  ASSERT_TRUE(file);
  uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No room left for another buffer: the address space is bounded near
    // its size, and what the heap still holds in free buffers is taken.
    std::vector<void*> taken;
    taken.reserve(4096);
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256 << 10);
    const rlimit bound = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
    while (taken.size() < taken.capacity()) {
      void* block = std::malloc(kReadBufferSize);
      if (block == nullptr) break;
      taken.push_back(block);
    }
    uint8_t byte = 0;
    const Result<uint64_t> got = file->Read(&byte, 1);
    ::_exit(!got.ok() ? 0 : *got == 0 ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read as the end of the file, 2: read with no buffer";
}

TEST(PosixFile, OnlyRegularFilesOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  FileSystem& fs = RealFileSystem();
  for (const char* name : {"sub", "pipe", "missing"}) {
    EXPECT_FALSE(fs.Open(dir / name, OpenMode::kRead)) << name;
    EXPECT_FALSE(fs.Exists(dir / name)) << name;
  }
}

// Removing the log before it is created afresh must never take a device,
// pipe or socket with it.
TEST(PosixFile, DeleteRemovesOnlyFilesAndLinks) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const bool device = ::mknod((dir / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  std::filesystem::create_directory(dir / "sub");
  ASSERT_TRUE(WriteBytes(dir / "file", {1}));
  std::filesystem::create_symlink(dir / "file", dir / "link");
  FileSystem& fs = RealFileSystem();
  for (const char* name : {"pipe", "null", "sub"}) {
    if (std::string(name) == "null" && !device) continue;
    EXPECT_FALSE(fs.Delete(dir / name)) << name;
    EXPECT_TRUE(PathEntryExists(dir / name)) << name;
  }
  EXPECT_TRUE(fs.Delete(dir / "link"));
  EXPECT_EQ(ReadBytes(dir / "file"), std::vector<uint8_t>{1});
  EXPECT_TRUE(fs.Delete(dir / "file"));
  EXPECT_FALSE(PathEntryExists(dir / "file"));
  if (!device) GTEST_SKIP() << "mknod refused: the device case was not run";
}

TEST(PosixFile, LastComponentResolvesCaseInsensitively) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir / "orders.kvb", {1}));
  ASSERT_TRUE(WriteBytes(dir / "Orders.kvb", {2}));
  ASSERT_TRUE(WriteBytes(dir / "exact.KVF", {3}));
  ASSERT_TRUE(WriteBytes(dir / "mixed.kvb", {4}));
  ASSERT_TRUE(WriteBytes(dir / "mixed.KVB", {5}));
  struct Case {
    const char* asked;
    const char* resolved;
  } cases[] = {
      {"ORDERS.KVB", "Orders.kvb"},  // first match in byte order
      {"orders.kvb", "orders.kvb"},  // exists as spelled
      {"orders.KVB", "orders.kvb"},  // the stem spelled as asked wins
      {"Orders.KVB", "Orders.kvb"},
      {"oRDERS.KVB", "Orders.kvb"},  // no stem spelled so: byte order again
      {"EXACT.KVF", "exact.KVF"},
      {"NONE.KVF", "NONE.KVF"},
      {"mixed.kvb", "mixed.kvb"},  // as spelled, before a match earlier in byte order
      {"MIXED.kvb", "mixed.KVB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePath(dir / c.asked), dir / c.resolved);
  {
    // A held listing opens the same files.
    FileSystem& fs = RealFileSystem();
    ListingHold hold(fs, dir.path());
    for (const Case& c : cases) {
      auto opened = fs.Open(dir / c.asked, OpenMode::kRead);
      const std::vector<uint8_t> expected = ReadBytes(dir / c.resolved);
      ASSERT_EQ(opened != nullptr, !expected.empty()) << c.asked;
      if (!opened) continue;
      uint8_t byte = 0;
      EXPECT_EQ(opened->Read(&byte, 1), 1);
      EXPECT_EQ(byte, expected[0]) << c.asked;
    }
  }
  auto file = RealFileSystem().Open(dir / "ORDERS.KVB", OpenMode::kRead);
  ASSERT_TRUE(file);
  uint8_t got = 0;
  EXPECT_EQ(file->Read(&got, 1), 1);
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(RealFileSystem().Exists(dir / "EXACT.kvf"));
}

// The same resolutions from a held listing, which is read once however many
// names are resolved, and read again once the directory has changed.
TEST(PosixFile, AHeldListingIsReadOnceAndFollowsChanges) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(WriteBytes(dir / ("t" + std::to_string(i) + ".kvb"), {1}));
  }
  ASSERT_TRUE(WriteBytes(dir / "a.kvb", {1}));
  ASSERT_TRUE(WriteBytes(dir / "A.KVB", {2}));
  ASSERT_EQ(::mkfifo((dir / "pipe.kvb").c_str(), 0600), 0);
  // A directory changed moments ago is read again for names it lacks.
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(dir.path(), past);
  FileSystem& fs = RealFileSystem();
  const uint64_t before = DirectoryReadsForResolving();
  {
    ListingHold hold(fs, dir.path() + "/");
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(fs.Exists(dir / ("T" + std::to_string(i) + ".KVB"))) << i;
      EXPECT_FALSE(fs.Exists(dir / ("U" + std::to_string(i) + ".KVB"))) << i;
      EXPECT_FALSE(fs.NotRegular(dir / ("U" + std::to_string(i) + ".KVB"))) << i;
    }
    EXPECT_FALSE(fs.Exists(dir / "PIPE.KVB"));
    EXPECT_TRUE(fs.NotRegular(dir / "PIPE.KVB"));
    auto file = fs.Open(dir / "a.KVB", OpenMode::kRead);
    ASSERT_TRUE(file);
    uint8_t got = 0;
    EXPECT_EQ(file->Read(&got, 1), 1);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(DirectoryReadsForResolving() - before, 1u);

    // Created and removed while the listing is held.
    ASSERT_TRUE(WriteBytes(dir / "new.kvb", {3}));
    std::filesystem::remove(dir / "t7.kvb");
    EXPECT_TRUE(fs.Exists(dir / "NEW.KVB"));
    EXPECT_FALSE(fs.Exists(dir / "T7.KVB"));
  }
  // Released: each resolution reads the directory again.
  const uint64_t released = DirectoryReadsForResolving();
  EXPECT_TRUE(fs.Exists(dir / "T1.KVB"));
  EXPECT_TRUE(fs.Exists(dir / "T2.KVB"));
  EXPECT_EQ(DirectoryReadsForResolving() - released, 2u);
}

TEST(PosixFile, CreateNeverFollowsALink) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir / "victim", {7}));
  std::filesystem::create_symlink(dir / "victim", dir / "link");
  std::filesystem::create_symlink(dir / "target", dir / "dangling");
  FileSystem& fs = RealFileSystem();
  EXPECT_FALSE(fs.Create(dir / "link"));
  EXPECT_FALSE(fs.Create(dir / "dangling"));
  EXPECT_FALSE(fs.Open(dir / "link", OpenMode::kReadWriteNoLink));
  EXPECT_TRUE(fs.Open(dir / "link", OpenMode::kReadWrite));
  EXPECT_EQ(ReadBytes(dir / "victim"), std::vector<uint8_t>{7});
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(PosixFile, CopyNeverWritesThroughALinkAndReplacesOnlyWhole) {
  TempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::vector<uint8_t> table = Counting(3 * 1024 * 1024 + 5);  // several buffers
  ASSERT_TRUE(WriteBytes(dir / "T.KVF", table));

  // A new target, with the table's permission bits (a table only its owner
  // may read keeps its backup as private).
  std::filesystem::permissions(dir / "T.KVF", std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write |
                                                  std::filesystem::perms::group_read);
  ASSERT_TRUE(fs.Copy(dir / "T.KVF", dir / "new.bak"));
  EXPECT_EQ(ReadBytes(dir / "new.bak"), table);
  EXPECT_EQ(std::filesystem::status(dir / "new.bak").permissions(),
            std::filesystem::status(dir / "T.KVF").permissions());

  // An existing target is replaced whole.
  ASSERT_TRUE(WriteBytes(dir / "old.bak", {1, 2, 3}));
  ASSERT_TRUE(fs.Copy(dir / "T.KVF", dir / "old.bak"));
  EXPECT_EQ(ReadBytes(dir / "old.bak"), table);

  // A link at the target is replaced itself; what it points to is untouched,
  // and a dangling link never creates its target.
  ASSERT_TRUE(WriteBytes(dir / "victim", {9, 9}));
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link.bak").c_str()), 0);
  ASSERT_TRUE(fs.Copy(dir / "T.KVF", dir / "link.bak"));
  EXPECT_EQ(ReadBytes(dir / "victim"), (std::vector<uint8_t>{9, 9}));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.bak"));
  EXPECT_EQ(ReadBytes(dir / "link.bak"), table);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling.bak").c_str()), 0);
  ASSERT_TRUE(fs.Copy(dir / "T.KVF", dir / "dangling.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

  // A failed copy leaves nothing behind and says why.
  EXPECT_EQ(fs.Copy(dir / "missing.kvf", dir / "m.bak").os_error(), ENOENT);
  EXPECT_EQ(fs.Copy(dir / "T.KVF", dir / "no/such/dir/t.bak").os_error(), ENOENT);
  // Only files and links are replaced.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(fs.Copy(dir / "T.KVF", dir / "pipe").os_error(), EEXIST);
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe"));
  EXPECT_EQ(fs.Copy(dir / "T.KVF", dir.path()).os_error(), EISDIR);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"T.KVF", "dangling.bak", "link.bak", "new.bak",
                                            "old.bak", "pipe", "victim"}));
}

TEST(Environment, SeparatorOnlyWhenNeeded) {
  EXPECT_EQ(PathSeparatorFor("tables"), "/");
  EXPECT_EQ(PathSeparatorFor("tables/"), "");
  EXPECT_EQ(PathSeparatorFor("/"), "");
  EXPECT_EQ(PathSeparatorFor(""), "");
}

TEST(Environment, TableListFiltersAndSorts) {
  TempDir dir;
  for (const char* name :
       {"b.kvf", "_x.kvf", "A.KVF", "a.kvf", "c.KvF", "kvf", "d.kvfx", ".h.kvf", "e.kvf.bak"}) {
    ASSERT_TRUE(WriteBytes(dir / name, {0}));
  }
  std::filesystem::create_directory(dir / "dir.kvf");
  std::filesystem::create_symlink(dir / "b.kvf", dir / "link.kvf");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling.kvf");
  std::filesystem::create_symlink(dir / "loop.kvf", dir / "loop.kvf");
  ASSERT_EQ(::mkfifo((dir / "Pipe.kvf").c_str(), 0600), 0);
  // Letters fold to lower case, so "_" (0x5F) sorts before them, not after "Z".
  EXPECT_EQ(ListTableFiles(dir.path()),
            (std::vector<std::string>{"_x.kvf", "A.KVF", "a.kvf", "b.kvf", "c.KvF", "link.kvf"}));
  EXPECT_TRUE(ListTableFiles(dir / "missing").empty());
  const TableFileList list = ReadTableFiles(dir.path());
  EXPECT_TRUE(list.readable);
  EXPECT_EQ(list.not_regular,
            (std::vector<std::string>{"dangling.kvf", "dir.kvf", "loop.kvf", "Pipe.kvf"}));
  EXPECT_FALSE(ReadTableFiles(dir / "missing").readable);
  EXPECT_EQ(AsciiUpper("a.kvf_é"), "A.KVF_é");
}

TEST(Environment, UpperCasesAsciiLettersOnly) {
  EXPECT_EQ(AsciiUpper("abcdefghijklmnopqrstuvwxyz"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // The neighbours of both letter ranges, and bytes beyond ASCII, stay.
  EXPECT_EQ(AsciiUpper("@AZ[`{.kvf_\xC3\xA9\xFF"), "@AZ[`{.KVF_\xC3\xA9\xFF");
}

}  // namespace
}  // namespace corvex
