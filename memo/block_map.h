// The BlockMap: one bit per block of a memo file, set when the block is in
// use by a live record's value or by a free run. Header blocks are never
// marked. CheckFreeRun verifies one free run against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/zero_buffer.h"
#include "run/log_file.h"
#include "run/step_outcome.h"

namespace corvex {

class BlockMap {
 public:
  BlockMap() = default;
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;
  BlockMap(BlockMap&& other) noexcept;
  BlockMap& operator=(BlockMap&& other) noexcept;

  // Covers blocks 0 ... (N div 8 + 1) x 8 - 1, all clear: N div 8 + 1 bytes,
  // held in whole 64-bit words. Returns false when the memory is refused or
  // those bytes would exceed `limit`.
  bool Allocate(uint32_t blocks, uint64_t limit);
  void Release();

  // Callers test b < N before asking; a block beyond the map is never
  // reported as used nor marked.
  bool IsSet(uint32_t b) const { return b < bits_ && (Word(b / 64) >> (b % 64) & 1) != 0; }
  void Set(uint32_t b) {
    if (b < bits_) Word(b / 64) |= uint64_t{1} << (b % 64);
  }
  void Clear(uint32_t b) {
    if (b < bits_) Word(b / 64) &= ~(uint64_t{1} << (b % 64));
  }

  // The `count` blocks from `first`: when all lie in the map and none is
  // set, sets them and returns true; else changes nothing and returns
  // false. An empty run is always taken. A value's blocks span a word or
  // two, so the common case is one bounds test and one or two words.
  bool TestAndSetRun(uint32_t first, uint32_t count) {
    if (count == 0) return true;
    const uint64_t end = uint64_t{first} + count;
    if (end > bits_) return false;
    const size_t lo = first / 64;
    const size_t hi = static_cast<size_t>((end - 1) / 64);
    const uint64_t head = ~uint64_t{0} << (first % 64);
    const uint64_t tail = ~uint64_t{0} >> (63 - (end - 1) % 64);
    if (lo == hi) {
      uint64_t& w = Word(lo);
      if ((w & head & tail) != 0) return false;
      w |= head & tail;
      return true;
    }
    return TestAndSetWords(lo, hi, head, tail);
  }
  // Clears the blocks of the run that lie in the map.
  void ClearRun(uint32_t first, uint32_t count);
  // The first block of the run that is set, or first + count when none is
  // (blocks beyond the map count as clear); every block of the run before
  // it that lies in the map is then set. A free run is marked this way up
  // to its first block in use.
  uint64_t SetUpToUsed(uint32_t first, uint32_t count);

  // Marks runs one after another as TestAndSetRun does, refusing too any
  // run outside blocks `begin` ... `end` - 1, and holding the word last
  // marked in a register: values that lie side by side in a word cost no
  // store and reload of that word each. The map may be out of date until
  // Flush() or the marker's end, and must not be used meanwhile.
  class RunMarker {
   public:
    RunMarker(BlockMap& map, uint32_t begin, uint32_t end)
        : map_(map),
          words_(map.WordData()),
          begin_(begin),
          end_(std::min<uint64_t>(end, map.bits_)) {}
    ~RunMarker() { Flush(); }
    RunMarker(const RunMarker&) = delete;
    RunMarker& operator=(const RunMarker&) = delete;

    bool TestAndSetRun(uint32_t first, uint32_t count) {
      if (count == 0) return true;
      const uint64_t last = uint64_t{first} + count - 1;
      if (first < begin_ || last >= end_) return false;
      const size_t w = first / 64;
      if (last / 64 != w) return TestAndSetWide(first, count);
      const uint64_t mask = (~uint64_t{0} >> (63 - (last - first))) << (first % 64);
      if (w != index_) {
        Flush();
        index_ = w;
        word_ = words_[w];
      }
      if ((word_ & mask) != 0) return false;
      word_ |= mask;
      return true;
    }
    void Flush() {
      if (index_ != kNone) words_[index_] = word_;
      index_ = kNone;
    }

   private:
    static constexpr size_t kNone = SIZE_MAX;
    bool TestAndSetWide(uint32_t first, uint32_t count) {
      Flush();
      return map_.TestAndSetRun(first, count);
    }

    BlockMap& map_;
    uint64_t* const words_;
    const uint64_t begin_;
    const uint64_t end_;
    size_t index_ = kNone;
    uint64_t word_ = 0;
  };

  // For two maps of one memo file, marked apart (the two halves of a table
  // scanned at once): whether a block is marked in both, and marking here
  // what `other` marked (within this map). Maps of different sizes always
  // share.
  bool SharesBlockWith(const BlockMap& other) const;
  void Add(const BlockMap& other);

 private:
  uint64_t* WordData() { return reinterpret_cast<uint64_t*>(words_.data()); }
  const uint64_t* WordData() const { return reinterpret_cast<const uint64_t*>(words_.data()); }
  uint64_t& Word(size_t w) { return WordData()[w]; }
  uint64_t Word(size_t w) const { return WordData()[w]; }
  size_t WordCount() const { return words_.size() / 8; }
  bool TestAndSetWords(size_t lo, size_t hi, uint64_t head, uint64_t tail);

  ZeroBuffer words_;
  // Blocks covered: 8 per byte the map stands for. The words' bits beyond
  // it are never set.
  uint64_t bits_ = 0;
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
StepOutcome CheckFreeRun(MemoMode mode, Log& log, uint32_t next_block, FreeRun run, BlockMap& map);

}  // namespace corvex
