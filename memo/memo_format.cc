/*
 * Reads and changes memo root and record bytes at fixed offsets, and turns block numbers into file
 * positions; bounds are summed in 64 bits, so an offset near the 32-bit limit cannot wrap back
 * inside a record.
 */
#include "memo/memo_format.h"

#include <cstring>

#include "table/table_format.h"

namespace corvex {

void MemoRoot::DropFreeEntry(uint32_t k) {
  const uint16_t count = FreeCount();
  if (k >= count) return;
  // Moves count-1-k entries of 8 bytes down one slot: dropping k = 1 of 4 moves entries 2 and 3,
  // and slot 3 keeps its bytes.
  std::memmove(FreeSlot(k), FreeSlot(k + 1), size_t{8} * (count - 1 - k));
  SetStoredFreeCount(static_cast<uint16_t>(count - 1));
}

uint8_t* MemoPointerIn(uint8_t* record, uint32_t record_length, const uint8_t* field_header) {
  const uint32_t offset = FieldOffset(field_header);
  if (uint64_t{offset} + kMemoPointerSize > record_length) return nullptr;
  return record + offset;
}

std::vector<uint32_t> MemoFieldNumbers(const uint8_t* field_headers, uint32_t field_count,
                                       uint32_t record_length) {
  std::vector<uint32_t> numbers;
  for (uint32_t k = 0; k < field_count; ++k) {
    const uint8_t* field = field_headers + size_t{k} * kFieldHeaderSize;
    // Fields whose pointer would pass the record's end are skipped, matching MemoPointerIn's
    // nullptr case.
    if (IsMemoField(FieldType(field)) &&
        uint64_t{FieldOffset(field)} + kMemoPointerSize <= record_length) {
      numbers.push_back(k);
    }
  }
  return numbers;
}

bool SeekToBlock(File& memo, uint32_t block, uint32_t block_size) {
  return SeekTo(memo, MemoBlockOffset(block, block_size));
}

RootWrite WriteMemoRoot(File& memo, const MemoRoot& root) {
  if (memo.Seek(0, SeekFrom::kBegin) != 0) return RootWrite::kSeekFailed;
  const uint32_t size = root.StoredSize();
  if (memo.Write(root.data(), size) != static_cast<int64_t>(size)) return RootWrite::kWriteFailed;
  return RootWrite::kOk;
}

StepOutcome ReadFreeBlockHead(File& memo, uint32_t block_size, uint32_t block, uint32_t* count,
                              uint32_t* next) {
  uint8_t head[kFreeBlockHeadSize];
  // On a missed seek or a short read, count and next stay unwritten.
  if (!SeekToBlock(memo, block, block_size) ||
      memo.Read(head, kFreeBlockHeadSize) != kFreeBlockHeadSize) {
    return StepOutcome::kIoFailed;
  }
  *count = GetU32LE(head);
  *next = GetU32LE(head + 4);
  return StepOutcome::kOk;
}

}  // namespace corvex
