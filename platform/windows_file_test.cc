// The Windows file service: opens without sharing, the copy's system error
// codes, the file list's rules, names in any letter case, UTF-8 names and
// the separator.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/windows_system.h"
#include "table/table_files.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Eight distinct bytes, so a file that is emptied, cut or replaced shows it in its content.
const std::vector<uint8_t> kBytes = {1, 2, 3, 4, 5, 6, 7, 8};

// Returns false when the attributes could not be set; only the cases that depend on them assert
// it.
bool SetAttributes(const std::string& path, DWORD attributes) {
  return ::SetFileAttributesW(windows::Widen(path).c_str(), attributes) != 0;
}

// What a second open does while the first handle is held.
struct SecondOpen {
  const char* what;
  std::function<Status(FileSystem&, const std::string&)> succeeds;
};

// Open shares nothing, so while the first handle is held in either mode, every second operation
// must fail, and all but delete must fail as in use. The file is rewritten each round because the
// create round empties it and the delete round removes it. Once the first handle closes, the bytes
// are unchanged and the second operation succeeds.
TEST(WindowsFile, ATableHeldOpenRefusesEveryOtherOpenAndIsKept) {
  const SecondOpen seconds[] = {
      {"read",
       [](FileSystem& fs, const std::string& p) { return fs.Open(p, OpenMode::kRead).status(); }},
      {"read-write",
       [](FileSystem& fs, const std::string& p) {
         return fs.Open(p, OpenMode::kReadWrite).status();
       }},
      {"shared", [](FileSystem& fs, const std::string& p) { return fs.OpenShared(p).status(); }},
      {"create", [](FileSystem& fs, const std::string& p) { return fs.Create(p).status(); }},
      {"delete", [](FileSystem& fs, const std::string& p) { return fs.Delete(p); }},
  };
  TempDir dir;
  const std::string path = dir / "ORDERS.KVF";
  FileSystem& fs = RealFileSystem();
  for (OpenMode first : {OpenMode::kRead, OpenMode::kReadWrite}) {
    for (const SecondOpen& second : seconds) {
      SCOPED_TRACE(second.what);
      ASSERT_TRUE(WriteBytes(path, kBytes));
      auto held = fs.Open(path, first);
      ASSERT_TRUE(held);
      const Status refused = second.succeeds(fs, path);
      EXPECT_FALSE(refused.ok());
      if (std::string(second.what) != "delete") {
        // The passes report this as a table another program holds.
        EXPECT_EQ(refused.os_error(), EWOULDBLOCK);
        EXPECT_TRUE(refused.IsInUse());
      }
      held.reset();
      EXPECT_EQ(ReadBytes(path), kBytes);
      EXPECT_TRUE(second.succeeds(fs, path).ok()) << "refused once the first handle was closed";
    }
  }
}

// OpenShared lets others read and write, so a second shared open succeeds while the first is held.
// SetLength(3) and then Sync leave the bytes 1 2 3.
TEST(WindowsFile, TheTruncationHandleSharesWithItself) {
  TempDir dir;
  const std::string path = dir / "TORN.KVF";
  ASSERT_TRUE(WriteBytes(path, kBytes));
  auto cut = RealFileSystem().OpenShared(path);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(RealFileSystem().OpenShared(path));
  EXPECT_TRUE(cut->SetLength(3));
  EXPECT_TRUE(cut->Sync());
  cut.reset();
  EXPECT_EQ(ReadBytes(path), std::vector<uint8_t>(kBytes.begin(), kBytes.begin() + 3));
}

// Create empties the existing eight-byte file, so its end is at 0. A second Create while the log
// is held fails on sharing before it could empty the file, so "ab" survives.
TEST(WindowsFile, CreateEmptiesAFileButNeverOneAnotherHolds) {
  TempDir dir;
  const std::string path = dir / "corvex.log";
  ASSERT_TRUE(WriteBytes(path, kBytes));
  auto log = RealFileSystem().Create(path);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Seek(0, SeekFrom::kEnd), 0);
  EXPECT_EQ(log->Write("ab", 2), 2);
  EXPECT_FALSE(RealFileSystem().Create(path));
  log.reset();
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{'a', 'b'}));
}

struct CopyCase {
  const char* what;
  // Prepares the directory; returns what must stay held during the copy.
  std::function<std::unique_ptr<File>(const TempDir&)> prepare;
  const char* to;
  int error;  // the system error code; 0: the copy succeeds
};

// Each copy must report the raw Win32 code in os_error, with 0 meaning success, and must leave no
// ".~N" copy behind. Copy's own attribute check refuses the read-only and directory targets. The
// held source fails because Open shares nothing. The missing source, tried last, gives
// ERROR_FILE_NOT_FOUND.
TEST(WindowsFile, CopyGivesTheSystemErrorCodeAndKeepsTheTarget) {
  const CopyCase cases[] = {
      {"new target", [](const TempDir&) { return nullptr; }, "new.bak", 0},
      {"existing target is replaced",
       [](const TempDir& d) {
         WriteBytes(d / "old.bak", {9});
         return nullptr;
       },
       "old.bak", 0},
      {"read-only target: access denied",
       [](const TempDir& d) {
         WriteBytes(d / "ro.bak", {9});
         SetAttributes(d / "ro.bak", FILE_ATTRIBUTE_READONLY);
         return nullptr;
       },
       "ro.bak", ERROR_ACCESS_DENIED},
      {"directory target: access denied",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "dir.bak");
         return nullptr;
       },
       "dir.bak", ERROR_ACCESS_DENIED},
      {"missing directory", [](const TempDir&) { return nullptr; }, "no/such/x.bak",
       ERROR_PATH_NOT_FOUND},
      {"source held by another open",
       [](const TempDir& d) { return RealFileSystem().Open(d / "SRC.KVF", OpenMode::kRead); },
       "held.bak", ERROR_SHARING_VIOLATION},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(WriteBytes(dir / "SRC.KVF", kBytes));
    // Keeps the source open through the copy in the sharing case; every other case returns null.
    std::unique_ptr<File> held = c.prepare(dir);
    const std::string to = dir / c.to;
    const bool existed = std::filesystem::is_regular_file(to);
    const std::vector<uint8_t> before = existed ? ReadBytes(to) : std::vector<uint8_t>();
    const Status copied = RealFileSystem().Copy(dir / "SRC.KVF", to);
    EXPECT_EQ(copied.ok(), c.error == 0);
    EXPECT_EQ(copied.os_error(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(ReadBytes(to), kBytes);
    } else if (existed) {
      EXPECT_EQ(ReadBytes(to), before) << "a failed copy changed the target";
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
    }
    // Any name that contains ".~" is a temporary copy that was not removed.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.find(".~") != std::string::npos; }),
              0)
        << "a temporary copy was left behind";
    SetAttributes(to, FILE_ATTRIBUTE_NORMAL);
  }
  TempDir dir;
  EXPECT_EQ(RealFileSystem().Copy(dir / "MISSING.KVF", dir / "m.bak").os_error(),
            ERROR_FILE_NOT_FOUND);
}

// Hidden, system and hidden-system files are left out, notes.txt fails the extension test, and the
// directory folder.kvf is listed as not regular. The read-only archive file stays. The order
// ARCHIVE, b, Orders ignores letter case, and the mixed-case extension of b.KvF still counts.
TEST(WindowsFile, TheListLeavesOutHiddenAndSystemFilesAndDirectories) {
  TempDir dir;
  for (const char* name : {"Orders.kvf", "HIDDEN.KVF", "system.kvf", "both.kvf", "notes.txt",
                           "ARCHIVE.KVF", "b.KvF"}) {
    ASSERT_TRUE(WriteBytes(dir / name, kBytes));
  }
  std::filesystem::create_directory(dir / "folder.kvf");
  ASSERT_TRUE(SetAttributes(dir / "HIDDEN.KVF", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetAttributes(dir / "system.kvf", FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetAttributes(dir / "both.kvf", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetAttributes(dir / "ARCHIVE.KVF", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  // The attributes must have stuck, or the listing below proves nothing.
  ASSERT_NE(
      ::GetFileAttributesW(windows::Widen(dir / "system.kvf").c_str()) & FILE_ATTRIBUTE_SYSTEM, 0u);

  const TableFileList list = ReadTableFiles(dir.path());
  EXPECT_TRUE(list.readable);
  EXPECT_EQ(list.names, (std::vector<std::string>{"ARCHIVE.KVF", "b.KvF", "Orders.kvf"}));
  EXPECT_EQ(list.not_regular, std::vector<std::string>{"folder.kvf"});
  SetAttributes(dir / "ARCHIVE.KVF", FILE_ATTRIBUTE_NORMAL);

  // An absent directory is unreadable, with ENOENT as its error.
  const TableFileList missing = ReadTableFiles(dir / "missing");
  EXPECT_FALSE(missing.readable);
  EXPECT_EQ(missing.error, ENOENT);
}

// Every spelling opens the one file Orders.kvf, so a second Open under another spelling is refused
// by sharing. ResolvePath leaves the path unchanged. FindSameFile returns the stored name
// Orders.kvf for the table and an empty string for the memo file.
TEST(WindowsFile, NamesMatchInAnyLetterCase) {
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir / "Orders.kvf", kBytes));
  ASSERT_TRUE(WriteBytes(dir / "orders.kvb", {7}));
  FileSystem& fs = RealFileSystem();
  // The passes name a table by its upper-case entry and its memo file by
  // the entry with ".KVB".
  for (const char* name : {"ORDERS.KVF", "orders.KVF", "Orders.kvf"}) {
    SCOPED_TRACE(name);
    auto table = fs.Open(dir / name, OpenMode::kRead);
    ASSERT_TRUE(table);
    EXPECT_FALSE(fs.Open(dir / "ORDERS.KVF", OpenMode::kRead)) << "one file under two names";
  }
  EXPECT_TRUE(fs.Exists(dir / "ORDERS.KVB"));
  EXPECT_TRUE(fs.Open(dir / "ORDERS.KVB", OpenMode::kReadWrite));
  EXPECT_EQ(ResolvePath(dir / "ORDERS.KVF"), dir / "ORDERS.KVF");
  EXPECT_EQ(FindSameFile(dir / "orders.KVB", dir.path(), HasTableExtension), "");
  EXPECT_EQ(FindSameFile(dir / "ORDERS.KVF", dir.path(), HasTableExtension),
            dir.path() + "\\Orders.kvf");
}

// The UTF-8 name must reach the disk as the UTF-16 name that the wide literal spells, and the
// listing must give back the same UTF-8 bytes.
TEST(WindowsFile, NamesAreUtf8) {
  TempDir dir;
  const std::string name = "K\xC3\xA4se\xE2\x82\xAC.kvf";  // "Käse€.kvf"
  auto created = RealFileSystem().Create(dir / name);
  ASSERT_TRUE(created);
  created.reset();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) /
                                      std::filesystem::path(L"K\u00e4se\u20ac.kvf")));
  EXPECT_EQ(ReadTableFiles(dir.path()).names, std::vector<std::string>{name});
}

struct SeparatorCase {
  std::string path;
  std::string separator_after;  // PathSeparatorFor(path)
  std::string file_name;        // FileNameOf(path)
};

// A separator is needed after a path unless the path is empty or already ends in one, and a slash
// is read as a separator. So "tables/" needs none and has no file name, while "a\b/c" needs a
// backslash and names "c", the text after the last separator of either kind.
TEST(WindowsPaths, BackslashIsTheSeparatorAndSlashIsRead) {
  const SeparatorCase cases[] = {
      {"C:\\DATA", "\\", "DATA"},
      {"C:\\DATA\\", "", ""},
      {"C:/data/Orders.kvf", "\\", "Orders.kvf"},
      {"tables/", "", ""},
      {"ORDERS.KVF", "\\", "ORDERS.KVF"},
      {"", "", ""},
      {"a\\b/c", "\\", "c"},
  };
  for (const SeparatorCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathSeparatorFor(c.path), c.separator_after);
    EXPECT_EQ(FileNameOf(c.path), c.file_name);
  }
}

}  // namespace
}  // namespace corvex
