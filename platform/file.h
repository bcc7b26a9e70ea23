// The file service the passes use. Everything that touches a table, memo or
// log file goes through File and FileSystem, so tests can put a
// fault-injecting implementation in place of the real one.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace corvex {

enum class SeekFrom { kBegin, kCurrent, kEnd };
// kReadWriteNoLink: reading and writing, refusing a symbolic link at the
// path (the log is never reached through a link); kReadNoLink the same for
// reading (the undo journal).
enum class OpenMode { kRead, kReadWrite, kReadWriteNoLink, kReadNoLink };

// What undo asks of a journal before it trusts it.
struct FileOwnership {
  bool regular = false;
  bool owned_by_user = false;       // the user the program runs as
  bool writable_by_others = false;  // by its group or anyone
};

// Bytes of a file that its handle already holds in memory, starting at the
// handle's position: a reader may use them in place, without a copy and
// without a call per record.
// Which file a handle has open, whatever name reached it: the undo journal
// tells by it that a file at a journalled path is still the one changed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct BufferedBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

class File {
 public:
  virtual ~File() = default;

  // Reads up to `n` bytes at the current position. Gives the number read
  // (short at end of file) or why nothing could be.
  virtual Result<uint64_t> Read(void* buf, uint64_t n) = 0;

  // Writes `n` bytes at the current position straight to the file (never
  // buffered). Gives the number written, short only where the file took
  // fewer without a cause; a failure that stopped the write, even part way,
  // is given as the failure (bytes before it may be in the file).
  virtual Result<uint64_t> Write(const void* buf, uint64_t n) = 0;

  // Moves the position. Gives the new position (for kEnd with offset 0:
  // the file size), or a failure when the target would be negative or the
  // size cannot be had.
  virtual Result<uint64_t> Seek(int64_t offset, SeekFrom from) = 0;

  // The bytes from the current position on that the read buffer holds,
  // filling the buffer at the position first when it holds none of them.
  // The position does not move: a reader that takes bytes moves it past
  // them with Seek. The bytes stay valid until the next call on the handle.
  // Empty at the end of the file, after a failed read, and where the handle
  // keeps no buffer (or a test file system must see every read): the
  // reader then reads as it would without a view.
  virtual BufferedBytes Buffered() { return {}; }

  // The bytes Buffered() gives at the position (or a copy of them that a
  // layer lends), to be changed in place by a writer that then writes them
  // back from there: a Write from the buffer itself copies nothing. Null where the handle holds
  // none of them or lends no buffer (a layer that must see the bytes a write replaces, or every
  // write as it comes); the view Buffered() gave stays valid. A writer that
  // changes any of them writes them back with its next calls, a Seek to
  // where they go and the Write: until then the buffer holds bytes the file
  // does not, and a failed Seek or Write makes the handle forget them.
  virtual uint8_t* BufferedForChange() { return nullptr; }

  // A second handle on this open file for a reader on another thread: a
  // position and read buffer of its own, no writes, nothing mutable shared
  // with this handle, valid while this handle is open and neither writes.
  // nullptr where the file cannot offer one; a layer that sees a file's
  // reads offers none unless it sees the second handle's too.
  virtual std::unique_ptr<File> ReadingTwin() { return nullptr; }

  // Flushes the file's data to stable storage.
  virtual Status Sync() = 0;

  // Starts writing what the handle has written to storage without waiting
  // for it, so that a long run of writes and its Sync overlap and the Sync
  // has less left to wait for. Only a hint: it changes no byte and
  // promises nothing; where the system has no such call it does nothing.
  virtual void StartWriteBack() {}

  // Sets the file's length; only the truncation open of the fix pass uses it.
  virtual Status SetLength(uint64_t length) = 0;

  // Fills `id` with the open file's identity; false where the file system
  // has none to give.
  virtual bool Identify(FileIdentity* id) {
    (void)id;
    return false;
  }

  // Fills `out` for the open file; false where the file system keeps no
  // owners or permissions.
  virtual bool Ownership(FileOwnership* out) {
    (void)out;
    return false;
  }

  // How many names (hard links) the open file has; false where the file
  // system does not say.
  virtual bool CountLinks(uint64_t* links) {
    (void)links;
    return false;
  }
};

// Seeks to `position` from the start; ok only when the file is now there.
// A position beyond what a file offset can hold fails.
inline Status SeekTo(File& file, uint64_t position) {
  if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Status::Error(Status::Code::kInvalidArgument, "seek beyond the largest offset", "");
  }
  const Result<uint64_t> at = file.Seek(static_cast<int64_t>(position), SeekFrom::kBegin);
  if (!at.ok()) return at.status();
  if (*at != position) return Status::Error(Status::Code::kIoError, "seek", "");
  return Status::Ok();
}

// Reads exactly `size` bytes at `position` into `out`; a failed read, or
// one that meets the end of the file first, fails.
inline Status ReadFullyAt(File& file, uint64_t position, uint8_t* out, uint64_t size) {
  if (Status at = SeekTo(file, position); !at.ok()) return at;
  while (size > 0) {
    const Result<uint64_t> got = file.Read(out, size);
    if (!got.ok()) return got.status();
    if (*got == 0)
      return Status::Error(Status::Code::kIoError, "read past the end of the file", "");
    out += *got;
    size -= *got;
  }
  return Status::Ok();
}

// Whether `path` is absolute on this platform (POSIX: it begins with "/";
// Windows: a drive letter and a separator, or two separators).
bool IsAbsolutePath(const std::string& path);

enum class LinkKind { kNone, kSymbolic, kHard };

// What keeping a file to this program for a repair found.
struct HoldOutcome {
  enum Kind {
    kHeld,     // held, or nothing to hold it with: go on
    kInUse,    // another program has the file open
    kNotHeld,  // it could not be opened to hold it (`error`); the repair's own open will say why
  };
  Kind kind = kHeld;
  // Held without a lease (a network file system, a file of another owner
  // without CAP_LEASE): only this host's processes that the program may
  // see were looked at for the file open, and `error` says why.
  bool looked_locally = false;
  int error = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file without sharing (POSIX: an exclusive,
  // non-blocking advisory lock; Windows: share mode 0), and a file that
  // another holder has is refused (kInUse, the system's EWOULDBLOCK).
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) = 0;

  // Opens an existing file for reading and writing, sharing both (no lock).
  virtual Result<std::unique_ptr<File>> OpenShared(const std::string& path) = 0;

  // Creates or truncates `path` for reading and writing, without sharing.
  // A file locked by another holder is neither truncated nor replaced, and a
  // symbolic link at the path is refused rather than followed.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path) = 0;

  virtual bool Exists(const std::string& path) = 0;

  // kSymbolic when the name `path` is a symbolic link, kHard when it names
  // a regular file with more than one hard link: writing through it would
  // change a file that is not (only) this one. kNone when nothing is at
  // `path`.
  virtual LinkKind LinkKindOf(const std::string& path) = 0;

  // Why a layer above the disk refuses opens for writing and changes now,
  // as a phrase a reason can carry ("the undo file could not be written:
  // ..."; a held write to a table that failed; a path an undo could not
  // take); empty while nothing is refused so.
  virtual std::string WriteRefusal() { return {}; }

  // Keeps `path` to this program until ReleaseHolds, so that a file another
  // program uses is never changed. Linux: a write lease on one descriptor
  // that every later open and copy of the file here shares (an open of its
  // own would break the lease), taken only when no other descriptor is open
  // on it; a program that opens the file meanwhile waits until the hold is
  // released (at most /proc/sys/fs/lease-break-time) and makes HoldBroken()
  // true. Where no lease can be had, the open files of this host's other
  // processes are looked at instead. Elsewhere nothing is held: Windows
  // opens without sharing, which refuses a file in use.
  virtual HoldOutcome Hold(const std::string& path) {
    (void)path;
    return {};
  }
  virtual void ReleaseHolds() {}
  // True once another program opened a held file.
  virtual bool HoldBroken() { return false; }

  // A layer that held writes and could not make one refuses every change
  // after it, as a crash would stop them; that ends the table it belonged
  // to, and the next table starts afresh from here. A refusal for the undo
  // file itself stays.
  virtual void ForgetWriteFailure() {}

  // True when something other than a regular file stands at `path`: a
  // directory, device, FIFO or socket, or a link to none of these or to
  // nothing. Exists is false for such a path.
  virtual bool NotRegular(const std::string& path) {
    (void)path;
    return false;
  }

  // True when anything stands at `path` spelled exactly so: a file,
  // directory, device, FIFO, socket or link (a dangling one included). No
  // other letter case is tried, so no directory is read for it.
  virtual bool EntryExists(const std::string& path) {
    return Exists(path) || NotRegular(path) || LinkKindOf(path) != LinkKind::kNone;
  }

  // Deletes the file or link `path`; a file that another holder has locked
  // is kept, and so is anything that is neither file nor link.
  virtual Status Delete(const std::string& path) = 0;

  // Gives the file `from` the name `to`, which must not exist: an existing
  // `to` is never replaced (kExists). A file system that cannot rename says
  // kNotSupported.
  virtual Status Rename(const std::string& from, const std::string& to) {
    return Status::FromSystem(ENOSYS, "rename", from + "' to '" + to);
  }

  // Copies `from` to `to` and flushes the copy to disk. A new `to` is
  // created exclusively, never through a link; an existing `to` (a link
  // included) is replaced whole only once the copy is complete. On failure
  // nothing is left at `to` that was not there before; the status's number
  // is the system's code (an errno on POSIX, GetLastError() on Windows,
  // where 5 is access denied), as the user is shown it.
  virtual Status Copy(const std::string& from, const std::string& to) = 0;

  // While held, names in `dir` are resolved from one listing of it instead of
  // a fresh read per path; a listing the directory has since outgrown (a
  // file created or removed meanwhile) is read again.
  virtual void HoldListing(const std::string& dir) { (void)dir; }
  virtual void ReleaseListing() {}

  // Creates `path` as Create does, readable and writable by its owner only
  // whatever the umask, where the file system has permissions.
  virtual Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) {
    return Create(path);
  }

  // `path` made absolute where the file system has a working directory, so
  // that a journal names its files for an undo run from anywhere.
  virtual std::string Absolute(const std::string& path) { return path; }

  // Makes the names created, renamed or removed in `dir` (empty: the working
  // directory) durable: a file's own Sync keeps its bytes, not its name, so
  // a new file that something relies on needs this too before a power cut
  // could leave what relies on it without it. True where the file system
  // keeps no names apart from its files (memory; Windows, which cannot
  // flush a directory: there a file's flush and a rename's write-through
  // are all it offers).
  virtual Status SyncDirectory(const std::string& dir) {
    (void)dir;
    return Status::Ok();
  }

  // Creates the directory `path` (its parent must exist): kExists when
  // something is already there; a file system without directories says
  // kNotSupported.
  virtual Status MakeDirectory(const std::string& path) {
    return Status::FromSystem(ENOSYS, "make the directory", path);
  }

  // Whether `path` names one file wherever the program runs.
  virtual bool IsAbsolute(const std::string& path) { return IsAbsolutePath(path); }
};

// The directory that holds `path`'s last component, as SyncDirectory takes
// it: "" for a bare name, the root for a name in the root.
std::string DirectoryOf(const std::string& path);

// Holds a directory listing for a scope, such as one pass.
class ListingHold {
 public:
  ListingHold(FileSystem& fs, const std::string& dir) : fs_(fs) { fs_.HoldListing(dir); }
  ~ListingHold() { fs_.ReleaseListing(); }
  ListingHold(const ListingHold&) = delete;
  ListingHold& operator=(const ListingHold&) = delete;

 private:
  FileSystem& fs_;
};

// Which of `names` the file name `base` resolves to when it does not exist as
// spelled: among the names equal to it in any ASCII letter case, the one whose
// stem (the name without its extension) is spelled exactly as in `base`, else
// the first in byte order. Returns false when none matches.
bool ChooseFoldedMatch(const std::string& base, const std::vector<std::string>& names,
                       std::string* chosen);

// A new file for a file system's own use, in the system's temporary
// directory (TMPDIR on POSIX), never in a directory of tables: no other
// program finds it by name, and it is gone once the handle closes or the
// program ends.
Result<std::unique_ptr<File>> CreateTemporaryFile();

// The real file system. Paths whose last component does not exist as spelled
// are resolved case-insensitively in their directory.
FileSystem& RealFileSystem();

// `path` with its last component resolved case-insensitively when it does
// not exist as spelled (as ChooseFoldedMatch picks, from a fresh read of the
// directory); `path` unchanged when nothing matches.
std::string ResolvePath(const std::string& path);

// How many times the real file system has read a directory to resolve a name.
uint64_t DirectoryReadsForResolving();

}  // namespace corvex
