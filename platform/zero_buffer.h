// A zero-filled heap buffer that reports allocation failure instead of
// throwing. calloc keeps a huge request cheap until its pages are touched,
// which matters when a damaged header asks for gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corvex {

class ZeroBuffer {
 public:
  ZeroBuffer() = default;
  ZeroBuffer(const ZeroBuffer&) = delete;
  ZeroBuffer& operator=(const ZeroBuffer&) = delete;
  ZeroBuffer(ZeroBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ZeroBuffer& operator=(ZeroBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~ZeroBuffer() { Release(); }

  // Replaces the contents with `size` zero bytes. A request for 0 bytes
  // yields no buffer and counts as a failure, as does a refused allocation.
  bool Allocate(uint64_t size) {
    Release();
    if (size == 0 || size > SIZE_MAX) return false;
    data_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
    if (data_ == nullptr) return false;
    size_ = static_cast<size_t>(size);
    return true;
  }

  void Release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
  }

  // Grows to `size` bytes keeping the contents; new bytes are zero.
  bool Grow(uint64_t size) {
    if (size <= size_) return true;
    if (size > SIZE_MAX) return false;
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, static_cast<size_t>(size)));
    if (grown == nullptr) return false;
    std::memset(grown + size_, 0, static_cast<size_t>(size) - size_);
    data_ = grown;
    size_ = static_cast<size_t>(size);
    return true;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace corvex
