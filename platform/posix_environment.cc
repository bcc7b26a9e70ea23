/*
 * POSIX helpers for the environment service: listing a directory through a caller's name filter,
 * the current directory, local date and time text, sorting a path into kinds of output target,
 * reading a small regular file up to a size cap, and finding a directory entry that is the same
 * file as a given path. Each call opens and closes its own directory handle or descriptor.
 * FdCloser makes sure ReadSmallRegularFile closes its descriptor on every return path. Failures
 * come back as an errno value, an empty string or a reason text.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/environment.h"

namespace corvex {
namespace {

// An empty string comes back if the local time cannot be had, and also when the text does not fit
// in 128 bytes, because strftime then returns 0.
std::string FormatNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return "";
  char text[128];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// Closes the descriptor when it goes out of scope; a negative one is left alone.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

const char kPathSeparator = '/';

std::string::size_type LastSeparator(const std::string& path) { return path.rfind('/'); }

DirectoryListing ReadDirectory(const std::string& dir, bool (*wanted)(const std::string& name)) {
  DirectoryListing list;
  // An empty dir means the current directory.
  std::string base = dir.empty() ? "." : dir;
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) {
    list.error = errno;
    return list;
  }
  std::string sep = PathSeparatorFor(base);
  for (;;) {
    // errno is cleared before each readdir so that a null return can tell the end of the listing
    // (errno 0) from an error; entries read before an error are kept.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      list.error = errno;
      break;
    }
    std::string name = e->d_name;
    // Names starting with '.' (including "." and "..") are skipped before the filter is asked.
    if (name.empty() || name[0] == '.' || !wanted(name)) continue;
    struct stat st;
    // stat follows links, so a link to a regular file counts as regular; a failed stat counts as
    // not regular.
    const bool regular = ::stat((base + sep + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    list.entries.push_back({std::move(name), regular});
  }
  ::closedir(d);
  list.readable = list.error == 0;
  return list;
}

std::string CurrentDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

std::string LocalDateText() { return FormatNow("%x"); }
std::string LocalTimeText() { return FormatNow("%X"); }

// lstat, so a dangling link still counts as existing.
bool PathEntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

OutputTarget ClassifyOutputTarget(const std::string& path) {
  struct stat st;
  // lstat does not follow links: a link is reported as kFileOrLink whatever it points to, and any
  // other kind falls through to kSocket.
  if (::lstat(path.c_str(), &st) != 0) return OutputTarget::kNothing;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return OutputTarget::kFileOrLink;
  if (S_ISCHR(st.st_mode)) return OutputTarget::kCharDevice;
  if (S_ISFIFO(st.st_mode)) return OutputTarget::kFifo;
  if (S_ISDIR(st.st_mode)) return OutputTarget::kDirectory;
  if (S_ISBLK(st.st_mode)) return OutputTarget::kBlockDevice;
  return OutputTarget::kSocket;
}

bool ReadSmallRegularFile(const std::string& path, uint64_t max_size, std::string* text,
                          std::string* why) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat check below then
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  // The cap is inclusive: with max_size 100, a 100-byte file passes and a 101-byte one fails.
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    *why = too_large;
    return false;
  }
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    text->append(chunk, static_cast<size_t>(got));
    // The file may grow while it is read.
    if (text->size() > max_size) {
      *why = too_large;
      return false;
    }
  }
}

// Matches by device and inode, following links, and returns the first matching entry as dir plus
// separator plus name. Unlike ReadDirectory, dot names reach the filter. An empty string means no
// match, or that the path or directory could not be read.
std::string FindSameFile(const std::string& path, const std::string& dir,
                         bool (*wanted)(const std::string& name)) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return "";
  const std::string base = dir.empty() ? "." : dir;
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return "";
  std::string found;
  const std::string sep = PathSeparatorFor(base);
  while (dirent* e = ::readdir(d)) {
    if (!wanted(e->d_name)) continue;
    const std::string candidate = base + sep + e->d_name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      found = candidate;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace corvex
