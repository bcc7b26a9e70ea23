#include "platform/buffered_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace corvex {
namespace {

// The most one system call is asked to move.
constexpr uint64_t kLargestCall = uint64_t{1} << 30;

}  // namespace

BufferedBytes BufferedFile::Buffered() {
  if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) {
    const Result<uint64_t> got = Fill();
    if (!got.ok() || *got == 0) return {};
  }
  return {buffer_.get() + (pos_ - buf_start_), buf_start_ + buf_len_ - pos_};
}

uint8_t* BufferedFile::BufferedForChange() {
  if (pos_ < buf_start_ || pos_ >= buf_start_ + buf_len_) return nullptr;
  return buffer_.get() + (pos_ - buf_start_);
}

Result<uint64_t> BufferedFile::Write(const void* buf, uint64_t n) {
  const auto* in = static_cast<const uint8_t*>(buf);
  // The buffered copy of the bytes being replaced takes the new ones, so
  // a repair that writes a few bytes per record does not cost a refill of
  // the whole buffer for each. A write of half the buffer or more comes from
  // a walk that writes back a batch it has done with: the buffer is dropped,
  // as the copy would cost what the refill it might save costs. Bytes
  // written from the buffer itself, changed in place, are already there.
  // After a failed or short write the file's bytes are unknown, and the
  // buffer is dropped.
  const uint64_t from = std::max(pos_, buf_start_);
  const uint64_t to = std::min(pos_ + n, buf_start_ + buf_len_);
  if (from < to && in + (from - pos_) != buffer_.get() + (from - buf_start_)) {
    if (to - from >= kReadBufferSize / 2) {
      buf_len_ = 0;
    } else {
      std::memcpy(buffer_.get() + (from - buf_start_), in + (from - pos_), to - from);
    }
  }
  uint64_t done = 0;
  while (done < n) {
    Result<uint64_t> put = WriteAt(in + done, std::min(n - done, kLargestCall), pos_ + done);
    if (!put.ok()) {
      // A write stopped by a failure fails whole, whatever it wrote first,
      // so that its cause reaches the caller; the position stays, and the
      // file's bytes from there on are unknown.
      buf_len_ = 0;
      return put.status();
    }
    if (*put == 0) break;
    done += *put;
  }
  if (done < n) buf_len_ = 0;
  if (done > 0) {
    if (unhinted_from_ == unhinted_to_) {
      unhinted_from_ = pos_;
      unhinted_to_ = pos_ + done;
    } else {
      unhinted_from_ = std::min(unhinted_from_, pos_);
      unhinted_to_ = std::max(unhinted_to_, pos_ + done);
    }
  }
  pos_ += done;
  return done;
}

Result<uint64_t> BufferedFile::Seek(int64_t offset, SeekFrom from) {
  int64_t base = 0;
  if (from == SeekFrom::kCurrent) {
    base = static_cast<int64_t>(pos_);
  } else if (from == SeekFrom::kEnd) {
    const Result<uint64_t> size = Size();
    if (!size.ok() || *size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      buf_len_ = 0;
      if (!size.ok()) return size.status();
      return Status::Error(Status::Code::kInvalidArgument, "seek", name_);
    }
    base = static_cast<int64_t>(*size);
  }
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
    // Bytes changed in the buffer for a write that now cannot follow.
    buf_len_ = 0;
    return Status::Error(Status::Code::kInvalidArgument, "seek", name_);
  }
  pos_ = static_cast<uint64_t>(base + offset);
  return pos_;
}

void BufferedFile::StartWriteBack() {
  const uint64_t from = (unhinted_from_ + kWriteBackPage - 1) / kWriteBackPage * kWriteBackPage;
  const uint64_t to = unhinted_to_ / kWriteBackPage * kWriteBackPage;
  if (from >= to) return;
  WriteBackAt(from, to - from);
  // The page the span ends in, if partly written, is kept for the next.
  unhinted_from_ = to;
}

Status BufferedFile::SetLength(uint64_t length) {
  buf_len_ = 0;
  return Truncate(length);
}

// Reads that start outside the buffer or run past its end.
Result<uint64_t> BufferedFile::ReadThroughBuffer(uint8_t* out, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
      uint64_t avail = buf_start_ + buf_len_ - pos_;
      uint64_t take = std::min(avail, n - done);
      std::memcpy(out + done, buffer_.get() + (pos_ - buf_start_), take);
      done += take;
      pos_ += take;
      continue;
    }
    uint64_t want = n - done;
    if (want >= kReadBufferSize) {
      Result<uint64_t> got = ReadFull(out + done, want, pos_);
      if (!got.ok()) return done > 0 ? Result<uint64_t>(done) : got;
      done += *got;
      pos_ += *got;
      break;
    }
    Result<uint64_t> got = Fill();
    if (!got.ok()) return done > 0 ? Result<uint64_t>(done) : got;
    if (*got == 0) break;
  }
  return done;
}

// Fills the buffer from the position: the bytes it now holds, 0 at the
// end of the file; a failure when the read or the buffer's allocation failed.
Result<uint64_t> BufferedFile::Fill() {
  if (!buffer_) {
    buffer_.reset(
        static_cast<uint8_t*>(::operator new[](kReadBufferSize, kBufferAlignment, std::nothrow)));
  }
  if (!buffer_) return Status::Error(Status::Code::kIoError, "read", name_, ENOMEM);
  // One call: a file shorter than the buffer ends there, and a second call
  // only to be told so costs every small table a system call. A read cut
  // short for another reason leaves the rest to the next fill.
  Result<uint64_t> got = ReadAt(buffer_.get(), kReadBufferSize, pos_);
  if (!got.ok()) {
    buf_len_ = 0;
    return got;
  }
  buf_start_ = pos_;
  buf_len_ = *got;
  return got;
}

Result<uint64_t> BufferedFile::ReadFull(uint8_t* out, uint64_t n, uint64_t at) {
  uint64_t done = 0;
  while (done < n) {
    Result<uint64_t> got = ReadAt(out + done, std::min(n - done, kLargestCall), at + done);
    if (!got.ok()) return done > 0 ? Result<uint64_t>(done) : got;
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

}  // namespace corvex
