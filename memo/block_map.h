// The BlockMap: one bit per block of a memo file, set when the block is in
// use by a live record's value or by a free run. Header blocks are never
// marked. CheckFreeRun verifies one free run against it.
#pragma once

#include <cstdint>

#include "platform/zero_buffer.h"
#include "run/log_file.h"
#include "run/status.h"

namespace corvex {

class BlockMap {
 public:
  // Covers blocks 0 ... blocks - 1 (N div 8 + 1 bytes, zero-filled). Returns
  // false when the memory is refused or the bytes would exceed `limit`.
  bool Allocate(uint32_t blocks, uint64_t limit);
  void Release() { bits_.Release(); }

  // Callers test b < N before asking; a block beyond the map is never
  // reported as used nor marked.
  bool IsSet(uint32_t b) const {
    return b / 8 < bits_.size() && (bits_.data()[b / 8] & (1u << (b % 8))) != 0;
  }
  void Set(uint32_t b) {
    if (b / 8 < bits_.size()) bits_.data()[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
  void Clear(uint32_t b) {
    if (b / 8 < bits_.size()) bits_.data()[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
  }

  // For two maps of one memo file, marked apart (the two halves of a table
  // scanned at once): whether a block is marked in both, and marking here
  // what `other` marked. Maps of different sizes always share.
  bool SharesBlockWith(const BlockMap& other) const;
  void Add(const BlockMap& other);

 private:
  ZeroBuffer bits_;
};

// How the memo check treats what it finds: reports it, or repairs it.
enum class MemoMode { kCheck, kFix };

// `count` blocks from `first`, as a free-list entry gives them.
struct FreeRun {
  uint32_t first;
  uint32_t count;
};

// Verifies `run` against the map of a file of `next_block` blocks, marking
// each block as it goes. Returns kOk when the run is fine, kProblems at the
// first block past the end or already in use (that line is logged in check mode
// only; blocks before it stay marked). The run is not tested against the
// header area.
Status CheckFreeRun(MemoMode mode, Log& log, uint32_t next_block, FreeRun run, BlockMap& map);

}  // namespace corvex
