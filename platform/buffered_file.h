// The read buffer every platform's file handle shares: a record scan costs
// no system call per record, and writes go straight to the file. A platform
// supplies only positional reads and writes and the few calls on the handle.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/file.h"

namespace corvex {

inline constexpr uint64_t kReadBufferSize = uint64_t{1} << 20;

class BufferedFile : public File {
 public:
  // `name` is the file's path, for the messages of its failures.
  explicit BufferedFile(std::string name) : name_(std::move(name)) {}
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  Result<uint64_t> Read(void* buf, uint64_t n) override {
    // The record scan's case, once per record: the bytes lie wholly in the
    // buffer. Kept apart from the refill so that it costs one copy.
    const uint64_t offset = pos_ - buf_start_;
    if (pos_ >= buf_start_ && offset < buf_len_ && n <= buf_len_ - offset) {
      std::memcpy(buf, buffer_.get() + offset, n);
      pos_ += n;
      return n;
    }
    return ReadThroughBuffer(static_cast<uint8_t*>(buf), n);
  }

  BufferedBytes Buffered() override;
  uint8_t* BufferedForChange() override;
  Result<uint64_t> Write(const void* buf, uint64_t n) override;
  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override;
  Status Sync() override { return SyncData(); }
  // Hands over the whole pages written since the last call; a page only
  // partly written waits for the next, as a walk writing back record
  // batches may write the rest of it next, and a page written out twice
  // costs the device twice.
  void StartWriteBack() override;
  Status SetLength(uint64_t length) override;

  const std::string& name() const { return name_; }

 protected:
  // Reads up to `n` bytes at `at` in one call, going on after
  // interruptions: the number read (0 at the end).
  virtual Result<uint64_t> ReadAt(uint8_t* out, uint64_t n, uint64_t at) = 0;
  // Writes up to `n` bytes at `at` in one call, as ReadAt.
  virtual Result<uint64_t> WriteAt(const uint8_t* in, uint64_t n, uint64_t at) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Status SyncData() = 0;
  virtual Status Truncate(uint64_t length) = 0;
  // Starts the write-out of bytes [at, at + n), whole pages, without
  // waiting; nothing where the system cannot.
  virtual void WriteBackAt(uint64_t at, uint64_t n) {
    (void)at;
    (void)n;
  }

 private:
  Result<uint64_t> ReadThroughBuffer(uint8_t* out, uint64_t n);
  Result<uint64_t> Fill();
  Result<uint64_t> ReadFull(uint8_t* out, uint64_t n, uint64_t at);

  // The buffer starts on a cache line: the kernel copies a read into a
  // buffer that does not at half the speed where the file offset does.
  static constexpr std::align_val_t kBufferAlignment{64};
  struct AlignedDelete {
    void operator()(uint8_t* p) const { ::operator delete[](p, kBufferAlignment); }
  };

  std::string name_;
  uint64_t pos_ = 0;
  std::unique_ptr<uint8_t[], AlignedDelete> buffer_;
  uint64_t buf_start_ = 0;
  uint64_t buf_len_ = 0;
  // The bytes written since the last write-back hint, as one span.
  uint64_t unhinted_from_ = 0;
  uint64_t unhinted_to_ = 0;
};

// The page size the write-back hints round to.
inline constexpr uint64_t kWriteBackPage = 4096;

}  // namespace corvex
