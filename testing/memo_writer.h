// Builds memo files for tests, samples and the benchmark: a root (and an
// extended root for version 1), values placed at blocks, free-list entries
// and extended free-block chains. Nothing is checked: damaged files are made
// as easily as sound ones.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memo/memo_format.h"

namespace corvex::testing {

class MemoBuilder {
 public:
  // Version 0 or 1 (any other value makes a file with that version field).
  // The next block starts at the first block after the header area.
  MemoBuilder(uint16_t version, uint32_t block_size);

  // Root fields set directly (next block, free count...).
  MemoRoot& root() { return root_; }

  // Writes `value` at the next block and advances the next block past it;
  // returns the value's first block.
  uint32_t Append(const std::vector<uint8_t>& value);
  // An Append of `length` bytes of a repeated `fill`.
  uint32_t Append(uint32_t length, uint8_t fill);

  // Places bytes at `block` without touching the root.
  MemoBuilder& Put(uint32_t block, const std::vector<uint8_t>& bytes);

  // Adds a root free-list entry at the current free count.
  MemoBuilder& AddFreeRun(uint32_t first, uint32_t count);

  // Sets extended slot `slot`'s chain head, and writes an extended free-block
  // head (run length, next head) into block `block`.
  MemoBuilder& SetChainHead(uint32_t slot, uint32_t head);
  MemoBuilder& PutFreeBlockHead(uint32_t block, uint32_t count, uint32_t next);

  // The file's size; by default next block x block size, or more when
  // placed bytes or the root reach further.
  std::optional<uint64_t> file_size;

  std::vector<uint8_t> Build() const;
  bool WriteTo(const std::string& path) const;

 private:
  uint32_t block_size_;
  MemoRoot root_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces_;
};

// Writes a memo file front to back without holding it in memory, for files
// of hundreds of MiB. Values and free runs are laid down one after another
// from the first block after the header area, each padded with zeros to a
// block boundary, so the file ends at next block x block size; the root goes
// in last.
class MemoStreamWriter {
 public:
  MemoStreamWriter(uint16_t version, uint32_t block_size);

  // Creates or truncates `path`; false when it cannot.
  bool Open(const std::string& path);

  // Root fields set directly; Finish writes the root as it then stands.
  MemoRoot& root() { return root_; }

  // Writes `length` bytes of `value` at the next block; returns its first
  // block.
  uint32_t Append(const uint8_t* value, uint32_t length);

  // Leaves `count` zero blocks at the next block and enters them in the
  // root's free list; returns the run's first block.
  uint32_t AppendFreeRun(uint32_t count);

  // Writes out what is pending and the root, and closes the file; false
  // when any write failed.
  bool Finish();

 private:
  void Pad(uint64_t bytes);
  void Flush();

  uint32_t block_size_;
  MemoRoot root_;
  std::ofstream out_;
  std::vector<uint8_t> pending_;
};

}  // namespace corvex::testing
