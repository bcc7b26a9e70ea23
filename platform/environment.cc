/*
 * Lists the table files of a directory (names ending ".kvf" in any letter case, hidden names
 * skipped) and splits them into regular files and others, both sorted with locale-free ASCII
 * folding. It also supplies POSIX path separators, the working directory, the local date and time,
 * and stat checks on paths.
 */
#include "platform/environment.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace corvex {
namespace {

int AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// strcasecmp with ASCII folding only, independent of the process locale.
int CompareFolded(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d =
        AsciiLower(static_cast<unsigned char>(a[i])) - AsciiLower(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  // Equal over the shorter length: the shorter sorts first, so "ab" against "abc" gives -1.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool HasTableExtension(const std::string& name) {
  if (name.size() < 4) return false;
  const char* ext = name.c_str() + name.size() - 4;
  return ext[0] == '.' && AsciiLower(ext[1]) == 'k' && AsciiLower(ext[2]) == 'v' &&
         AsciiLower(ext[3]) == 'f';
}

std::string FormatNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // A failed conversion gives "", as does a strftime result that does not fit the 128 bytes (n is
  // 0).
  if (::localtime_r(&now, &local) == nullptr) return "";
  char text[128];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

}  // namespace

TableFileList ReadTableFiles(const std::string& dir) {
  TableFileList list;
  std::string base = dir.empty() ? "." : dir;
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) {
    list.error = errno;
    return list;
  }
  std::string sep = PathSeparatorFor(base);
  for (;;) {
    // Cleared so that a null from readdir tells the end (errno still 0) from a failure.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      list.error = errno;
      break;
    }
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !HasTableExtension(name)) continue;
    struct stat st;
    // stat follows links, so a link to a regular file counts as regular; a dangling link or a
    // directory goes to not_regular.
    const bool regular = ::stat((base + sep + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    (regular ? list.names : list.not_regular).push_back(std::move(name));
  }
  ::closedir(d);
  // A failed readdir still keeps the names read before it, but ListTableFiles then returns none.
  list.readable = list.error == 0;
  SortTableNames(list.names);
  SortTableNames(list.not_regular);
  return list;
}

std::vector<std::string> ListTableFiles(const std::string& dir) {
  TableFileList list = ReadTableFiles(dir);
  if (!list.readable) return {};
  return std::move(list.names);
}

void SortTableNames(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int c = CompareFolded(a, b);
    // Names equal under folding fall back to byte order, so "A.kvf" sorts before "a.kvf" and the
    // order is total.
    return c != 0 ? c < 0 : a < b;
  });
}

std::string AsciiUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::string PathSeparatorFor(const std::string& dir) {
  return (!dir.empty() && dir.back() != '/') ? "/" : "";
}

std::string CurrentDirectory() {
  // getcwd with a null buffer and size 0 allocates the text, which std::free releases.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

std::string LocalDateText() { return FormatNow("%x"); }
std::string LocalTimeText() { return FormatNow("%X"); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathEntryExists(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a dangling link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace corvex
