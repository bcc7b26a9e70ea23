#include "memo/block_map.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "memo/memo_format.h"

namespace corvex {
namespace {

// The bits of a word from bit `from` (0-63) up.
uint64_t From(uint64_t from) { return ~uint64_t{0} << from; }
// The bits of a word below bit `to` (0-64).
uint64_t Below(uint64_t to) { return to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1; }

}  // namespace

BlockMap::BlockMap(BlockMap&& other) noexcept
    : words_(std::move(other.words_)), bits_(std::exchange(other.bits_, 0)) {}

BlockMap& BlockMap::operator=(BlockMap&& other) noexcept {
  if (this != &other) {
    words_ = std::move(other.words_);
    bits_ = std::exchange(other.bits_, 0);
  }
  return *this;
}

bool BlockMap::Allocate(uint32_t blocks, uint64_t limit) {
  Release();
  const uint64_t bytes = uint64_t{blocks} / 8 + 1;
  // The words round the map up to 8 bytes; the limit is on what the map
  // stands for.
  if (bytes > limit || !words_.Allocate((bytes + 7) / 8 * 8)) return false;
  bits_ = bytes * 8;
  return true;
}

void BlockMap::Release() {
  words_.Release();
  bits_ = 0;
}

bool BlockMap::TestAndSetWords(size_t lo, size_t hi, uint64_t head, uint64_t tail) {
  if ((Word(lo) & head) != 0 || (Word(hi) & tail) != 0) return false;
  for (size_t w = lo + 1; w < hi; ++w) {
    if (Word(w) != 0) return false;
  }
  Word(lo) |= head;
  for (size_t w = lo + 1; w < hi; ++w) Word(w) = ~uint64_t{0};
  Word(hi) |= tail;
  return true;
}

void BlockMap::ClearRun(uint32_t first, uint32_t count) {
  const uint64_t end = std::min(uint64_t{first} + count, bits_);
  for (uint64_t b = first; b < end;) {
    const uint64_t to = std::min(end - b / 64 * 64, uint64_t{64});
    Word(b / 64) &= ~(From(b % 64) & Below(to));
    b = b / 64 * 64 + 64;
  }
}

uint64_t BlockMap::SetUpToUsed(uint32_t first, uint32_t count) {
  const uint64_t end = uint64_t{first} + count;
  const uint64_t in_map = std::min(end, bits_);
  for (uint64_t b = first; b < in_map;) {
    const uint64_t base = b / 64 * 64;
    const uint64_t mask = From(b - base) & Below(std::min(in_map - base, uint64_t{64}));
    uint64_t& word = Word(b / 64);
    if (const uint64_t used = word & mask; used != 0) {
      const auto at = static_cast<uint64_t>(std::countr_zero(used));
      word |= mask & Below(at);
      return base + at;
    }
    word |= mask;
    b = base + 64;
  }
  return end;
}

bool BlockMap::SharesBlockWith(const BlockMap& other) const {
  if (other.bits_ != bits_) return true;
  const size_t words = WordCount();
  for (size_t w = 0; w < words; ++w) {
    if ((Word(w) & other.Word(w)) != 0) return true;
  }
  return false;
}

void BlockMap::Add(const BlockMap& other) {
  const size_t words = std::min(WordCount(), other.WordCount());
  for (size_t w = 0; w < words; ++w) {
    // A larger map's blocks past this one's end stay out of it.
    const uint64_t base = uint64_t{w} * 64;
    Word(w) |= other.Word(w) & Below(std::min(bits_ - base, uint64_t{64}));
  }
}

StepOutcome CheckFreeRun(MemoMode mode, Log& log, uint32_t next_block, FreeRun run, BlockMap& map) {
  const bool fix = mode == MemoMode::kFix;
  // The blocks below N are marked up to the first one in use; a run that
  // gets past them all meets the end of the file.
  const uint32_t below_end =
      run.first >= next_block ? 0 : std::min(run.count, next_block - run.first);
  const uint64_t bad = map.SetUpToUsed(run.first, below_end);
  if (bad == uint64_t{run.first} + run.count) return StepOutcome::kOk;
  // Cannot wrap: block 0xFFFFFFFF is never below N, so the walk ends there.
  const auto b = static_cast<uint32_t>(bad);
  if (b >= next_block) {
    if (!fix) {
      ReportF(log, Problem::kMemoFreePastEnd, Where{-1, "", b},
              "    ERROR:  Free list entry points to block %d which is past the end of the "
              "file.\r\n",
              static_cast<int32_t>(b));
    }
    return StepOutcome::kProblems;
  }
  if (!fix) {
    ReportF(log, Problem::kMemoFreeRun, Where{-1, "", b},
            "    ERROR:  Free list entry points to used block %d.\r\n", static_cast<int32_t>(b));
  }
  return StepOutcome::kProblems;
}

}  // namespace corvex
