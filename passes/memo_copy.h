// The repair of a shared memo value: the record that claimed the blocks
// second gets its own copy of the bytes at the end of the memo file.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/log_file.h"
#include "table/open_table.h"

namespace corvex {

// An open memo file with its block size, and the log its transfers report
// their failures to.
struct MemoBlockFile {
  File& file;
  Log& log;
  uint32_t block_size;
};

// `length` bytes from block `first` on.
struct MemoExtent {
  uint32_t first;
  uint32_t length;
};

// Reads `extent` into `*out` (a new zero-filled buffer, refused above
// `byte_limit`). Returns kOk, or kIoFailed after logging an allocation, seek
// or read failure.
StepOutcome FetchMemoBlocks(const MemoBlockFile& memo, MemoExtent extent, ZeroBuffer* out,
                            uint64_t byte_limit = std::numeric_limits<uint64_t>::max());

// Writes `bytes` over `extent`. Returns kOk, or kIoFailed after logging a
// seek or write failure.
StepOutcome StoreMemoBlocks(const MemoBlockFile& memo, MemoExtent extent, const uint8_t* bytes);

// Where a copy goes and how much memory it may take.
struct MemoAppend {
  uint64_t file_size;   // of the memo file, as found when it was opened
  uint32_t next_block;  // the append block: advanced past each copy
  uint64_t byte_limit = std::numeric_limits<uint64_t>::max();
  // Called with the block after a copy once its bytes are written and
  // before the record points at it; false stops the copy (logged by it).
  std::function<bool(uint32_t end)> before_pointing;
  // Writes record n as the copy left it (StoreRecord when unset): the memo
  // check holds such writes until the copies they point at are synced.
  std::function<StepOutcome(uint32_t n, uint8_t* record)> store;
};

// A value to be given its own copy: that of memo field `field` of record
// `record`, whose `blocks` blocks from `first` another value holds too.
struct SharedValue {
  uint32_t record;
  uint32_t field;
  uint8_t* record_bytes;  // the record, read plainly
  uint32_t first;
  uint32_t blocks;
};

// Gives the record its own copy of `value`: the bytes are appended at the
// append block, `append.before_pointing` called, the pointer moved there,
// the append block advanced and the record stored. A value that runs past
// the end of the memo file, or whose copy would need block numbers beyond
// 32 bits, cannot be copied: its pointer is zeroed and the record stored
// instead. Returns kOk = copied, kPointerReset = pointer reset, otherwise the
// failing step's status (logged by that step).
StepOutcome CopyMemoValue(OpenTable& table, const MemoBlockFile& memo, const SharedValue& value,
                          MemoAppend& append);

}  // namespace corvex
