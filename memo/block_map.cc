#include "memo/block_map.h"

#include "memo/memo_format.h"

namespace corvex {

bool BlockMap::Allocate(uint32_t blocks, uint64_t limit) {
  return AllocateWithin(bits_, uint64_t{blocks} / 8 + 1, limit);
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
