// The undo journal's bytes: a file header, then framed records. Shared by
// the writer (JournalFileSystem) and the reader (UndoJournal); the layout is
// described in docs/undo-journal.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/file.h"

namespace corvex::journal {

inline constexpr uint8_t kMagic[8] = {'C', 'V', 'X', 'U', 'N', 'D', 'O', 0x1A};
// Version 2 added the whole-file check to the file record and lets a batch
// hold writes after one that extends a file; version 3 the end record, by
// which a fix that changed nothing is told from a journal that lost its
// records. Journals of versions 1 and 2 are still undone (version 1 without
// the check).
inline constexpr uint32_t kVersion = 3;
inline constexpr uint32_t kVersionWithoutEnd = 2;
inline constexpr uint32_t kVersionWithoutFileCheck = 1;
inline constexpr size_t kHeaderSize = 16;  // magic, version, reserved

// A frame: marker, body length (u64), body, CRC-32C of all that.
inline constexpr uint8_t kMarker[4] = {'J', 'R', 'E', 'C'};
inline constexpr size_t kFrameHead = 12;
inline constexpr size_t kFrameTail = 4;

// kEnd closes the journal of a fix that ran to its end; its file number is
// the count of files the journal names.
enum class RecordType : uint8_t { kFile = 1, kWrite = 2, kLength = 3, kEnd = 4 };

// The fixed part of each body, the type byte included; what follows is the
// path (kFile), the changed runs (kWrite) or the bytes cut off (kLength).
// type, file, device, inode, length, CRC-32C of the whole file (version 2)
inline constexpr size_t kFileFixed = 33;
inline constexpr size_t kFileFixedVersion1 = 29;
// type, file, offset, size, old length, CRC of the new bytes, of the old ones
inline constexpr size_t kWriteFixed = 37;
inline constexpr size_t kLengthFixed = 21;  // type, file, new length, old length
inline constexpr size_t kEndFixed = 5;      // type, files named

// Whether an undo may take `path` from a journal as the name of a file: no
// NUL or other control byte (a path is kept by its length, and the open
// would stop at a NUL the name test never saw), and absolute by
// `is_absolute` (a relative one would be taken from wherever undo runs).
bool UsablePath(const std::string& path, bool is_absolute);

// CRC-32C (Castagnoli), continued from `crc` (0 to start).
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t size);
// The same without the processor's CRC instruction, which Crc32c uses where
// there is one.
uint32_t Crc32cPortable(uint32_t crc, const uint8_t* data, size_t size);

void PutHeader(uint8_t* out, uint32_t version = kVersion);

// How many old bytes a write of `size` bytes at `offset` replaces in a file
// of `old_length` bytes.
inline uint64_t OldBytesOfWrite(uint64_t offset, uint64_t size, uint64_t old_length) {
  return offset >= old_length ? 0 : (size < old_length - offset ? size : old_length - offset);
}

// A write's old bytes where they differ from its new ones: runs, each a
// LEB128 gap from the end of the one before (from the write's offset for
// the first), a LEB128 length and that many old bytes. A repair rewrites
// whole records to change a byte or two in each, so only these are kept.
// Appends the runs of the `size` bytes of `old` against `now` to `runs`.
void AppendChangedRuns(const uint8_t* old, const uint8_t* now, uint64_t size,
                       std::vector<uint8_t>* runs);

struct Run {
  uint64_t offset;  // from the write's offset
  uint64_t size;
  const uint8_t* old;
};

// Reads the run at `*at` (before `end`) that follows one ending at `*next`,
// and moves both past it. False when the bytes are no run.
bool NextRun(const uint8_t** at, const uint8_t* end, uint64_t* next, Run* run);

// A frame being put together: the head and fixed fields are made at once,
// the variable bytes follow through Add, and Tail gives the CRC to close it.
class Frame {
 public:
  // `variable` is the count of bytes that will follow the fixed fields.
  Frame(RecordType type, uint32_t file, size_t fixed, uint64_t variable);

  Frame& U64(uint64_t v);
  Frame& U32(uint32_t v);
  // The head with the fixed fields, counted into the CRC: taken once, after
  // the last field and before any variable byte.
  const std::vector<uint8_t>& Head() {
    crc_ = Crc32c(0, head_.data(), head_.size());
    return head_;
  }
  void Add(const uint8_t* data, size_t size) { crc_ = Crc32c(crc_, data, size); }
  // The closing 4 bytes, once the head and every variable byte went through.
  void Tail(uint8_t* out);

 private:
  std::vector<uint8_t> head_;
  uint32_t crc_ = 0;
};

}  // namespace corvex::journal
