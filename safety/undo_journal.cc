// The journal's writer. A journalled write is copied and held; its record
// (the bytes it changes as they were, and CRCs of the range before and
// after) goes into the pending batch.
// When the batch is full, or something needs the files as they truly are,
// the batch's records are appended to the journal, the journal is synced,
// and only then are the held writes made, in the order they came. Held
// writes never overlap each other, so the old bytes a record carries are
// the file's real bytes (or, past its end on disk, the zeros a held write
// further on leaves) at any time before its write.

#include "safety/undo_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/environment.h"
#include "safety/undo_journal_format.h"

namespace corvex {

using journal::Frame;
using journal::RecordType;

namespace {

// Reads `size` bytes at `at` in one call; one that comes up short fails.
Status ReadOnce(File& file, uint64_t at, uint8_t* out, uint64_t size, const std::string& path) {
  if (Status there = SeekTo(file, at); !there.ok()) return there;
  const Result<uint64_t> got = file.Read(out, size);
  if (got == size) return Status::Ok();
  return got.ok() ? Status::Error(Status::Code::kIoError, "read", path) : got.status();
}

}  // namespace

// A file some journalled handle has open, by identity, so that two handles
// (the table's and the truncation's) share one account of it.
struct JournalFileSystem::Tracked {
  uint32_t number = 0;  // given when it is named, in the order of the journal
  std::string path;
  FileIdentity id;
  uint64_t length = 0;       // with the held writes made
  uint64_t disk_length = 0;  // as on disk, held writes not counted
  bool named = false;        // its file record is in the journal or the batch
  struct HeldRange {
    uint64_t end;
    size_t at;  // its bytes in held_bytes_
  };
  std::map<uint64_t, HeldRange> held;  // by start
  bool held_past_end = false;
};

struct JournalFileSystem::Held {
  JournalHandle* handle;
  uint64_t offset;
  uint64_t size;
  size_t at;  // in held_bytes_
};

class JournalHandle final : public FileWrapper {
 public:
  JournalHandle(JournalFileSystem& fs, std::unique_ptr<File> base, JournalFileSystem::Tracked& file)
      : FileWrapper(std::move(base)), fs_(fs), file_(file) {}
  ~JournalHandle() override { fs_.Closing(*this); }
  JournalHandle(const JournalHandle&) = delete;
  JournalHandle& operator=(const JournalHandle&) = delete;

  Result<uint64_t> Read(void* buf, uint64_t n) override {
    fs_.TakeBack();
    // The bytes of held writes are laid over what the file gives: a scan
    // that reads a record it has just repaired costs no sync.
    const uint64_t end = pos_ + std::min(n, UINT64_MAX - pos_);
    if (file_.held_past_end && end > file_.disk_length && !fs_.Flush()) {
      return fs_.Refusal("read", file_.path);
    }
    Result<uint64_t> got = target().Read(buf, n);
    if (got.ok() && *got > 0) {
      fs_.LayHeld(file_, pos_, static_cast<uint8_t*>(buf), *got);
      pos_ += *got;
    }
    return got;
  }

  Result<uint64_t> Write(const void* buf, uint64_t n) override { return fs_.Write(*this, buf, n); }

  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
    if (from == SeekFrom::kEnd && file_.held_past_end && !fs_.Flush()) {
      return fs_.Refusal("seek", file_.path);
    }
    Result<uint64_t> at = target().Seek(offset, from);
    if (at.ok()) pos_ = *at;
    return at;
  }

  BufferedBytes Buffered() override {
    fs_.TakeBack();
    BufferedBytes view = target().Buffered();
    // An empty view may be the end of a file that held writes extend.
    const uint64_t end = pos_ + (view.size == 0 ? 1 : view.size);
    if (!fs_.Stale(file_, pos_, end)) return view;
    if (!fs_.Flush()) return {};
    return target().Buffered();
  }

  // A repair changes a batch of records in place and writes it back: the
  // copy it changes is the one the write would be held in.
  uint8_t* BufferedForChange() override { return fs_.Lend(*this); }

  Status Sync() override {
    const bool flushed = fs_.Flush();
    Status synced = target().Sync();
    if (!synced.ok()) return synced;
    return flushed ? Status::Ok() : fs_.Refusal("sync", file_.path);
  }

  Status SetLength(uint64_t length) override {
    fs_.TakeBack();
    return fs_.SetLength(*this, length);
  }

 private:
  friend class JournalFileSystem;

  JournalFileSystem& fs_;
  JournalFileSystem::Tracked& file_;
  uint64_t pos_ = 0;  // the base handle's position, but while a flush writes
};

JournalFileSystem::JournalFileSystem(FileSystem& base, std::string journal_path)
    : FileSystemWrapper(base), journal_path_(std::move(journal_path)) {}

JournalFileSystem::~JournalFileSystem() { Flush(); }

bool JournalFileSystem::Start(std::string* error) {
  if (journal_ || target().Exists(journal_path_)) {
    *error = "'" + journal_path_ + "' already exists; an undo file is never replaced";
    return false;
  }
  journal_ = target().CreatePrivate(journal_path_);
  if (!journal_) {
    *error = "cannot create the undo file '" + journal_path_ + "'";
    return false;
  }
  uint8_t header[journal::kHeaderSize];
  journal::PutHeader(header);
  if (Status written = AppendAndSync(header, sizeof header); !written.ok()) {
    Fail("cannot write the undo file '" + journal_path_ + "'", written);
    *error = failure_;
    return false;
  }
  // The journal's name must outlast a power cut that the changes it covers
  // outlast, or there is nothing to undo them with.
  if (Status synced = target().SyncDirectory(DirectoryOf(journal_path_)); !synced.ok()) {
    Fail("cannot sync the directory of the undo file '" + journal_path_ + "'", synced);
    *error = failure_;
    return false;
  }
  return true;
}

bool JournalFileSystem::Finish(std::string* error) {
  if (finished_) return true;
  // A failed write to a file leaves the journal whole: it gets its end
  // record all the same, and one that no table took as its reason is said
  // here.
  ForgetWriteFailure();
  bool files = Flush();
  for (JournalHandle* handle : handles_) files = handle->target().Sync().ok() && files;
  // The end record says the journal holds every change the fix made, so it
  // goes in only after the files' last writes, and never after a failure
  // of the journal, which may have lost records.
  bool whole = journal_ && (failure_.empty() || !failed_file_.empty());
  if (whole) {
    uint8_t end[journal::kFrameHead + journal::kEndFixed + journal::kFrameTail];
    Frame frame(RecordType::kEnd, named_, journal::kEndFixed, 0);
    const std::vector<uint8_t>& head = frame.Head();
    std::memcpy(end, head.data(), head.size());
    frame.Tail(end + head.size());
    if (Status written = AppendAndSync(end, sizeof end); !written.ok()) {
      Fail("cannot write the undo file '" + journal_path_ + "'", written);
      whole = false;
    }
  }
  finished_ = whole;
  if (!whole) {
    if (failure_.empty()) Fail("cannot write the undo file '" + journal_path_ + "'", Status());
    *error = failure_;
    return false;
  }
  ForgetWriteFailure();
  if (!untold_.empty()) {
    *error = untold_;
    return false;
  }
  if (!files) {
    *error = "cannot sync a file the fix changed";
    return false;
  }
  return true;
}

std::string JournalFileSystem::WriteRefusal() {
  if (failure_.empty()) return path_refusal_;
  const std::string why = failure_errno_ != 0 ? std::strerror(failure_errno_) : failure_;
  if (failed_file_.empty()) return "the undo file could not be written: " + why;
  failure_told_ = true;
  return FileNameOf(failed_file_) + " could not be written: " + why;
}

void JournalFileSystem::ForgetWriteFailure() {
  // A failed write to a file leaves the files as a crash would, with the
  // journal whole; a failure of the journal leaves nothing to go on with.
  path_refusal_.clear();
  if (failed_file_.empty()) return;
  if (!failure_told_ && untold_.empty()) untold_ = WriteRefusal();
  failure_.clear();
  failure_errno_ = 0;
  failed_file_.clear();
  failure_told_ = false;
}

void JournalFileSystem::Fail(const std::string& why, const Status& cause, const std::string& file) {
  if (failure_.empty()) {
    failure_ = why;
    failure_errno_ = cause.os_error();
    failed_file_ = file;
    failure_told_ = false;
  } else if (file.empty()) {
    // The journal failing outweighs a failed write to a file.
    failure_ = why;
    failure_errno_ = cause.os_error();
    failed_file_.clear();
  }
  held_.clear();
  held_bytes_.clear();
  lent_ = {};
  pending_.clear();
  for (auto& journalled : files_) {
    journalled->held.clear();
    journalled->held_past_end = false;
  }
}

Result<std::unique_ptr<File>> JournalFileSystem::Open(const std::string& path, OpenMode mode) {
  Flush();
  if (mode != OpenMode::kReadWrite) return target().Open(path, mode);
  return Journalled(target().Open(path, mode), path);
}

Result<std::unique_ptr<File>> JournalFileSystem::OpenShared(const std::string& path) {
  Flush();
  return Journalled(target().OpenShared(path), path);
}

Result<std::unique_ptr<File>> JournalFileSystem::Create(const std::string& path) {
  Flush();
  return target().Create(path);
}

Result<std::unique_ptr<File>> JournalFileSystem::CreatePrivate(const std::string& path) {
  Flush();
  return target().CreatePrivate(path);
}

Status JournalFileSystem::Delete(const std::string& path) {
  Flush();
  return target().Delete(path);
}

Status JournalFileSystem::Rename(const std::string& from, const std::string& to) {
  return Status::FromSystem(ENOSYS, "rename", from + "' to '" + to);
}

Status JournalFileSystem::Copy(const std::string& from, const std::string& to) {
  Flush();
  return target().Copy(from, to);
}

Status JournalFileSystem::Refusal(const char* operation, const std::string& path) const {
  return Status::Error(Status::Code::kIoError, operation, path, failure_errno_);
}

Result<std::unique_ptr<File>> JournalFileSystem::Journalled(Result<std::unique_ptr<File>> file,
                                                            const std::string& path) {
  // A change that could not be journalled must not be made: without the
  // journal, or without an identity to name the file by, the open fails.
  path_refusal_.clear();
  FileIdentity id;
  if (!file) return file;
  if (!journal_ || finished_ || !failure_.empty() || !file->Identify(&id)) {
    return Status::Error(Status::Code::kIoError, "open", path);
  }
  Tracked* tracked = nullptr;
  for (auto& known : files_) {
    if (known->id == id) tracked = known.get();
  }
  if (tracked == nullptr) {
    // Nor a change to a file whose name an undo would refuse to take.
    const std::string absolute = target().Absolute(path);
    if (!journal::UsablePath(absolute, target().IsAbsolute(absolute))) {
      path_refusal_ = "the undo file cannot name '" + absolute +
                      "': an undo takes only an absolute path without control characters";
      return Status::FromSystem(EINVAL, "open", path);
    }
    const Result<uint64_t> length = file->Seek(0, SeekFrom::kEnd);
    if (!length.ok()) return length.status();
    if (Result<uint64_t> start = file->Seek(0, SeekFrom::kBegin); start != 0) {
      return start.ok() ? Status::Error(Status::Code::kIoError, "seek", path) : start.status();
    }
    files_.push_back(std::make_unique<Tracked>());
    tracked = files_.back().get();
    tracked->path = absolute;
    tracked->id = id;
    tracked->length = *length;
    tracked->disk_length = tracked->length;
  }
  auto handle = std::make_unique<JournalHandle>(*this, std::move(file).value(), *tracked);
  handles_.push_back(handle.get());
  return handle;
}

void JournalFileSystem::Closing(JournalHandle& handle) {
  if (lent_.handle == &handle) TakeBack();
  const bool holds =
      std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.handle == &handle; });
  if (holds && !Flush()) {
    // The handle's held writes cannot be made after it is gone.
    std::erase_if(held_, [&](const Held& h) { return h.handle == &handle; });
  }
  std::erase(handles_, &handle);
}

bool JournalFileSystem::Stale(const Tracked& file, uint64_t from, uint64_t to) const {
  if (file.held.empty()) return false;
  if (file.held_past_end && to > file.disk_length) return true;
  return Overlaps(file, from, to);
}

bool JournalFileSystem::Overlaps(const Tracked& file, uint64_t from, uint64_t to) const {
  if (file.held.empty()) return false;
  auto next = file.held.lower_bound(from);
  if (next != file.held.end() && next->first < to) return true;
  if (next == file.held.begin()) return false;
  return std::prev(next)->second.end > from;
}

void JournalFileSystem::LayHeld(const Tracked& file, uint64_t from, uint8_t* out,
                                uint64_t size) const {
  auto it = file.held.lower_bound(from);
  if (it != file.held.begin() && std::prev(it)->second.end > from) --it;
  for (; it != file.held.end() && it->first < from + size; ++it) {
    const uint64_t start = std::max(it->first, from);
    const uint64_t end = std::min(it->second.end, from + size);
    std::memcpy(out + (start - from), held_bytes_.data() + it->second.at + (start - it->first),
                end - start);
  }
}

Status JournalFileSystem::AppendFileRecord(Tracked& file, File& base, std::vector<uint8_t>* out) {
  // The whole file as it stands before its first change, so that undo can
  // tell the file it leaves is that one, byte for byte.
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  std::vector<uint8_t> piece(std::min(file.disk_length, kPiece));
  uint32_t crc = 0;
  for (uint64_t done = 0; done < file.disk_length;) {
    const uint64_t take = std::min(file.disk_length - done, kPiece);
    if (Status read = ReadFullyAt(base, done, piece.data(), take); !read.ok()) return read;
    crc = journal::Crc32c(crc, piece.data(), take);
    done += take;
  }
  file.number = named_++;
  Frame frame(RecordType::kFile, file.number, journal::kFileFixed, file.path.size());
  frame.U64(file.id.device).U64(file.id.inode).U64(file.length).U32(crc);
  const std::vector<uint8_t>& head = frame.Head();
  out->insert(out->end(), head.begin(), head.end());
  const auto* path = reinterpret_cast<const uint8_t*>(file.path.data());
  frame.Add(path, file.path.size());
  out->insert(out->end(), path, path + file.path.size());
  out->resize(out->size() + journal::kFrameTail);
  frame.Tail(out->data() + out->size() - journal::kFrameTail);
  file.named = true;
  return Status::Ok();
}

Status JournalFileSystem::Name(Tracked& file, File& base) {
  // In a sync of its own: a power cut may keep any part of the records
  // appended since the last sync, and the undo takes whole records after a
  // broken one for ones never acted on only while they change files named
  // before it.
  std::vector<uint8_t> record;
  if (Status read = AppendFileRecord(file, base, &record); !read.ok()) return read;
  if (Status written = AppendAndSync(record.data(), record.size()); !written.ok()) {
    Fail("cannot write the undo file '" + journal_path_ + "'", written);
    return written;
  }
  return Status::Ok();
}

uint8_t* JournalFileSystem::Lend(JournalHandle& handle) {
  TakeBack();
  if (!failure_.empty() || finished_) return nullptr;
  // The handle's own view has no held write over it; the base's is the same
  // bytes.
  const BufferedBytes view = handle.target().Buffered();
  if (view.size == 0 || Stale(handle.file_, handle.pos_, handle.pos_ + view.size) ||
      held_bytes_.size() + view.size > kHeldBytes || held_.size() >= kHeldWrites) {
    return nullptr;
  }
  lent_ = Lent{&handle, handle.pos_, held_bytes_.size(), view.size};
  held_bytes_.insert(held_bytes_.end(), view.data, view.data + view.size);
  return held_bytes_.data() + lent_.at;
}

void JournalFileSystem::TakeBack() {
  if (lent_.handle == nullptr) return;
  if (held_bytes_.size() == lent_.at + lent_.size) held_bytes_.resize(lent_.at);
  lent_ = {};
}

Result<uint64_t> JournalFileSystem::Write(JournalHandle& handle, const void* data, uint64_t size) {
  Tracked& file = handle.file_;
  if (!failure_.empty() || finished_) return Refusal("write", file.path);
  if (size == 0) return uint64_t{0};
  const uint64_t at = handle.pos_;
  if (at + size < at) return Status::FromSystem(EFBIG, "write", file.path);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Bytes changed in the copy lent for them are held where they lie; any
  // other bytes in held_bytes_ are copied out before it may move.
  constexpr size_t kNotHeld = SIZE_MAX;
  size_t in_held = kNotHeld;
  if (lent_.handle != nullptr) {
    const auto from = reinterpret_cast<uintptr_t>(bytes);
    const auto copy = reinterpret_cast<uintptr_t>(held_bytes_.data() + lent_.at);
    const auto all = reinterpret_cast<uintptr_t>(held_bytes_.data());
    if (lent_.handle == &handle && from >= copy && from - copy <= lent_.size &&
        size <= lent_.size - (from - copy) && at == lent_.pos + (from - copy) &&
        !Overlaps(file, at, at + size) && held_.size() < kHeldWrites) {
      in_held = lent_.at + (from - copy);
      held_bytes_.resize(in_held + size);  // the copy's tail, unchanged, goes
      lent_ = {};
    } else {
      if (from >= all && from - all < held_bytes_.size()) {
        scratch_.assign(bytes, bytes + size);
        bytes = scratch_.data();
      }
      TakeBack();
    }
  }
  if (in_held == kNotHeld &&
      (Overlaps(file, at, at + size) || held_bytes_.size() + size > kHeldBytes ||
       held_.size() >= kHeldWrites) &&
      !Flush()) {
    return Refusal("write", file.path);
  }
  // A failure below drops this write's bytes from the batch.
  const size_t held_size = in_held == kNotHeld ? held_bytes_.size() : in_held;
  File& base = handle.target();
  auto refuse = [&](Status why) {
    if (held_bytes_.size() > held_size) held_bytes_.resize(held_size);
    (void)SeekTo(base, handle.pos_);
    return why;
  };
  if (!file.named) {
    if (Status named = Name(file, base); !named.ok()) return refuse(std::move(named));
  }
  const uint64_t old_count = journal::OldBytesOfWrite(at, size, file.length);
  // Of those, the ones on disk; the rest lie in a gap a held write past
  // them leaves, and are zeros when this write is made.
  const uint64_t on_disk = journal::OldBytesOfWrite(at, old_count, file.disk_length);
  // The bytes being replaced, in place where the handle's buffer holds them
  // (a repair writes back records it has just read), else copied.
  const uint8_t* old = nullptr;
  if (on_disk == old_count && old_count > 0 && SeekTo(base, at)) {
    const BufferedBytes view = base.Buffered();
    if (view.size >= old_count) old = view.data;
  }
  Status old_read;
  if (old == nullptr && old_count > 0) {
    old_bytes_.assign(old_count, 0);
    if (on_disk > 0) old_read = ReadOnce(base, at, old_bytes_.data(), on_disk, file.path);
    if (old_read.ok()) old = old_bytes_.data();
  }
  if (old_count > 0 && old == nullptr) return refuse(std::move(old_read));
  // The member keeps its runs' buffer from one write to the next.
  runs_.clear();
  journal::AppendChangedRuns(old, bytes, old_count, &runs_);
  const std::vector<uint8_t>& runs = runs_;
  // The CRCs of the write's new and old bytes are left 0: the undo checks
  // the whole file against its file record's CRC, and reading them was the
  // first version's check alone.
  Frame frame(RecordType::kWrite, file.number, journal::kWriteFixed, runs.size());
  frame.U64(at).U64(size).U64(file.length);
  frame.U32(0).U32(0);
  const std::vector<uint8_t>& head = frame.Head();
  pending_.insert(pending_.end(), head.begin(), head.end());
  frame.Add(runs.data(), runs.size());
  pending_.insert(pending_.end(), runs.begin(), runs.end());
  pending_.resize(pending_.size() + journal::kFrameTail);
  frame.Tail(pending_.data() + pending_.size() - journal::kFrameTail);

  if (in_held == kNotHeld) {
    in_held = held_bytes_.size();
    held_bytes_.insert(held_bytes_.end(), bytes, bytes + size);
  }
  held_.push_back(Held{&handle, at, size, in_held});
  file.held[at] = Tracked::HeldRange{at + size, held_.back().at};
  if (at + size > file.disk_length) file.held_past_end = true;
  file.length = std::max(file.length, at + size);
  handle.pos_ = at + size;
  (void)SeekTo(base, handle.pos_);
  // A write larger than a batch goes out at once rather than being kept.
  if (held_bytes_.size() > kHeldBytes && !Flush()) return Refusal("write", file.path);
  return size;
}

Status JournalFileSystem::AppendToJournal(const uint8_t* data, size_t size) {
  const Result<uint64_t> put = journal_->Write(data, size);
  if (put == size) return Status::Ok();
  return put.ok() ? Status::Error(Status::Code::kIoError, "write", journal_path_) : put.status();
}

Status JournalFileSystem::AppendAndSync(const uint8_t* data, size_t size) {
  if (Status put = AppendToJournal(data, size); !put.ok()) return put;
  return journal_->Sync();
}

bool JournalFileSystem::Flush() {
  if (!failure_.empty()) return false;
  if (held_.empty() && pending_.empty()) return true;
  if (Status written = AppendAndSync(pending_.data(), pending_.size()); !written.ok()) {
    Fail("cannot write the undo file '" + journal_path_ + "'", written);
    return false;
  }
  pending_.clear();
  for (const Held& h : held_) {
    File& base = h.handle->target();
    Tracked& file = h.handle->file_;
    Status made = SeekTo(base, h.offset);
    if (made.ok()) {
      const Result<uint64_t> put = base.Write(held_bytes_.data() + h.at, h.size);
      if (put != h.size) {
        made = put.ok() ? Status::Error(Status::Code::kIoError, "write", file.path) : put.status();
      }
    }
    if (!made.ok()) {
      // What follows in the batch is refused with it: the journal says
      // these writes may have been made, and undo will see which were.
      Fail("cannot write to '" + file.path + "'", made, file.path);
      return false;
    }
    file.disk_length = std::max(file.disk_length, h.offset + h.size);
    (void)SeekTo(base, h.handle->pos_);
  }
  held_.clear();
  held_bytes_.clear();
  lent_ = {};
  for (auto& journalled : files_) {
    journalled->held.clear();
    journalled->held_past_end = false;
  }
  return true;
}

Status JournalFileSystem::SetLength(JournalHandle& handle, uint64_t length) {
  Tracked& file = handle.file_;
  if (finished_ || !Flush()) return Refusal("set the length of", file.path);
  File& base = handle.target();
  if (!file.named) {
    if (Status named = Name(file, base); !named.ok()) {
      if (failure_.empty()) Fail("cannot read '" + file.path + "' to journal it", named);
      return named;
    }
  }
  std::vector<uint8_t> head;
  const uint64_t old_count = length < file.length ? file.length - length : 0;
  Frame frame(RecordType::kLength, file.number, journal::kLengthFixed, old_count);
  frame.U64(length).U64(file.length);
  const std::vector<uint8_t>& fixed = frame.Head();
  head.insert(head.end(), fixed.begin(), fixed.end());
  if (Status written = AppendToJournal(head.data(), head.size()); !written.ok()) {
    Fail("cannot write the undo file '" + journal_path_ + "'", written);
    return written;
  }
  // The bytes cut off may be many: they go to the journal a piece at a time.
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  std::vector<uint8_t> piece(std::min(old_count, kPiece));
  for (uint64_t done = 0; done < old_count;) {
    const uint64_t take = std::min(old_count - done, kPiece);
    if (Status read = ReadOnce(base, length + done, piece.data(), take, file.path); !read.ok()) {
      Fail("cannot read the bytes to be cut from '" + file.path + "'", read);
      return read;
    }
    frame.Add(piece.data(), take);
    if (Status written = AppendToJournal(piece.data(), take); !written.ok()) {
      Fail("cannot write the undo file '" + journal_path_ + "'", written);
      return written;
    }
    done += take;
  }
  uint8_t tail[journal::kFrameTail];
  frame.Tail(tail);
  if (Status written = AppendAndSync(tail, sizeof tail); !written.ok()) {
    Fail("cannot write the undo file '" + journal_path_ + "'", written);
    return written;
  }
  (void)SeekTo(base, handle.pos_);
  if (Status set = base.SetLength(length); !set.ok()) return set;
  file.length = length;
  file.disk_length = length;
  return Status::Ok();
}

}  // namespace corvex
