// The copy of a shared memo value, for the memo repair: the record that
// claimed the blocks second gets its own copy at the end of the memo file.
//
// Relies on: the memo check's walk having found the value's blocks shared,
// and on the append block and file size it worked out from the memo root
// (the real end of the file when the root claims more).
//
// Leaves behind: the value's bytes appended and the append block moved past
// them, the caller told before the record points there (so that the root
// claims the blocks first), and the record stored with its new pointer; or,
// for a value that cannot be copied, the record stored with its pointer
// reset to zero.

#include "passes/memo_copy.h"

#include "memo/memo_format.h"
#include "table/record_io.h"

namespace corvex {

StepOutcome FetchMemoBlocks(const MemoBlockFile& memo, MemoExtent extent, ZeroBuffer* out,
                            uint64_t byte_limit) {
  Log& log = memo.log;
  const uint32_t first = extent.first;
  const uint32_t length = extent.length;
  if (!AllocateWithin(*out, length, byte_limit)) {
    ReportF(log, Problem::kMemoCopyFailed, Where{-1, "", first},
            "    Error allocating %d bytes for memo copy \r\n", static_cast<int32_t>(length));
    return StepOutcome::kIoFailed;
  }
  if (!SeekToBlock(memo.file, first, memo.block_size)) {
    Report(log, Problem::kMemoCopyFailed, "    Error seeking for memo read \r\n",
           Where{-1, "", first});
    out->Release();
    return StepOutcome::kIoFailed;
  }
  if (memo.file.Read(out->data(), length) != static_cast<int64_t>(length)) {
    Report(log, Problem::kMemoCopyFailed, "    Error reading blocks for memo copy \r\n",
           Where{-1, "", first});
    out->Release();
    return StepOutcome::kIoFailed;
  }
  return StepOutcome::kOk;
}

StepOutcome StoreMemoBlocks(const MemoBlockFile& memo, MemoExtent extent, const uint8_t* bytes) {
  Log& log = memo.log;
  const uint32_t block = extent.first;
  const uint32_t length = extent.length;
  if (!SeekToBlock(memo.file, block, memo.block_size)) {
    Report(log, Problem::kMemoCopyFailed, "    Error seeking for memo write \r\n",
           Where{-1, "", block});
    return StepOutcome::kIoFailed;
  }
  if (memo.file.Write(bytes, length) != static_cast<int64_t>(length)) {
    Report(log, Problem::kMemoCopyFailed, "    Error writing blocks for memo copy \r\n",
           Where{-1, "", block});
    return StepOutcome::kIoFailed;
  }
  return StepOutcome::kOk;
}

StepOutcome CopyMemoValue(OpenTable& table, const MemoBlockFile& memo, const SharedValue& value,
                          MemoAppend& append) {
  const TableHeader& header = table.header;
  const uint32_t n = value.record;
  const uint32_t k = value.field;
  uint8_t* const record = value.record_bytes;
  const uint32_t first = value.first;
  const uint32_t blocks = value.blocks;
  const uint8_t* field = table.field_headers.data() + size_t{k} * kFieldHeaderSize;
  uint8_t* at = MemoPointerIn(record, header.RecordLength(), field);
  if (at == nullptr) return StepOutcome::kFailed;  // callers pass only fields that fit
  const uint32_t length = ReadMemoPointer(at).length;

  const bool past_end = MemoBlockOffset(first, memo.block_size) + length > append.file_size;
  const bool beyond_block_numbers = uint64_t{append.next_block} + blocks > UINT32_MAX;
  if (past_end || beyond_block_numbers) {
    WriteMemoPointer(at, MemoPointer{});
    const StepOutcome status =
        append.store ? append.store(n, record) : StoreRecord(table, n, record);
    return status != StepOutcome::kOk ? status : StepOutcome::kPointerReset;
  }

  {
    ZeroBuffer bytes;
    StepOutcome status = FetchMemoBlocks(memo, {first, length}, &bytes, append.byte_limit);
    if (status != StepOutcome::kOk) return status;
    status = StoreMemoBlocks(memo, {append.next_block, length}, bytes.data());
    if (status != StepOutcome::kOk) return status;
  }
  if (append.before_pointing && !append.before_pointing(append.next_block + blocks)) {
    return StepOutcome::kIoFailed;
  }

  WriteMemoPointer(at, MemoPointer{append.next_block, length});
  append.next_block += blocks;
  return append.store ? append.store(n, record) : StoreRecord(table, n, record);
}

}  // namespace corvex
