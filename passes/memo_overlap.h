// Blocks found in use twice: the OverlapList the memo check's record pass
// fills, and ReportOverlaps, the second pass over the table that names every
// live record touching a listed block.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/zero_buffer.h"
#include "run/log_file.h"
#include "run/step_outcome.h"
#include "table/open_table.h"

namespace corvex {

// A growable array of block numbers; the same block may appear more than once
// (a block shared by three live records is added twice).
class OverlapList {
 public:
  // `byte_limit` caps the array's memory; growth beyond it fails as a
  // refused allocation would.
  explicit OverlapList(uint64_t byte_limit = std::numeric_limits<uint64_t>::max())
      : byte_limit_(byte_limit) {}

  // Appends `block`. When full, capacity 0 becomes 256 and any other capacity
  // doubles, contents kept. If that memory is not available the failure is
  // logged, the list is emptied (capacity 0) and `block` is not added.
  void Add(Log& log, uint32_t block);

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  uint32_t at(uint32_t i) const { return blocks()[i]; }

  // Sorts ascending; Contains and Largest need it.
  void Sort();
  bool Contains(uint32_t block) const;
  uint32_t Largest() const { return blocks()[count_ - 1]; }

  void Release();

 private:
  uint32_t* blocks() { return reinterpret_cast<uint32_t*>(storage_.data()); }
  const uint32_t* blocks() const { return reinterpret_cast<const uint32_t*>(storage_.data()); }

  ZeroBuffer storage_;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  uint64_t byte_limit_;
};

// Sorts `list` and logs an OVERLAP line for every block of every live
// record's memo value that is in the list, in record, field and block order,
// reading records into the table's record buffer. Returns kOk, or kFailed when a
// record cannot be read (an encrypted record of an unencrypted table is
// skipped). Does not step the progress bar. `*records_named`, when given,
// receives how many records the report named.
StepOutcome ReportOverlaps(OpenTable& table, uint32_t block_size, OverlapList& list,
                           uint32_t* records_named = nullptr);

}  // namespace corvex
