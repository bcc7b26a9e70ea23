// The memo file layout: fixed-size blocks, the first of which form a header
// area that starts with the root (next block and block size big-endian,
// everything else little-endian), the root's free list, and in version 1
// files an extended root of free-chain heads at offset 1024. Records point at
// their values with an 8-byte MemoPointer. Everything is read and written
// through the named accessors here, at fixed offsets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/step_outcome.h"

namespace corvex {

inline constexpr uint32_t kMemoRootSize = 1024;
inline constexpr uint32_t kExtendedRootOffset = 1024;
inline constexpr uint32_t kExtendedRootSize = 1024;
inline constexpr uint32_t kMemoHeaderBytesV0 = 1024;
inline constexpr uint32_t kMemoHeaderBytesV1 = 4096;
inline constexpr uint16_t kFreeListSlots = 126;
inline constexpr uint32_t kExtendedSlots = 128;
inline constexpr uint32_t kMemoPointerSize = 8;
inline constexpr uint32_t kFreeBlockHeadSize = 8;

// The root (bytes 0-1023) and, in a version 1 file, the extended root
// (bytes 1024-2047), as read; repairs change it in place and the whole of it
// is written back, uninterpreted bytes included.
class MemoRoot {
 public:
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* extended_data() { return bytes_.data() + kExtendedRootOffset; }

  uint32_t NextBlock() const { return GetU32BE(&bytes_[0]); }
  void SetNextBlock(uint32_t v) { PutU32BE(&bytes_[0], v); }
  uint32_t BlockSize() const { return GetU32BE(&bytes_[4]); }
  void SetBlockSize(uint32_t v) { PutU32BE(&bytes_[4], v); }
  uint16_t StoredFreeCount() const { return GetU16LE(&bytes_[8]); }
  void SetStoredFreeCount(uint16_t v) { PutU16LE(&bytes_[8], v); }
  uint16_t Version() const { return GetU16LE(&bytes_[10]); }
  void SetVersion(uint16_t v) { PutU16LE(&bytes_[10], v); }

  bool IsKnownVersion() const { return Version() == 0 || Version() == 1; }
  bool HasExtendedRoot() const { return Version() == 1; }
  // 1024 for version 0, 4096 for version 1.
  uint32_t HeaderBytes() const {
    return HasExtendedRoot() ? kMemoHeaderBytesV1 : kMemoHeaderBytesV0;
  }
  // 1024, or 2048 with the extended root.
  uint32_t StoredSize() const { return HasExtendedRoot() ? 2 * kMemoRootSize : kMemoRootSize; }

  // The free count as used: the root holds only 126 slots, so a larger
  // stored count stands for 126.
  uint16_t FreeCount() const {
    return StoredFreeCount() > kFreeListSlots ? kFreeListSlots : StoredFreeCount();
  }
  // Slot k (0-125) of the free list.
  uint32_t FreeRunCount(uint32_t k) const { return GetU32LE(FreeSlot(k)); }
  uint32_t FreeRunFirst(uint32_t k) const { return GetU32LE(FreeSlot(k) + 4); }
  void SetFreeRun(uint32_t k, uint32_t count, uint32_t first) {
    PutU32LE(FreeSlot(k), count);
    PutU32LE(FreeSlot(k) + 4, first);
  }
  // Removes entry k (below FreeCount()): the later entries move down one
  // slot and the count drops by one; the slot left behind keeps its bytes.
  void DropFreeEntry(uint32_t k);

  // Slot s (0-127) of the extended root.
  uint32_t ChainHead(uint32_t s) const { return GetU32LE(ChainSlot(s) + 4); }
  void SetChainSlot(uint32_t s, uint32_t first_word, uint32_t head) {
    PutU32LE(ChainSlot(s), first_word);
    PutU32LE(ChainSlot(s) + 4, head);
  }
  // Drops the chain: both words of the slot become 0; its blocks are left.
  void ClearChain(uint32_t s) { SetChainSlot(s, 0, 0); }

 private:
  uint8_t* FreeSlot(uint32_t k) { return &bytes_[16 + 8 * k]; }
  const uint8_t* FreeSlot(uint32_t k) const { return &bytes_[16 + 8 * k]; }
  uint8_t* ChainSlot(uint32_t s) { return &bytes_[kExtendedRootOffset + 8 * s]; }
  const uint8_t* ChainSlot(uint32_t s) const { return &bytes_[kExtendedRootOffset + 8 * s]; }

  std::array<uint8_t, 2 * kMemoRootSize> bytes_{};
};

// The 8 bytes of a memo-type field in a record.
struct MemoPointer {
  uint32_t first_block = 0;
  uint32_t length = 0;  // bytes; 0: no value
};
inline MemoPointer ReadMemoPointer(const uint8_t* at) {
  return MemoPointer{GetU32LE(at), GetU32LE(at + 4)};
}
inline void WriteMemoPointer(uint8_t* at, MemoPointer pointer) {
  PutU32LE(at, pointer.first_block);
  PutU32LE(at + 4, pointer.length);
}

// Where a memo-type field's pointer sits in a record of `record_length`
// bytes, or nullptr when a damaged field header puts it (partly) outside.
uint8_t* MemoPointerIn(uint8_t* record, uint32_t record_length, const uint8_t* field_header);
inline const uint8_t* MemoPointerIn(const uint8_t* record, uint32_t record_length,
                                    const uint8_t* field_header) {
  return MemoPointerIn(const_cast<uint8_t*>(record), record_length, field_header);
}

// The numbers (from 0, ascending) of the memo-type fields among `field_count`
// headers whose pointers lie within a record: worked out once per table, so
// a record costs its memo fields rather than all its fields.
std::vector<uint32_t> MemoFieldNumbers(const uint8_t* field_headers, uint32_t field_count,
                                       uint32_t record_length);

// Blocks a value of `length` bytes occupies: 0 for length 0, else
// (length - 1) div B + 1. `block_size` must not be 0.
inline uint32_t MemoBlockCount(uint32_t length, uint32_t block_size) {
  return length == 0 ? 0 : (length - 1) / block_size + 1;
}

// The file offset of block n, in 64 bits (never overflows: both factors are
// 32-bit).
inline uint64_t MemoBlockOffset(uint32_t block, uint32_t block_size) {
  return uint64_t{block} * block_size;
}

// Seeks to block n; false unless the position reached is the block's start.
bool SeekToBlock(File& memo, uint32_t block, uint32_t block_size);

// Writes the root back at offset 0 (1024 or 2048 bytes in one write).
enum class RootWrite { kOk, kSeekFailed, kWriteFailed };
RootWrite WriteMemoRoot(File& memo, const MemoRoot& root);

// Reads the 8-byte head of the extended free block `block`: the length of the
// free run starting there, and the next head of its chain (0 ends it).
// Returns kOk, or kIoFailed when the seek or the read fails; logs nothing.
StepOutcome ReadFreeBlockHead(File& memo, uint32_t block_size, uint32_t block, uint32_t* count,
                              uint32_t* next);

// A ZeroBuffer allocation that is also refused above `limit` bytes, so that
// the memo check's memory failures can be reached in tests.
inline bool AllocateWithin(ZeroBuffer& buffer, uint64_t size, uint64_t limit) {
  if (size > limit) {
    buffer.Release();
    return false;
  }
  return buffer.Allocate(size);
}

}  // namespace corvex
