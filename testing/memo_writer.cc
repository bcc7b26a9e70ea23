/*
 * Builds memo files in two ways. MemoBuilder keeps the root and a list of byte pieces at file
 * offsets in memory, and lays them all into one zero-filled buffer in Build. MemoStreamWriter
 * writes values and free runs in order through a chunked buffer, then seeks back and writes the
 * root over the start of the file, so it must be used as Open, then Append or AppendFreeRun, then
 * Finish. Both start the next block at the first block after the header area and move it past each
 * value they add.
 */
#include "testing/memo_writer.h"

#include <algorithm>
#include <cstring>

#include "testing/table_writer.h"

namespace corvex::testing {

MemoBuilder::MemoBuilder(uint16_t version, uint32_t block_size) : block_size_(block_size) {
  root_.SetVersion(version);
  root_.SetBlockSize(block_size);
  const uint32_t header = root_.HeaderBytes();
  // Rounds the header up to whole blocks: a 100-byte header area with 64-byte blocks gives block
  // 2. A block size of 0 leaves the next block at 0 instead of dividing by zero.
  root_.SetNextBlock(block_size == 0 ? 0 : (header + block_size - 1) / block_size);
}

uint32_t MemoBuilder::Append(const std::vector<uint8_t>& value) {
  const uint32_t first = root_.NextBlock();
  Put(first, value);
  root_.SetNextBlock(first + MemoBlockCount(static_cast<uint32_t>(value.size()), block_size_));
  return first;
}

uint32_t MemoBuilder::Append(uint32_t length, uint8_t fill) {
  return Append(std::vector<uint8_t>(length, fill));
}

MemoBuilder& MemoBuilder::Put(uint32_t block, const std::vector<uint8_t>& bytes) {
  // Pieces are kept in call order, and Build copies them in that order, so a later piece
  // overwrites an earlier one where the two overlap.
  pieces_.emplace_back(MemoBlockOffset(block, block_size_), bytes);
  return *this;
}

MemoBuilder& MemoBuilder::AddFreeRun(uint32_t first, uint32_t count) {
  // The new entry goes at index StoredFreeCount, and the count then grows by one, so entries fill
  // the root's list in call order.
  const uint16_t k = root_.StoredFreeCount();
  root_.SetFreeRun(k, count, first);
  root_.SetStoredFreeCount(static_cast<uint16_t>(k + 1));
  return *this;
}

MemoBuilder& MemoBuilder::SetChainHead(uint32_t slot, uint32_t head) {
  root_.SetChainSlot(slot, 0, head);
  return *this;
}

MemoBuilder& MemoBuilder::PutFreeBlockHead(uint32_t block, uint32_t count, uint32_t next) {
  std::vector<uint8_t> head(kFreeBlockHeadSize);
  PutU32LE(head.data(), count);
  PutU32LE(head.data() + 4, next);
  return Put(block, head);
}

std::vector<uint8_t> MemoBuilder::Build() const {
  // The size is the largest of the end of the next block, the stored root and the end of each
  // placed piece.
  uint64_t size =
      std::max<uint64_t>(MemoBlockOffset(root_.NextBlock(), block_size_), root_.StoredSize());
  for (const auto& [offset, bytes] : pieces_) size = std::max(size, offset + bytes.size());
  // A set size is taken as it is, however many blocks the root claims.
  if (file_size) size = *file_size;
  std::vector<uint8_t> out(size, 0);
  // The root is copied before the pieces, so a piece placed over the root's bytes wins. A set size
  // shorter than the root cuts the root as well.
  std::memcpy(out.data(), root_.data(), std::min<uint64_t>(root_.StoredSize(), size));
  for (const auto& [offset, bytes] : pieces_) {
    // A piece starting at or past a set size is dropped, and one crossing it is cut at the size.
    if (offset >= size) continue;
    const uint64_t n = std::min<uint64_t>(bytes.size(), size - offset);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
              out.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return out;
}

bool MemoBuilder::WriteTo(const std::string& path) const { return WriteBytes(path, Build()); }

namespace {
constexpr size_t kStreamChunk = size_t{1} << 20;
}  // namespace

MemoStreamWriter::MemoStreamWriter(uint16_t version, uint32_t block_size)
    : block_size_(block_size) {
  root_.SetVersion(version);
  root_.SetBlockSize(block_size);
  const uint32_t header = root_.HeaderBytes();
  root_.SetNextBlock(block_size == 0 ? 0 : (header + block_size - 1) / block_size);
}

bool MemoStreamWriter::Open(const std::string& path) {
  if (block_size_ == 0) return false;
  out_.open(path, std::ios::binary | std::ios::trunc);
  // The header area; the root is written over its start by Finish.
  Pad(MemoBlockOffset(root_.NextBlock(), block_size_));
  return static_cast<bool>(out_);
}

uint32_t MemoStreamWriter::Append(const uint8_t* value, uint32_t length) {
  const uint32_t first = root_.NextBlock();
  const uint32_t blocks = MemoBlockCount(length, block_size_);
  pending_.insert(pending_.end(), value, value + length);
  // Zeros fill out the value's last block: if 100 bytes count as 2 blocks of 64, then 28 zeros
  // follow.
  Pad(uint64_t{blocks} * block_size_ - length);
  root_.SetNextBlock(first + blocks);
  return first;
}

uint32_t MemoStreamWriter::AppendFreeRun(uint32_t count) {
  const uint32_t first = root_.NextBlock();
  Pad(uint64_t{count} * block_size_);
  root_.SetNextBlock(first + count);
  const uint16_t k = root_.StoredFreeCount();
  root_.SetFreeRun(k, count, first);
  root_.SetStoredFreeCount(static_cast<uint16_t>(k + 1));
  return first;
}

bool MemoStreamWriter::Finish() {
  Flush();
  // Pending bytes are flushed before the seek so that they land at their own offsets and not over
  // the root.
  out_.seekp(0);
  out_.write(reinterpret_cast<const char*>(root_.data()), root_.StoredSize());
  out_.close();
  return static_cast<bool>(out_);
}

void MemoStreamWriter::Pad(uint64_t bytes) {
  while (bytes > 0) {
    // Room is what is left in the current chunk. Take is at least 1, so that when an Append has
    // already grown pending past the chunk, one byte is added and the flush below then runs.
    const uint64_t room = kStreamChunk - std::min<uint64_t>(pending_.size(), kStreamChunk);
    const uint64_t take = std::max<uint64_t>(1, std::min(bytes, room));
    pending_.resize(pending_.size() + static_cast<size_t>(take), 0);
    bytes -= take;
    if (pending_.size() >= kStreamChunk) Flush();
  }
  // With nothing to pad the loop does not run, so this is the flush for a value at least one chunk
  // long.
  if (pending_.size() >= kStreamChunk) Flush();
}

void MemoStreamWriter::Flush() {
  out_.write(reinterpret_cast<const char*>(pending_.data()),
             static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
}

}  // namespace corvex::testing
