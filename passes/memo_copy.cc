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

Status FetchMemoBlocks(File& memo, Log& log, uint32_t block_size, uint32_t first, uint32_t length,
                       ZeroBuffer* out, uint64_t byte_limit) {
  if (!AllocateWithin(*out, length, byte_limit)) {
    ReportF(log, Problem::kMemoCopyFailed, Where{-1, "", first},
            "    Error allocating %d bytes for memo copy \r\n", static_cast<int32_t>(length));
    return Status::kIoFailed;
  }
  if (!SeekToBlock(memo, first, block_size)) {
    Report(log, Problem::kMemoCopyFailed, "    Error seeking for memo read \r\n",
           Where{-1, "", first});
    out->Release();
    return Status::kIoFailed;
  }
  if (memo.Read(out->data(), length) != static_cast<int64_t>(length)) {
    Report(log, Problem::kMemoCopyFailed, "    Error reading blocks for memo copy \r\n",
           Where{-1, "", first});
    out->Release();
    return Status::kIoFailed;
  }
  return Status::kOk;
}

Status StoreMemoBlocks(File& memo, Log& log, uint32_t block_size, uint32_t block, uint32_t length,
                       const uint8_t* bytes) {
  if (!SeekToBlock(memo, block, block_size)) {
    Report(log, Problem::kMemoCopyFailed, "    Error seeking for memo write \r\n",
           Where{-1, "", block});
    return Status::kIoFailed;
  }
  if (memo.Write(bytes, length) != static_cast<int64_t>(length)) {
    Report(log, Problem::kMemoCopyFailed, "    Error writing blocks for memo copy \r\n",
           Where{-1, "", block});
    return Status::kIoFailed;
  }
  return Status::kOk;
}

Status CopyMemoValue(OpenTable& table, File& memo, uint32_t block_size, uint32_t n, uint32_t k,
                     uint8_t* record, uint32_t first, uint32_t blocks, MemoAppend& append) {
  const TableHeader& header = table.header;
  Log& log = table.log;
  const uint8_t* field = table.field_headers.data() + size_t{k} * kFieldHeaderSize;
  uint8_t* at = MemoPointerIn(record, header.RecordLength(), field);
  if (at == nullptr) return Status::kFailed;  // callers pass only fields that fit
  const uint32_t length = ReadMemoPointer(at).length;

  const bool past_end = MemoBlockOffset(first, block_size) + length > append.file_size;
  const bool beyond_block_numbers = uint64_t{append.next_block} + blocks > UINT32_MAX;
  if (past_end || beyond_block_numbers) {
    WriteMemoPointer(at, MemoPointer{});
    const Status status = StoreRecord(table, n, record);
    return status != Status::kOk ? status : Status::kPointerReset;
  }

  {
    ZeroBuffer value;
    Status status =
        FetchMemoBlocks(memo, log, block_size, first, length, &value, append.byte_limit);
    if (status != Status::kOk) return status;
    status = StoreMemoBlocks(memo, log, block_size, append.next_block, length, value.data());
    if (status != Status::kOk) return status;
  }
  if (append.before_pointing && !append.before_pointing(append.next_block + blocks)) {
    return Status::kIoFailed;
  }

  WriteMemoPointer(at, MemoPointer{append.next_block, length});
  append.next_block += blocks;
  return StoreRecord(table, n, record);
}

}  // namespace corvex
