// The overlap report of the memo check: a second walk over the table's
// records that names every live record whose memo value touches a block
// found in use twice.
//
// Relies on: the list of shared blocks the memo check's first walk filled
// (a block shared by three records is in it twice).
//
// Leaves behind: log lines only (it changes no file), the list sorted, and
// the table's record buffer holding the last record read.

#include "passes/memo_overlap.h"

#include <algorithm>
#include <vector>

#include "memo/memo_format.h"
#include "table/record_io.h"

namespace corvex {

void OverlapList::Add(Log& log, uint32_t block) {
  if (count_ == capacity_) {
    // Doubling past 2^31 entries would wrap the 32-bit capacity.
    const uint64_t grown = capacity_ == 0 ? 256 : uint64_t{capacity_} * 2;
    const uint64_t bytes = grown * sizeof(uint32_t);
    bool ok = grown <= std::numeric_limits<uint32_t>::max() && bytes <= byte_limit_;
    if (ok) ok = capacity_ == 0 ? storage_.Allocate(bytes) : storage_.Grow(bytes);
    if (!ok) {
      Report(log, Problem::kOutOfMemory,
             "    ERROR - Could not allocate memory for overlap block list.\r\n");
      Release();
      return;
    }
    capacity_ = static_cast<uint32_t>(grown);
  }
  blocks()[count_++] = block;
}

void OverlapList::Sort() { std::sort(blocks(), blocks() + count_); }

bool OverlapList::Contains(uint32_t block) const {
  return std::binary_search(blocks(), blocks() + count_, block);
}

void OverlapList::Release() {
  storage_.Release();
  count_ = 0;
  capacity_ = 0;
}

StepOutcome ReportOverlaps(OpenTable& table, uint32_t block_size, OverlapList& list,
                           uint32_t* records_named) {
  uint32_t named = 0;
  if (records_named == nullptr) records_named = &named;
  *records_named = 0;
  const TableHeader& header = table.header;
  Log& log = table.log;
  if (list.empty()) return StepOutcome::kOk;
  list.Sort();
  const uint64_t largest = list.Largest();
  const uint32_t record_count = header.RecordCount();
  uint8_t* record = table.record_buffer.data();
  const std::vector<uint32_t> memo_fields =
      MemoFieldNumbers(table.field_headers.data(), header.FieldCount(), header.RecordLength());
  for (uint64_t n64 = 1; n64 <= record_count; ++n64) {
    const uint32_t n = static_cast<uint32_t>(n64);
    const StepOutcome status = FetchRecord(table, n, record);
    if (status == StepOutcome::kEncryptedRecord) continue;
    if (status != StepOutcome::kOk) return StepOutcome::kFailed;
    if ((record[0] & kRecordDeleted) != 0) continue;
    bool named_here = false;
    for (const uint32_t k : memo_fields) {
      const uint8_t* field = table.field_headers.data() + size_t{k} * kFieldHeaderSize;
      const uint8_t* at = MemoPointerIn(record, header.RecordLength(), field);
      if (at == nullptr) continue;
      const MemoPointer pointer = ReadMemoPointer(at);
      const uint32_t blocks = MemoBlockCount(pointer.length, block_size);
      // Block numbers taken in 64 bits: a value near the top of the range
      // must not wrap onto low listed blocks, and nothing past the largest
      // listed block can match.
      for (uint64_t b = pointer.first_block; b < uint64_t{pointer.first_block} + blocks; ++b) {
        if (b > largest) break;
        if (list.Contains(static_cast<uint32_t>(b))) {
          ReportF(log, Problem::kMemoOverlap, Where{n, "", static_cast<int64_t>(b)},
                  "    OVERLAP ERROR: Record %u points to overlapped block %u\r\n", n,
                  static_cast<uint32_t>(b));
          named_here = true;
        }
      }
    }
    if (named_here) ++*records_named;
  }
  return StepOutcome::kOk;
}

}  // namespace corvex
