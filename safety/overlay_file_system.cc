#include "safety/overlay_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <string>

namespace corvex {
namespace {

// Bytes compared or copied at a time, so that a long write or a long
// comparison never asks for memory in proportion to the file.
constexpr uint64_t kChunk = 1 << 20;
// The unit a write takes memory in: small enough that a change here and
// there costs little, large enough that a repair of every record costs a
// small map.
constexpr uint64_t kPageSize = uint64_t{64} << 10;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

// Where the bytes of written pages are kept: in memory up to the limit, past
// it in a nameless temporary file, so that a dry run of any size needs about
// the same memory.
class OverlayFileSystem::PageStore {
 public:
  explicit PageStore(uint64_t memory_limit) : memory_limit_(memory_limit) {}

  struct Page {
    std::unique_ptr<uint8_t[]> memory;  // the bytes while held in memory
    uint64_t slot = 0;                  // else their place in the temporary file
    // Only for a page whose bytes beneath could not be read when it was
    // made: which of its bytes were written (the others lie beneath).
    std::unique_ptr<std::vector<bool>> written;
  };

  // Keeps the kPageSize bytes `content` as a new page.
  bool Add(Page* page, const uint8_t* content) {
    if (held_ + kPageSize <= memory_limit_) {
      page->memory.reset(new (std::nothrow) uint8_t[kPageSize]);
      if (page->memory) {
        std::memcpy(page->memory.get(), content, kPageSize);
        held_ += kPageSize;
        return true;
      }
    }
    if (!failure_.empty()) return false;
    if (!spill_) {
      Result<std::unique_ptr<File>> made = CreateTemporaryFile();
      if (!made) return Failed(made.status());
      spill_ = std::move(made).value();
    }
    if (!free_slots_.empty()) {
      page->slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      page->slot = next_slot_++;
    }
    if (Put(*page, 0, content, kPageSize)) return true;
    free_slots_.push_back(page->slot);
    return false;
  }

  void Drop(Page& page) {
    if (page.memory) {
      page.memory.reset();
      held_ -= kPageSize;
    } else {
      free_slots_.push_back(page.slot);
    }
  }

  bool Get(const Page& page, uint64_t at, uint8_t* out, uint64_t n) {
    if (page.memory) {
      std::memcpy(out, page.memory.get() + at, n);
      return true;
    }
    if (!spill_) return Failed(Status::Error(Status::Code::kIoError, "read", "the temporary file"));
    const Status read = ReadFullyAt(*spill_, page.slot * kPageSize + at, out, n);
    return read.ok() || Failed(read);
  }

  bool Put(const Page& page, uint64_t at, const uint8_t* in, uint64_t n) {
    if (!failure_.empty()) return false;
    if (page.memory) {
      std::memcpy(page.memory.get() + at, in, n);
      return true;
    }
    if (!spill_) {
      return Failed(Status::Error(Status::Code::kIoError, "write", "the temporary file"));
    }
    if (Status at_slot = SeekTo(*spill_, page.slot * kPageSize + at); !at_slot.ok()) {
      return Failed(at_slot);
    }
    const Result<uint64_t> put = spill_->Write(in, n);
    return put == n || Failed(put.status());
  }

  uint64_t held() const { return held_; }
  // Why the changes could no longer be held; empty while they could.
  const std::string& failure() const { return failure_; }

 private:
  // The dry run's own storage failed (TMPDIR missing, full or read-only):
  // what it holds is no longer the run's changes, so it takes no more.
  bool Failed(const Status& why) {
    if (failure_.empty()) {
      failure_ =
          std::string("dry run could not hold its changes: ") +
          (why.os_error() != 0 ? std::strerror(why.os_error()) : "the temporary file failed");
    }
    return false;
  }

  const uint64_t memory_limit_;
  std::string failure_;
  uint64_t held_ = 0;
  std::unique_ptr<File> spill_;
  std::vector<uint64_t> free_slots_;
  uint64_t next_slot_ = 0;
};

struct OverlayFileSystem::PathState {
  explicit PathState(std::shared_ptr<PageStore> s) : store(std::move(s)) {}
  ~PathState() {
    for (auto& [number, page] : pages) store->Drop(page);
  }
  PathState(const PathState&) = delete;
  PathState& operator=(const PathState&) = delete;

  std::string path;  // as first opened, for the messages of failures
  uint64_t original_length = 0;
  // Below this the bytes nothing wrote are the original ones; at and above
  // it they are zeros (the file was cut there, or grown past its end).
  uint64_t kept_length = 0;
  uint64_t length = 0;
  // The pages a write changed, by number: each holds all its bytes as they
  // now are.
  std::shared_ptr<PageStore> store;
  std::map<uint64_t, PageStore::Page> pages;
  // The handle underneath while any handle of the path is open, and how
  // many of those came from a locked open.
  std::weak_ptr<File> base;
  int locked_opens = 0;

  // The bytes [at, at + n) as nothing wrote them.
  bool Beneath(File& under, uint64_t at, uint8_t* out, uint64_t n) const {
    const uint64_t from_base = std::min(at + n, std::max(at, kept_length)) - at;
    if (from_base > 0 && !ReadFullyAt(under, at, out, from_base)) return false;
    std::memset(out + from_base, 0, n - from_base);
    return true;
  }

  // The path's bytes [at, at + n), all below `length`.
  bool Read(File& under, uint64_t at, uint8_t* out, uint64_t n) const {
    std::vector<uint8_t> beneath;
    for (uint64_t done = 0; done < n;) {
      const uint64_t pos = at + done;
      const uint64_t within = pos % kPageSize;
      const uint64_t take = std::min(n - done, kPageSize - within);
      const auto page = pages.find(pos / kPageSize);
      if (page == pages.end()) {
        if (!Beneath(under, pos, out + done, take)) return false;
      } else {
        if (!store->Get(page->second, within, out + done, take)) return false;
        if (const std::vector<bool>* written = page->second.written.get()) {
          beneath.resize(take);
          if (!Beneath(under, pos, beneath.data(), take)) return false;
          for (uint64_t i = 0; i < take; ++i) {
            if (!(*written)[within + i]) out[done + i] = beneath[i];
          }
        }
      }
      done += take;
    }
    return true;
  }

  // Keeps `n` bytes written at `at`: a page takes memory (or room in the
  // temporary file) only once a write changes one of its bytes.
  bool Write(File& under, uint64_t at, const uint8_t* in, uint64_t n) {
    std::vector<uint8_t> beneath;
    for (uint64_t done = 0; done < n;) {
      const uint64_t pos = at + done;
      const uint64_t number = pos / kPageSize;
      const uint64_t within = pos % kPageSize;
      const uint64_t take = std::min(n - done, kPageSize - within);
      auto page = pages.find(number);
      if (page == pages.end()) {
        beneath.resize(take);
        // Unreadable bytes beneath count as differing.
        if (Beneath(under, pos, beneath.data(), take) &&
            std::memcmp(beneath.data(), in + done, take) == 0) {
          done += take;
          continue;
        }
        std::vector<uint8_t> content(kPageSize);
        PageStore::Page made;
        if (!Beneath(under, number * kPageSize, content.data(), kPageSize)) {
          std::fill(content.begin(), content.end(), 0);
          made.written = std::make_unique<std::vector<bool>>(kPageSize, false);
        }
        std::memcpy(content.data() + within, in + done, take);
        if (!store->Add(&made, content.data())) return false;
        page = pages.emplace(number, std::move(made)).first;
      } else if (!store->Put(page->second, within, in + done, take)) {
        return false;
      }
      if (std::vector<bool>* written = page->second.written.get()) {
        std::fill(written->begin() + within, written->begin() + within + take, true);
      }
      done += take;
    }
    length = std::max(length, at + n);
    return true;
  }

  bool SetLength(uint64_t n) {
    if (n < length) {
      // Pages past the cut go; the bytes past it in the page it falls in
      // read as zeros from now on.
      for (auto it = pages.lower_bound((n + kPageSize - 1) / kPageSize); it != pages.end();) {
        store->Drop(it->second);
        it = pages.erase(it);
      }
      const auto cut = pages.find(n / kPageSize);
      if (cut != pages.end() && n % kPageSize != 0) {
        const uint64_t within = n % kPageSize;
        const std::vector<uint8_t> zeros(kPageSize - within, 0);
        if (!store->Put(cut->second, within, zeros.data(), zeros.size())) return false;
        if (std::vector<bool>* written = cut->second.written.get()) {
          std::fill(written->begin() + within, written->end(), true);
        }
      }
    }
    kept_length = std::min(kept_length, n);
    length = n;
    return true;
  }
};

namespace {

class OverlayFile final : public File {
 public:
  OverlayFile(std::shared_ptr<OverlayFileSystem::PathState> state, std::shared_ptr<File> base,
              bool writable, bool locked)
      : state_(std::move(state)), base_(std::move(base)), writable_(writable), locked_(locked) {
    if (locked_) ++state_->locked_opens;
  }
  ~OverlayFile() override {
    if (locked_) --state_->locked_opens;
  }
  OverlayFile(const OverlayFile&) = delete;
  OverlayFile& operator=(const OverlayFile&) = delete;

  Result<uint64_t> Read(void* buf, uint64_t n) override {
    if (pos_ >= state_->length) return uint64_t{0};
    const uint64_t take = std::min(n, state_->length - pos_);
    if (!state_->Read(*base_, pos_, static_cast<uint8_t*>(buf), take)) {
      return Status::Error(Status::Code::kIoError, "read", state_->path);
    }
    pos_ += take;
    return take;
  }

  Result<uint64_t> Write(const void* buf, uint64_t n) override {
    if (!writable_) return Status::FromSystem(EBADF, "write", state_->path);
    if (n > kMaxOffset - pos_) return Status::FromSystem(EFBIG, "write", state_->path);
    if (!state_->Write(*base_, pos_, static_cast<const uint8_t*>(buf), n)) {
      return Status::Error(Status::Code::kIoError, "write", state_->path);
    }
    pos_ += n;
    return n;
  }

  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
    const uint64_t base = from == SeekFrom::kBegin     ? 0
                          : from == SeekFrom::kCurrent ? pos_
                                                       : state_->length;
    if (offset < 0 ? uint64_t(-(offset + 1)) + 1 > base : uint64_t(offset) > kMaxOffset - base) {
      return Status::Error(Status::Code::kInvalidArgument, "seek", state_->path);
    }
    pos_ = base + static_cast<uint64_t>(offset);
    return pos_;
  }

  // The view underneath, cut short before the first page the overlay holds,
  // or the rest of a written page held in memory: a reader never sees a
  // byte that a write or a cut has replaced.
  BufferedBytes Buffered() override {
    const auto next = state_->pages.lower_bound(pos_ / kPageSize);
    if (next != state_->pages.end() && next->first == pos_ / kPageSize) {
      // A written page held in memory is read in place too.
      const auto& page = next->second;
      if (!page.memory || page.written || pos_ >= state_->length) return {};
      const uint64_t within = pos_ % kPageSize;
      return {page.memory.get() + within, std::min(kPageSize - within, state_->length - pos_)};
    }
    if (pos_ >= state_->kept_length) return {};
    uint64_t limit = state_->kept_length;
    if (next != state_->pages.end()) limit = std::min(limit, next->first * kPageSize);
    if (!SeekTo(*base_, pos_)) return {};
    BufferedBytes view = base_->Buffered();
    view.size = std::min(view.size, limit - pos_);
    return view;
  }

  Status Sync() override { return Status::Ok(); }

  bool Identify(FileIdentity* id) override { return base_->Identify(id); }

  Status SetLength(uint64_t length) override {
    if (!writable_) return Status::FromSystem(EBADF, "set the length of", state_->path);
    if (length > kMaxOffset || !state_->SetLength(length)) {
      return Status::Error(Status::Code::kIoError, "set the length of", state_->path);
    }
    return Status::Ok();
  }

 private:
  std::shared_ptr<OverlayFileSystem::PathState> state_;
  std::shared_ptr<File> base_;
  const bool writable_;
  const bool locked_;
  uint64_t pos_ = 0;
};

// Passes on the runs where `old_bytes` and `new_bytes` (n each, at `at`)
// differ, a run that reaches the end of the bytes as a piece the next call
// may continue.
void PassDifferences(uint64_t at, const uint8_t* old_bytes, const uint8_t* new_bytes, uint64_t n,
                     const std::function<void(ChangedRange&&)>& piece) {
  for (uint64_t i = 0; i < n;) {
    if (old_bytes[i] == new_bytes[i]) {
      ++i;
      continue;
    }
    uint64_t stop = i + 1;
    while (stop < n && old_bytes[stop] != new_bytes[stop]) ++stop;
    piece(ChangedRange{at + i, std::vector<uint8_t>(old_bytes + i, old_bytes + stop),
                       std::vector<uint8_t>(new_bytes + i, new_bytes + stop)});
    i = stop;
  }
}

}  // namespace

OverlayFileSystem::OverlayFileSystem(FileSystem& base, uint64_t memory_limit)
    : FileSystemWrapper(base), store_(std::make_shared<PageStore>(memory_limit)) {}
OverlayFileSystem::~OverlayFileSystem() = default;

Result<std::unique_ptr<File>> OverlayFileSystem::Open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kReadWriteNoLink) return target().Open(path, mode);
  return OpenOverlaid(path, false, mode == OpenMode::kReadWrite);
}

Result<std::unique_ptr<File>> OverlayFileSystem::OpenShared(const std::string& path) {
  return OpenOverlaid(path, true, true);
}

Result<std::unique_ptr<File>> OverlayFileSystem::OpenOverlaid(const std::string& path, bool shared,
                                                              bool writable) {
  auto found = paths_.find(path);
  std::shared_ptr<PathState> state = found != paths_.end() ? found->second : nullptr;
  std::shared_ptr<File> under = state ? state->base.lock() : nullptr;
  // A locked open meets the lock of an open handle as it would on disk,
  // except the overlay's own lock taken for a shared open: that one stands
  // in for an open that takes none.
  if (under && !shared && state->locked_opens > 0) under.reset();
  if (!under) {
    Result<std::unique_ptr<File>> opened = target().Open(path, OpenMode::kRead);
    if (!opened) return opened.status();
    under = std::move(opened).value();
  }
  if (!state) {
    const Result<uint64_t> end = under->Seek(0, SeekFrom::kEnd);
    if (!end.ok()) return Status::FromSystem(EIO, "open", path);
    state = std::make_shared<PathState>(store_);
    state->path = path;
    state->original_length = state->kept_length = state->length = *end;
    paths_.emplace(path, state);
    order_.push_back(path);
  }
  if (state->base.expired()) state->base = under;
  return std::make_unique<OverlayFile>(state, std::move(under), writable, !shared);
}

Status OverlayFileSystem::Copy(const std::string& from, const std::string& to) {
  return Status::FromSystem(EROFS, "copy", from + "' to '" + to);
}

Status OverlayFileSystem::Rename(const std::string& from, const std::string& to) {
  return Status::FromSystem(EROFS, "rename", from + "' to '" + to);
}

uint64_t OverlayFileSystem::HeldBytes() const { return store_->held(); }

std::string OverlayFileSystem::WriteRefusal() {
  return store_->failure().empty() ? target().WriteRefusal() : store_->failure();
}

bool OverlayFileSystem::Compare(const std::string& path, FileChanges* file,
                                const std::function<void(ChangedRange&&)>& piece) {
  const PathState& state = *paths_.at(path);
  *file = FileChanges{ResolvePath(path), state.original_length, state.length, {}, {}, 0};
  const uint64_t common = std::min(state.original_length, state.length);
  // Where the bytes may differ: the written pages, and whatever of the
  // original length lies past a cut.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& [number, page] : state.pages) {
    const uint64_t start = number * kPageSize;
    if (start < common) spans.emplace_back(start, std::min(common, start + kPageSize));
  }
  if (state.kept_length < common) {
    spans.emplace_back(state.kept_length, common);
    std::sort(spans.begin(), spans.end());
  }
  const bool grew = state.length > state.original_length;
  if (spans.empty() && !grew) return state.length != state.original_length;

  const auto counted = [&](ChangedRange&& range) {
    file->range_bytes += range.new_bytes.size();
    piece(std::move(range));
  };
  std::shared_ptr<File> under = state.base.lock();
  if (!under) under = target().Open(path, OpenMode::kRead).value();
  std::vector<uint8_t> old_bytes;
  std::vector<uint8_t> new_bytes;
  uint64_t done = 0;  // spans may overlap: each byte is compared once
  for (const auto& [from, to] : spans) {
    for (uint64_t at = std::max(from, done); at < to && file->error.empty();) {
      const uint64_t n = std::min(kChunk, to - at);
      old_bytes.resize(n);
      new_bytes.resize(n);
      if (!under || !ReadFullyAt(*under, at, old_bytes.data(), n) ||
          !state.Read(*under, at, new_bytes.data(), n)) {
        file->error = "the original bytes could not be read";
        break;
      }
      PassDifferences(at, old_bytes.data(), new_bytes.data(), n, counted);
      at += n;
      done = at;
    }
  }
  for (uint64_t at = state.original_length; grew && file->error.empty() && at < state.length;) {
    ChangedRange added{at, {}, {}};
    added.new_bytes.resize(std::min(kChunk, state.length - at));
    if (!under || !state.Read(*under, at, added.new_bytes.data(), added.new_bytes.size())) {
      file->error = "the original bytes could not be read";
      break;
    }
    at += added.new_bytes.size();
    counted(std::move(added));
  }
  return file->range_bytes != 0 || !file->error.empty() || state.length != state.original_length;
}

std::vector<FileChanges> OverlayFileSystem::Changes() {
  std::vector<FileChanges> all;
  for (const std::string& path : order_) {
    FileChanges file;
    std::vector<ChangedRange> ranges;
    const bool changed = Compare(path, &file, [&ranges](ChangedRange&& piece) {
      // The pieces of one run, joined; bytes added past the old end are a
      // run of their own.
      ChangedRange* last = ranges.empty() ? nullptr : &ranges.back();
      if (last != nullptr && last->offset + last->new_bytes.size() == piece.offset &&
          last->old_bytes.empty() == piece.old_bytes.empty()) {
        last->old_bytes.insert(last->old_bytes.end(), piece.old_bytes.begin(),
                               piece.old_bytes.end());
        last->new_bytes.insert(last->new_bytes.end(), piece.new_bytes.begin(),
                               piece.new_bytes.end());
      } else {
        ranges.push_back(std::move(piece));
      }
    });
    if (!changed) continue;
    file.ranges = std::move(ranges);
    all.push_back(std::move(file));
  }
  return all;
}

std::vector<FileChanges> OverlayFileSystem::ChangedFiles() {
  std::vector<FileChanges> all;
  changed_paths_.clear();
  for (const std::string& path : order_) {
    FileChanges file;
    if (!Compare(path, &file, [](ChangedRange&&) {})) continue;
    all.push_back(std::move(file));
    changed_paths_.push_back(path);
  }
  return all;
}

void OverlayFileSystem::ForEachPiece(size_t i, const std::function<void(ChangedRange&&)>& piece) {
  if (i >= changed_paths_.size()) return;
  FileChanges again;
  Compare(changed_paths_[i], &again, piece);
}

}  // namespace corvex
