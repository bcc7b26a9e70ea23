#include "platform/overlay_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

namespace corvex {
namespace {

// Bytes compared or copied at a time, so that a long write or a long
// comparison never asks for memory in proportion to the file.
constexpr uint64_t kChunk = 1 << 20;
// Differing runs closer than this are kept as one extent: a repair that
// rewrites whole batches of records but changes a byte here and there is
// stored as the bytes it changes, without a map node per byte.
constexpr uint64_t kJoinGap = 32;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool ReadFull(File& file, uint64_t at, uint8_t* out, uint64_t n) {
  if (!SeekTo(file, at)) return false;
  while (n > 0) {
    const int64_t got = file.Read(out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

struct OverlayFileSystem::PathState {
  uint64_t original_length = 0;
  // Below this the bytes nothing wrote are the original ones; at and above
  // it they are zeros (the file was cut there, or grown past its end).
  uint64_t kept_length = 0;
  uint64_t length = 0;
  // Written bytes that may differ from what lies beneath them; disjoint.
  std::map<uint64_t, std::vector<uint8_t>> extents;
  // The handle underneath while any handle of the path is open, and how
  // many of those came from a locked open.
  std::weak_ptr<File> base;
  int locked_opens = 0;

  // The path's bytes [at, at + n), all below `length`.
  bool Read(File& under, uint64_t at, uint8_t* out, uint64_t n) const {
    const uint64_t end = at + n;
    const uint64_t from_base = std::min(end, std::max(at, kept_length)) - at;
    if (from_base > 0 && !ReadFull(under, at, out, from_base)) return false;
    std::memset(out + from_base, 0, n - from_base);
    auto it = extents.upper_bound(at);
    if (it != extents.begin()) --it;
    for (; it != extents.end() && it->first < end; ++it) {
      const uint64_t start = it->first;
      const uint64_t stop = start + it->second.size();
      const uint64_t lo = std::max(start, at);
      const uint64_t hi = std::min(stop, end);
      if (lo < hi) std::memcpy(out + (lo - at), it->second.data() + (lo - start), hi - lo);
    }
    return true;
  }

  // Drops what was written to [from, to).
  void Erase(uint64_t from, uint64_t to) {
    auto it = extents.lower_bound(from);
    if (it != extents.begin()) {
      auto before = std::prev(it);
      const uint64_t stop = before->first + before->second.size();
      if (stop > from) {
        if (stop > to) {
          const auto tail = before->second.begin() + static_cast<ptrdiff_t>(to - before->first);
          extents.emplace(to, std::vector<uint8_t>(tail, before->second.end()));
        }
        before->second.resize(from - before->first);
      }
    }
    it = extents.lower_bound(from);
    while (it != extents.end() && it->first < to) {
      const uint64_t stop = it->first + it->second.size();
      if (stop > to) {
        const auto tail = it->second.begin() + static_cast<ptrdiff_t>(to - it->first);
        extents.emplace(to, std::vector<uint8_t>(tail, it->second.end()));
      }
      it = extents.erase(it);
    }
  }

  // Keeps `n` bytes written at `at`: only the runs that differ from what
  // lies beneath them take memory.
  void Write(File& under, uint64_t at, const uint8_t* in, uint64_t n) {
    Erase(at, at + n);
    std::vector<uint8_t> beneath;
    for (uint64_t done = 0; done < n;) {
      const uint64_t step = std::min(kChunk, n - done);
      const uint64_t pos = at + done;
      beneath.assign(step, 0);
      const uint64_t from_base = std::min(pos + step, std::max(pos, kept_length)) - pos;
      // Unreadable bytes beneath count as differing: the write is kept whole.
      const bool known = from_base == 0 || ReadFull(under, pos, beneath.data(), from_base);
      uint64_t i = 0;
      while (i < step) {
        if (known && in[done + i] == beneath[i]) {
          ++i;
          continue;
        }
        uint64_t stop = i + 1;
        uint64_t same = 0;
        for (uint64_t j = stop; j < step && same < kJoinGap; ++j) {
          if (!known || in[done + j] != beneath[j]) {
            stop = j + 1;
            same = 0;
          } else {
            ++same;
          }
        }
        extents.emplace(pos + i, std::vector<uint8_t>(in + done + i, in + done + stop));
        i = stop;
      }
      done += step;
    }
    length = std::max(length, at + n);
  }

  void SetLength(uint64_t n) {
    if (n < length) Erase(n, std::numeric_limits<uint64_t>::max());
    kept_length = std::min(kept_length, n);
    length = n;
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

  int64_t Read(void* buf, uint64_t n) override {
    if (pos_ >= state_->length) return 0;
    const uint64_t take = std::min(n, state_->length - pos_);
    if (!state_->Read(*base_, pos_, static_cast<uint8_t*>(buf), take)) return -1;
    pos_ += take;
    return static_cast<int64_t>(take);
  }

  int64_t Write(const void* buf, uint64_t n) override {
    if (!writable_ || n > kMaxOffset - pos_) return -1;
    state_->Write(*base_, pos_, static_cast<const uint8_t*>(buf), n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }

  int64_t Seek(int64_t offset, SeekFrom from) override {
    const uint64_t base = from == SeekFrom::kBegin     ? 0
                          : from == SeekFrom::kCurrent ? pos_
                                                       : state_->length;
    if (offset < 0 ? uint64_t(-(offset + 1)) + 1 > base : uint64_t(offset) > kMaxOffset - base) {
      return -1;
    }
    pos_ = base + static_cast<uint64_t>(offset);
    return static_cast<int64_t>(pos_);
  }

  // The view underneath, cut short before the first byte the overlay holds:
  // a reader never sees a byte that a write or a cut has replaced.
  BufferedBytes Buffered() override {
    if (pos_ >= state_->kept_length) return {};
    auto next = state_->extents.upper_bound(pos_);
    if (next != state_->extents.begin()) {
      auto covering = std::prev(next);
      if (covering->first + covering->second.size() > pos_) return {};
    }
    uint64_t limit = state_->kept_length;
    if (next != state_->extents.end()) limit = std::min(limit, next->first);
    if (!SeekTo(*base_, pos_)) return {};
    BufferedBytes view = base_->Buffered();
    view.size = std::min(view.size, limit - pos_);
    return view.size == 0 ? BufferedBytes{} : view;
  }

  bool Sync() override { return true; }

  bool SetLength(uint64_t length) override {
    if (!writable_ || length > kMaxOffset) return false;
    state_->SetLength(length);
    return true;
  }

 private:
  std::shared_ptr<OverlayFileSystem::PathState> state_;
  std::shared_ptr<File> base_;
  const bool writable_;
  const bool locked_;
  uint64_t pos_ = 0;
};

// Appends the runs where `old_bytes` and `new_bytes` (n each, at `at`)
// differ, joining a run that continues the last one.
void AddDifferences(std::vector<ChangedRange>& ranges, uint64_t at, const uint8_t* old_bytes,
                    const uint8_t* new_bytes, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (old_bytes[i] == new_bytes[i]) continue;
    if (ranges.empty() || ranges.back().offset + ranges.back().new_bytes.size() != at + i) {
      ranges.push_back(ChangedRange{at + i, {}, {}});
    }
    ranges.back().old_bytes.push_back(old_bytes[i]);
    ranges.back().new_bytes.push_back(new_bytes[i]);
  }
}

}  // namespace

OverlayFileSystem::OverlayFileSystem(FileSystem& base) : base_(base) {}
OverlayFileSystem::~OverlayFileSystem() = default;

std::unique_ptr<File> OverlayFileSystem::Open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kReadWriteNoLink) return base_.Open(path, mode);
  return OpenOverlaid(path, false, mode == OpenMode::kReadWrite);
}

std::unique_ptr<File> OverlayFileSystem::OpenShared(const std::string& path) {
  return OpenOverlaid(path, true, true);
}

std::unique_ptr<File> OverlayFileSystem::OpenOverlaid(const std::string& path, bool shared,
                                                      bool writable) {
  auto found = paths_.find(path);
  std::shared_ptr<PathState> state = found != paths_.end() ? found->second : nullptr;
  std::shared_ptr<File> under = state ? state->base.lock() : nullptr;
  // A locked open meets the lock of an open handle as it would on disk,
  // except the overlay's own lock taken for a shared open: that one stands
  // in for an open that takes none.
  if (under && !shared && state->locked_opens > 0) under.reset();
  if (!under) {
    under = base_.Open(path, OpenMode::kRead);
    if (!under) return nullptr;
  }
  if (!state) {
    const int64_t end = under->Seek(0, SeekFrom::kEnd);
    if (end < 0) {
      errno = EIO;
      return nullptr;
    }
    state = std::make_shared<PathState>();
    state->original_length = state->kept_length = state->length = static_cast<uint64_t>(end);
    paths_.emplace(path, state);
    order_.push_back(path);
  }
  if (state->base.expired()) state->base = under;
  return std::make_unique<OverlayFile>(state, std::move(under), writable, !shared);
}

bool OverlayFileSystem::Copy(const std::string&, const std::string&, int* error) {
  *error = EROFS;
  return false;
}

std::vector<FileChanges> OverlayFileSystem::Changes() {
  std::vector<FileChanges> all;
  for (const std::string& path : order_) {
    const PathState& state = *paths_.at(path);
    FileChanges file{ResolvePath(path), state.original_length, state.length, {}, {}};
    const uint64_t common = std::min(state.original_length, state.length);
    // Where the bytes may differ: the extents, and whatever of the original
    // length lies past a cut.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& [start, bytes] : state.extents) {
      if (start < common) spans.emplace_back(start, std::min(common, start + bytes.size()));
    }
    if (state.kept_length < common) {
      spans.emplace_back(state.kept_length, common);
      std::sort(spans.begin(), spans.end());
    }
    const bool grew = state.length > state.original_length;
    if (spans.empty() && !grew && state.length == state.original_length) continue;

    std::shared_ptr<File> under = state.base.lock();
    if (!under) under = base_.Open(path, OpenMode::kRead);
    std::vector<uint8_t> old_bytes;
    std::vector<uint8_t> new_bytes;
    uint64_t done = 0;  // spans may overlap: each byte is compared once
    for (const auto& [from, to] : spans) {
      for (uint64_t at = std::max(from, done); at < to && file.error.empty();) {
        const uint64_t n = std::min(kChunk, to - at);
        old_bytes.resize(n);
        new_bytes.resize(n);
        if (!under || !ReadFull(*under, at, old_bytes.data(), n) ||
            !state.Read(*under, at, new_bytes.data(), n)) {
          file.error = "the original bytes could not be read";
          break;
        }
        AddDifferences(file.ranges, at, old_bytes.data(), new_bytes.data(), n);
        at += n;
        done = at;
      }
    }
    if (grew && file.error.empty()) {
      ChangedRange added{state.original_length, {}, {}};
      added.new_bytes.resize(state.length - state.original_length);
      if (!under || !state.Read(*under, state.original_length, added.new_bytes.data(),
                                added.new_bytes.size())) {
        file.error = "the original bytes could not be read";
      } else {
        file.ranges.push_back(std::move(added));
      }
    }
    if (file.ranges.empty() && file.error.empty() && state.length == state.original_length) {
      continue;
    }
    all.push_back(std::move(file));
  }
  return all;
}

}  // namespace corvex
