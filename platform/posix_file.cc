// POSIX implementation of the file service. "Without sharing" is an
// exclusive, non-blocking flock on every locked open.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/buffered_file.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/interrupt.h"

namespace corvex {
namespace {

uint64_t g_directory_reads = 0;

// A path cut before its last component: `dir` to list ("." for a bare name,
// trailing slashes dropped), `prefix` to put back before the chosen name.
struct PathParts {
  std::string dir;
  std::string prefix;
  std::string base;
};

std::string TrimDir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

bool SplitPath(const std::string& path, PathParts* parts) {
  const size_t slash = path.rfind('/');
  parts->dir = slash == std::string::npos ? "." : TrimDir(path.substr(0, slash == 0 ? 1 : slash));
  parts->prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  parts->base = slash == std::string::npos ? path : path.substr(slash + 1);
  return !parts->base.empty();
}

bool ReadNames(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  ++g_directory_reads;
  while (dirent* e = ::readdir(d)) names->emplace_back(e->d_name);
  ::closedir(d);
  return true;
}

std::string ResolveFresh(const PathParts& parts, const std::string& path) {
  std::vector<std::string> names;
  std::string chosen;
  if (!ReadNames(parts.dir, &names) || !ChooseFoldedMatch(parts.base, names, &chosen)) return path;
  return parts.prefix + chosen;
}

bool SameDirectoryState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class PosixFile final : public BufferedFile {
 public:
  PosixFile(int fd, std::string path, bool reads_only = false)
      : BufferedFile(std::move(path)), fd_(fd), reads_only_(reads_only) {}
  ~PosixFile() override { ::close(fd_); }

  std::unique_ptr<File> ReadingTwin() override {
    const int twin = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (twin < 0) return nullptr;
    return std::make_unique<PosixFile>(twin, name(), true);
  }

  bool Identify(FileIdentity* id) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    id->device = static_cast<uint64_t>(st.st_dev);
    id->inode = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  bool Ownership(FileOwnership* out) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    out->regular = S_ISREG(st.st_mode);
    out->owned_by_user = st.st_uid == ::geteuid();
    out->writable_by_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return true;
  }

  bool CountLinks(uint64_t* links) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *links = static_cast<uint64_t>(st.st_nlink);
    return true;
  }

 protected:
  Result<uint64_t> ReadAt(uint8_t* out, uint64_t n, uint64_t at) override {
    for (;;) {
      const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(at));
      if (got >= 0) return static_cast<uint64_t>(got);
      const int error = errno;
      if (error != EINTR) return Status::FromSystem(error, "read", name());
    }
  }

  Result<uint64_t> WriteAt(const uint8_t* in, uint64_t n, uint64_t at) override {
    if (reads_only_) return Status::FromSystem(EBADF, "write", name());
    for (;;) {
      const ssize_t put = ::pwrite(fd_, in, n, static_cast<off_t>(at));
      if (put >= 0) return static_cast<uint64_t>(put);
      const int error = errno;
      if (error != EINTR) return Status::FromSystem(error, "write", name());
    }
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::FromSystem(errno, "size", name());
    return static_cast<uint64_t>(st.st_size);
  }

  Status SyncData() override {
    if (::fdatasync(fd_) != 0) return Status::FromSystem(errno, "sync", name());
    return Status::Ok();
  }

#if defined(__linux__)
  // Queues the pages for writing and returns; a failure here shows again
  // at the sync, where it counts.
  void WriteBackAt(uint64_t at, uint64_t n) override {
    ::sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }
#endif

  Status Truncate(uint64_t length) override {
    if (reads_only_) return Status::FromSystem(EBADF, "set the length of", name());
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      return Status::FromSystem(errno, "set the length of", name());
    }
    return Status::Ok();
  }

 private:
  int fd_;
  const bool reads_only_;
};

// Opens `real` without blocking on FIFOs and accepts only regular files;
// a failure names `path`, as the caller asked for it.
Result<int> OpenRegular(const std::string& real, int flags, const std::string& path) {
  int fd = ::open(real.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::FromSystem(errno, "open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::FromSystem(EISDIR, "open", path);
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// 0 once the lock is ours, else the system's reason (EWOULDBLOCK: another
// holder has it).
int LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EINTR) return error;
  }
  return 0;
}

#if defined(__linux__)
bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Whether a process other than this one has the file (`device`, `inode`)
// open, as far as /proc lets this user see: the check where no lease can be
// had.
bool OpenElsewhere(dev_t device, ino_t inode) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (dirent* process = found ? nullptr : ::readdir(proc)) {
    if (!AllDigits(process->d_name) || self == process->d_name) continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (dirent* fd = found ? nullptr : ::readdir(dir)) {
      struct stat st;
      found = AllDigits(fd->d_name) && ::stat((fds + "/" + fd->d_name).c_str(), &st) == 0 &&
              st.st_dev == device && st.st_ino == inode;
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return found;
}

// The kernel tells a lease holder by SIGIO that another open has begun.
void CatchHoldBreaks() {
  static bool caught = false;
  if (caught) return;
  struct sigaction handler = {};
  handler.sa_handler = OnHoldBreak;
  handler.sa_flags = SA_RESTART;
  sigemptyset(&handler.sa_mask);
  caught = ::sigaction(SIGIO, &handler, nullptr) == 0;
}
#endif

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    const bool reads = mode == OpenMode::kRead || mode == OpenMode::kReadNoLink;
    if (const int held = HeldDescriptor(path); held >= 0) {
      return std::make_unique<PosixFile>(held, path, reads);
    }
    const int flags = mode == OpenMode::kRead              ? O_RDONLY
                      : mode == OpenMode::kReadNoLink      ? O_RDONLY | O_NOFOLLOW
                      : mode == OpenMode::kReadWriteNoLink ? O_RDWR | O_NOFOLLOW
                                                           : O_RDWR;
    const Result<int> fd = OpenRegular(Resolve(path), flags, path);
    if (!fd.ok()) return fd.status();
    if (const int error = LockExclusive(*fd); error != 0) {
      ::close(*fd);
      return Status::FromSystem(error, "open", path);
    }
    return std::make_unique<PosixFile>(*fd, path);
  }

  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override {
    if (const int held = HeldDescriptor(path); held >= 0) {
      return std::make_unique<PosixFile>(held, path);
    }
    const Result<int> fd = OpenRegular(Resolve(path), O_RDWR, path);
    if (!fd.ok()) return fd.status();
    return std::make_unique<PosixFile>(*fd, path);
  }

  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    return Make(path, 0666);
  }

  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override {
    return Make(path, 0600);
  }

  std::string Absolute(const std::string& path) override {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
  }

  Result<std::unique_ptr<File>> Make(const std::string& path, mode_t mode) {
    int fd =
        ::open(Resolve(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, mode);
    if (fd < 0) return Status::FromSystem(errno, "create", path);
    // Truncate only after the lock is ours, so a file someone holds is kept.
    // A private file is made so whatever the umask, and whatever a file
    // already at the path allowed. Something other than a file at the path
    // gives no number of its own.
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::Error(Status::Code::kExists, "create", path);
    } else if ((error = LockExclusive(fd)) != 0) {
    } else if ((mode == 0600 && ::fchmod(fd, mode) != 0) || ::ftruncate(fd, 0) != 0) {
      error = errno;
    }
    if (error != 0) {
      ::close(fd);
      return Status::FromSystem(error, "create", path);
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::make_unique<PosixFile>(fd, path);
  }

  bool Exists(const std::string& path) override {
    bool unlisted = false;
    const std::string real = Resolve(path, &unlisted);
    struct stat st;
    return !unlisted && ::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  LinkKind LinkKindOf(const std::string& path) override {
    struct stat st;
    if (::lstat(Resolve(path).c_str(), &st) != 0) return LinkKind::kNone;
    if (S_ISLNK(st.st_mode)) return LinkKind::kSymbolic;
    return S_ISREG(st.st_mode) && st.st_nlink > 1 ? LinkKind::kHard : LinkKind::kNone;
  }

  bool NotRegular(const std::string& path) override {
    bool unlisted = false;
    const std::string real = Resolve(path, &unlisted);
    struct stat st;
    if (unlisted || ::lstat(real.c_str(), &st) != 0) return false;
    return ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  }

  bool EntryExists(const std::string& path) override {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  Status Delete(const std::string& path) override {
    std::string real = Resolve(path);
    // Only a file or a link is ever removed: a device, pipe or socket that
    // bears the name belongs to the system or another program.
    struct stat st;
    if (::lstat(real.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return Status::FromSystem(EPERM, "delete", path);
    }
    const Result<int> fd = OpenRegular(real, O_RDONLY, path);
    if (fd.ok()) {
      if (const int error = LockExclusive(*fd); error != 0) {
        ::close(*fd);
        return Status::FromSystem(error, "delete", path);
      }
    }
    const int error = ::unlink(real.c_str()) == 0 ? 0 : errno;
    if (fd.ok()) ::close(*fd);
    return error == 0 ? Status::Ok() : Status::FromSystem(error, "delete", path);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // link() refuses an existing target, so nothing there is ever replaced;
    // the old name goes only once the new one stands.
    const std::string source = Resolve(from);
    if (::link(source.c_str(), to.c_str()) != 0) {
      return Status::FromSystem(errno, "rename", from + "' to '" + to);
    }
    if (::unlink(source.c_str()) != 0) {
      const int error = errno;
      ::unlink(to.c_str());
      return Status::FromSystem(error, "rename", from + "' to '" + to);
    }
    return Status::Ok();
  }

  Status Copy(const std::string& from, const std::string& to) override {
    int error = CopyFile(from, to);
    return error == 0 ? Status::Ok() : Status::FromSystem(error, "copy", from + "' to '" + to);
  }

  // 0 once `to` holds the copy, else the system's reason.
  int CopyFile(const std::string& from, const std::string& to) {
    // A backup must never destroy a file by accident nor leave half a copy
    // under the name asked for, even after a power cut: the copy is written
    // and synced under a temporary name beside it, and only then given the
    // name: by link() for a new target (which refuses one that appeared
    // meanwhile, and never writes through a link), by rename() over an
    // existing one (the user agreed to replace it). A held file is read
    // through its hold: an open of its own would break the lease.
    int in = HeldDescriptor(from);
    if (in >= 0 && ::lseek(in, 0, SEEK_SET) != 0) {
      const int error = errno;
      ::close(in);
      return error;
    }
    if (in < 0) {
      const Result<int> opened = OpenRegular(Resolve(from), O_RDONLY, from);
      if (!opened.ok()) return opened.status().os_error();
      in = *opened;
    }
    int error = 0;
    struct stat source;
    struct stat existing;
    const bool replace = ::lstat(to.c_str(), &existing) == 0;
    // Only a file or a link is ever replaced: never a directory, a device
    // or a pipe that happens to bear the name.
    if (replace && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
      error = S_ISDIR(existing.st_mode) ? EISDIR : EEXIST;
      ::close(in);
      return error;
    }
    std::string written = to + ".XXXXXX";
    const int out = ::mkostemp(written.data(), O_CLOEXEC);
    if (out < 0) {
      error = errno;
      ::close(in);
      return error;
    }
    error = CopyBytes(in, out);
    bool ok = error == 0;
    if (ok && ::fstat(in, &source) == 0) ::fchmod(out, source.st_mode & 07777);
    if (ok && ::fsync(out) != 0) {
      error = errno;
      ok = false;
    }
    if (::close(out) != 0 && ok) {
      error = errno;
      ok = false;
    }
    ::close(in);
    if (ok && replace && ::rename(written.c_str(), to.c_str()) != 0) {
      error = errno;
      ok = false;
    }
    if (ok && !replace && ::link(written.c_str(), to.c_str()) != 0) {
      // A file system without hard links: renamed, as over an existing one.
      const bool no_links = errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP;
      if (!no_links || ::rename(written.c_str(), to.c_str()) != 0) {
        error = errno;
        ok = false;
      }
    }
    // Gone after a rename, a second name after a link.
    ::unlink(written.c_str());
    return ok ? 0 : (error != 0 ? error : EIO);
  }

  HoldOutcome Hold(const std::string& path) override {
    HoldOutcome out;
#if defined(__linux__)
    const std::string real = Resolve(path);
    struct stat st;
    const int missing = ::lstat(real.c_str(), &st) == 0 ? 0 : errno;
    if (missing != 0 || !S_ISREG(st.st_mode)) {
      out.kind = HoldOutcome::kNotHeld;
      out.error = missing != 0 ? missing : EISDIR;
      return out;
    }
    for (const Held& held : held_) {
      if (held.device == st.st_dev && held.inode == st.st_ino) return out;
    }
    // Not waiting: an open that meets another program's lease fails at once.
    const int fd = ::open(real.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      out.error = errno;
      out.kind = out.error == EWOULDBLOCK ? HoldOutcome::kInUse : HoldOutcome::kNotHeld;
      return out;
    }
    int error = ::fstat(fd, &st) != 0 ? errno : 0;
    if (error == 0 && !S_ISREG(st.st_mode)) error = EISDIR;
    if (error == 0) error = LockExclusive(fd);
    if (error != 0) {
      out.kind = error == EWOULDBLOCK ? HoldOutcome::kInUse : HoldOutcome::kNotHeld;
      out.error = error;
      ::close(fd);
      return out;
    }
    CatchHoldBreaks();
    const int lease_error = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
    const bool lease = lease_error == 0;
    if (lease_error == EAGAIN || lease_error == EBUSY) {
      out.kind = HoldOutcome::kInUse;
    } else if (!lease) {
      // A network file system (EINVAL), or a file of another owner without
      // CAP_LEASE (EACCES).
      out.looked_locally = true;
      out.error = lease_error;
      if (OpenElsewhere(st.st_dev, st.st_ino)) out.kind = HoldOutcome::kInUse;
    }
    if (out.kind == HoldOutcome::kInUse) {
      ::close(fd);
      return out;
    }
    held_.push_back(Held{st.st_dev, st.st_ino, fd, lease});
#else
    (void)path;
#endif
    return out;
  }

  void ReleaseHolds() override {
#if defined(__linux__)
    for (const Held& held : held_) {
      if (held.lease) ::fcntl(held.fd, F_SETLEASE, F_UNLCK);
      ::close(held.fd);
    }
#endif
    held_.clear();
    ClearHoldBreak();
  }

  bool HoldBroken() override { return HoldBreakRequested(); }

  Status SyncDirectory(const std::string& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::FromSystem(errno, "sync the directory", dir.empty() ? "." : dir);
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // A file system that cannot sync a directory (EINVAL) keeps its names
    // as it keeps them: there is nothing more to ask of it.
    if (error == 0 || error == EINVAL) return Status::Ok();
    return Status::FromSystem(error, "sync the directory", dir.empty() ? "." : dir);
  }

  Status MakeDirectory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) != 0)
      return Status::FromSystem(errno, "make the directory", path);
    return Status::Ok();
  }

  void HoldListing(const std::string& dir) override {
    listing_ = Listing{};
    listing_.held = true;
    listing_.dir = TrimDir(dir);
  }

  void ReleaseListing() override { listing_ = Listing{}; }

 private:
  struct Listing {
    bool held = false;
    bool read = false;
    bool settled = false;  // read long enough after the last change to trust a miss
    std::string dir;
    struct stat state = {};
    // Names by their upper-case form, so a lookup costs no scan.
    std::unordered_map<std::string, std::vector<std::string>> by_upper;
  };

  // The name as found; `*unlisted` (where given) is set when the held
  // listing, current and settled, holds no such name: there is none to look
  // at (a table's missing memo file costs no more calls).
  std::string Resolve(const std::string& path, bool* unlisted = nullptr) {
    struct stat st;
    PathParts parts;
    if (path.empty() || !SplitPath(path, &parts)) return path;
    if (!listing_.held || parts.dir != listing_.dir) {
      return ::lstat(path.c_str(), &st) == 0 ? path : ResolveFresh(parts, path);
    }
    // The held listing answers first: the directory's state is asked for
    // once, where a look at the name as spelled and another at the name
    // found would ask for two more (a directory of many tables pays them
    // for every table, its memo file and the check that it is regular).
    if (::stat(parts.dir.c_str(), &st) != 0) return path;
    if (!listing_.read || !SameDirectoryState(st, listing_.state)) Refresh(st);
    // An unreadable listing knows no name.
    if (!listing_.read) return ::lstat(path.c_str(), &st) == 0 ? path : ResolveFresh(parts, path);
    std::string chosen;
    if (ListedAsSpelled(parts.base)) return path;
    if (!Lookup(parts.base, &chosen)) {
      // A name created within the time stamp's granularity after the
      // listing leaves the stamp as it was: a young listing is read again.
      if (!listing_.settled) Refresh(st);
      if (!Lookup(parts.base, &chosen)) {
        if (unlisted != nullptr) *unlisted = listing_.read && listing_.settled;
        return path;
      }
    }
    const std::string real = parts.prefix + chosen;
    // Removed since the listing within the same time stamp.
    if (::lstat(real.c_str(), &st) != 0) return ResolveFresh(parts, path);
    return real;
  }

  // Reads the listing; `dir_state` is taken before the names, so a change
  // while they are read shows at the next resolution.
  void Refresh(const struct stat& dir_state) {
    listing_.state = dir_state;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age_ns = (int64_t{now.tv_sec} - dir_state.st_mtim.tv_sec) * 1000000000 +
                           (now.tv_nsec - dir_state.st_mtim.tv_nsec);
    listing_.settled = age_ns >= kSettledNs;
    std::vector<std::string> names;
    listing_.read = ReadNames(listing_.dir, &names);
    listing_.by_upper.clear();
    for (std::string& name : names) listing_.by_upper[AsciiUpper(name)].push_back(std::move(name));
  }

  bool ListedAsSpelled(const std::string& base) const {
    const auto bucket = listing_.by_upper.find(AsciiUpper(base));
    return bucket != listing_.by_upper.end() &&
           std::find(bucket->second.begin(), bucket->second.end(), base) != bucket->second.end();
  }

  bool Lookup(const std::string& base, std::string* chosen) const {
    const auto bucket = listing_.by_upper.find(AsciiUpper(base));
    return bucket != listing_.by_upper.end() && ChooseFoldedMatch(base, bucket->second, chosen);
  }

  // Far beyond the file system's time stamp granularity.
  static constexpr int64_t kSettledNs = 100000000;

  Listing listing_;

  // A file held for a repair: its one descriptor, which every open of the
  // file here shares (as a duplicate: no new open breaks the lease).
  struct Held {
    dev_t device;
    ino_t inode;
    int fd;
    bool lease;
  };
  std::vector<Held> held_;

  // A duplicate of the held descriptor of the file at `path`, or -1.
  int HeldDescriptor(const std::string& path) {
    if (held_.empty()) return -1;
    struct stat st;
    if (::lstat(Resolve(path).c_str(), &st) != 0) return -1;
    for (const Held& held : held_) {
      if (held.device == st.st_dev && held.inode == st.st_ino) {
        return ::fcntl(held.fd, F_DUPFD_CLOEXEC, 0);
      }
    }
    return -1;
  }

  // 0 once every byte of `in` is in `out`, else the system's reason.
  static int CopyBytes(int in, int out) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kReadBufferSize]);
    if (buf == nullptr) return ENOMEM;
    for (;;) {
      const ssize_t got = ::read(in, buf.get(), kReadBufferSize);
      const int read_error = got < 0 ? errno : 0;
      if (read_error == EINTR) continue;
      if (read_error != 0) return read_error;
      if (got == 0) return 0;
      for (ssize_t put = 0; put < got;) {
        const ssize_t w = ::write(out, buf.get() + put, static_cast<size_t>(got - put));
        const int write_error = w < 0 ? errno : 0;
        if (write_error == EINTR) continue;
        if (w <= 0) return w < 0 ? write_error : ENOSPC;
        put += w;
      }
    }
  }
};

}  // namespace

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

Result<std::unique_ptr<File>> CreateTemporaryFile() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string name = (tmpdir != nullptr && tmpdir[0] != '\0') ? tmpdir : "/tmp";
  name += "/corvex-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Status::FromSystem(errno, "create", name);
  // Nameless from the start: nothing is left behind, however the run ends.
  ::unlink(name.c_str());
  return std::make_unique<PosixFile>(fd, name);
}

std::string ResolvePath(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) == 0) return path;
  PathParts parts;
  return SplitPath(path, &parts) ? ResolveFresh(parts, path) : path;
}

uint64_t DirectoryReadsForResolving() { return g_directory_reads; }

}  // namespace corvex
