// The undo journal: a file system that journals the old bytes of every
// change a fix makes to its tables and memo files before the change is
// made, and the undo that puts those bytes back.
//
// Write-ahead: no change reaches a file before its journal record (the old
// bytes, and a CRC of the new ones) is synced. Writes are held in a bounded
// batch so that one sync of the journal covers many of them; anything that
// reads or sizes a file sees the held writes: a read gets their bytes laid
// over the file's, anything else applies them first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system_wrapper.h"
#include "safety/undo_journal_format.h"

namespace corvex {

class JournalHandle;

// Journals the handles of Open(path, kReadWrite) and OpenShared(path); every
// other call goes straight to `base` (the log, backup copies and read-only
// opens are never journalled). Handles must be gone before the file system.
class JournalFileSystem final : public FileSystemWrapper {
 public:
  JournalFileSystem(FileSystem& base, std::string journal_path);
  ~JournalFileSystem() override;
  JournalFileSystem(const JournalFileSystem&) = delete;
  JournalFileSystem& operator=(const JournalFileSystem&) = delete;

  // Creates the journal; a file already at its path is refused, never
  // replaced. Until Start succeeds, journalled opens fail.
  bool Start(std::string* error);
  // Applies the held writes, syncs every open journalled file and the
  // journal, and closes the journal with its end record, synced: an undo
  // then tells a fix that changed nothing from a journal that lost its
  // records. No change is taken after it. False (with the reason) when any
  // journal write or sync failed since Start (changes after that failure
  // were refused), or a write to a file failed and no table took it as its
  // reason.
  bool Finish(std::string* error);

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override;
  // The calls that may change a file apply the held writes first.
  Result<std::unique_ptr<File>> Create(const std::string& path) override;
  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override;
  Status Delete(const std::string& path) override;
  Status Copy(const std::string& from, const std::string& to) override;
  // A rename is not journalled, so an undo could not take it back: refused,
  // with ENOSYS.
  Status Rename(const std::string& from, const std::string& to) override;
  std::string WriteRefusal() override;
  void ForgetWriteFailure() override;

  // A batch is applied once it holds this many bytes or writes.
  static constexpr uint64_t kHeldBytes = uint64_t{16} << 20;
  static constexpr size_t kHeldWrites = 4096;

 private:
  friend class JournalHandle;
  struct Tracked;
  struct Held;

  Result<std::unique_ptr<File>> Journalled(Result<std::unique_ptr<File>> file,
                                           const std::string& path);
  Result<uint64_t> Write(JournalHandle& handle, const void* data, uint64_t size);
  Status SetLength(JournalHandle& handle, uint64_t length);
  // What a call on `path` refused since a failure gives: the failure's
  // number, where it had one.
  Status Refusal(const char* operation, const std::string& path) const;
  // Whether bytes [from, to) of `file` are not yet what a read would show.
  bool Stale(const Tracked& file, uint64_t from, uint64_t to) const;
  // Whether a held write of `file` lies over any of bytes [from, to).
  bool Overlaps(const Tracked& file, uint64_t from, uint64_t to) const;
  // Copies the held writes' bytes over [from, from + size) read into `out`.
  void LayHeld(const Tracked& file, uint64_t from, uint8_t* out, uint64_t size) const;
  // Appends the held batch's records to the journal, syncs it, then applies
  // the held writes.
  bool Flush();
  Status AppendToJournal(const uint8_t* data, size_t size);
  Status AppendAndSync(const uint8_t* data, size_t size);
  // A failure when the file cannot be read for its whole-file CRC.
  Status AppendFileRecord(Tracked& file, File& base, std::vector<uint8_t>* out);
  // Appends the file record of `file` to the journal and syncs it; a
  // failure when it cannot be read or the journal written (then failed).
  Status Name(Tracked& file, File& base);
  // Refuses every later change; `cause` is the failure that made it so.
  // `file` names the file whose write failed, empty when the journal
  // itself failed.
  void Fail(const std::string& why, const Status& cause, const std::string& file = {});
  void Closing(JournalHandle& handle);
  // A copy of the bytes `handle`'s buffer holds at its position, made where
  // its write would be held, for the writer to change in place: the write
  // from there costs no second copy. Null where the batch has no room.
  uint8_t* Lend(JournalHandle& handle);
  // Forgets the copy lent, if its write has not come.
  void TakeBack();

  const std::string journal_path_;
  std::unique_ptr<File> journal_;
  std::vector<std::unique_ptr<Tracked>> files_;
  std::vector<JournalHandle*> handles_;
  uint32_t named_ = 0;            // files named in the journal
  std::vector<uint8_t> pending_;  // records of the held batch, not yet in the journal
  std::vector<Held> held_;
  std::vector<uint8_t> held_bytes_;
  struct Lent {
    JournalHandle* handle = nullptr;  // none lent
    uint64_t pos = 0;                 // the file offset of its first byte
    size_t at = 0;                    // in held_bytes_, at their end
    uint64_t size = 0;
  };
  Lent lent_;
  std::vector<uint8_t> scratch_;    // a write's bytes that lay in held_bytes_ elsewhere
  std::vector<uint8_t> old_bytes_;  // a write's range as it was, while it is journalled
  std::vector<uint8_t> runs_;       // its changed runs
  std::string failure_;             // set once a journal write or sync failed
  int failure_errno_ = 0;           // the system's number of that failure, 0: none
  std::string failed_file_;         // the file whose held write failed; empty: the journal
  bool failure_told_ = false;       // WriteRefusal gave that failure to a table
  std::string untold_;              // a failed write no table took as its reason
  std::string path_refusal_;        // why the last journalled open was refused for its path
  bool finished_ = false;           // the end record is written
};

enum class UndoStatus {
  kRestored,     // every file is as it was before the fix
  kRefused,      // nothing was changed: the reason is in the message
  kFailed,       // a read or write failed part way; the message says where
  kNotAJournal,  // no such file, or not an undo journal
};

struct UndoneFile {
  std::string path;
  bool changed = false;  // false: it already held the bytes it had before the fix
};

// Restores every file the journal names, byte for byte, to what it held
// before the fix. The whole journal is checked against the files first:
// each file as the undo would leave it must have the length and CRC the
// journal took of it before the fix; anything else (a change made since,
// another file at the path, a journal damaged or cut short before its last
// record) refuses the undo with nothing changed. A torn last record is a
// change that was never made and is ignored. An undo stopped part way is
// finished by the next. Only the user's own journal, not writable by
// others, is used, and only table and memo files it names are touched,
// never through a link. `files` gets a line per file; `note` is set when
// the journal is of the earlier version, which has no whole-file check.
UndoStatus UndoJournal(FileSystem& fs, const std::string& journal_path, std::string* message,
                       std::vector<UndoneFile>* files = nullptr, std::string* note = nullptr);

}  // namespace corvex
