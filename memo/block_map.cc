#include "memo/block_map.h"

#include <algorithm>
#include <cstring>

#include "memo/memo_format.h"

namespace corvex {

bool BlockMap::Allocate(uint32_t blocks, uint64_t limit) {
  return AllocateWithin(bits_, uint64_t{blocks} / 8 + 1, limit);
}

bool BlockMap::SharesBlockWith(const BlockMap& other) const {
  const size_t size = bits_.size();
  if (other.bits_.size() != size) return true;
  const uint8_t* a = bits_.data();
  const uint8_t* b = other.bits_.data();
  size_t i = 0;
  uint64_t common = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    common |= x & y;
  }
  for (; i < size; ++i) common |= a[i] & b[i];
  return common != 0;
}

void BlockMap::Add(const BlockMap& other) {
  const size_t size = std::min(bits_.size(), other.bits_.size());
  for (size_t i = 0; i < size; ++i) bits_.data()[i] |= other.bits_.data()[i];
}

Status CheckFreeRun(MemoMode mode, Log& log, uint32_t next_block, FreeRun run, BlockMap& map) {
  const bool fix = mode == MemoMode::kFix;
  const uint32_t first = run.first;
  for (uint32_t i = 0; i < run.count; ++i) {
    // Cannot wrap: block 0xFFFFFFFF is never below N, so the walk ends there.
    const uint32_t b = first + i;
    if (b >= next_block) {
      if (!fix) {
        ReportF(log, Problem::kMemoFreePastEnd, Where{-1, "", b},
                "    ERROR:  Free list entry points to block %d which is past the end of the "
                "file.\r\n",
                static_cast<int32_t>(b));
      }
      return Status::kProblems;
    }
    if (map.IsSet(b)) {
      if (!fix) {
        ReportF(log, Problem::kMemoFreeRun, Where{-1, "", b},
                "    ERROR:  Free list entry points to used block %d.\r\n",
                static_cast<int32_t>(b));
      }
      return Status::kProblems;
    }
    map.Set(b);
  }
  return Status::kOk;
}

}  // namespace corvex
