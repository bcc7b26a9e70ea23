/*
 * Opens a table file for a pass, reads its fixed header, sizes the two lent buffers from that
 * header, and loads the field headers to find where the counter fields lie. Open, ReadHeader and
 * AllocateBuffers must run before LoadFieldHeaders, which takes FieldCount from the header and
 * writes into the field header buffer.
 */
#include "table/open_table.h"

#include <cerrno>

#include "run/step_outcome.h"

namespace corvex {
namespace {

// The offset is kept only when the whole value fits, and the sum is taken in 64 bits so it cannot
// wrap. With a record length of 24, an 8-byte field at 20 ends at 28 and gives 0, while a 4-byte
// field at 20 ends at 24 and is kept.
uint32_t FieldIfFits(uint32_t offset, uint32_t width, uint32_t record_length) {
  return uint64_t{offset} + width > record_length ? 0 : offset;
}

}  // namespace

IoResult OpenTable::Open(FileSystem& fs, OpenMode mode) {
  // Cleared so that the errno reported on failure comes from this open alone.
  errno = 0;
  file = fs.Open(path, mode);
  if (file) return {true, 0, {}};
  IoResult failed{false, errno, {}};
  // Only an open for writing is refused by a layer above the disk.
  if (mode != OpenMode::kRead && mode != OpenMode::kReadNoLink) failed.refusal = fs.WriteRefusal();
  return failed;
}

bool OpenTable::ReadHeader() {
  return file->Read(header.data(), kTableHeaderSize) == kTableHeaderSize;
}

bool OpenTable::AllocateBuffers() {
  // RecordLength + 1 in 64 bits: a length of 0xFFFFFFFF asks for 4 GiB and
  // fails like any refused allocation.
  if (record_buffer.Allocate(uint64_t{header.RecordLength()} + 1) &&
      field_headers.Allocate(uint64_t{header.FieldCount()} * kFieldHeaderSize)) {
    return true;
  }
  ReleaseBuffers();
  return false;
}

void OpenTable::ReleaseBuffers() {
  record_buffer.Release();
  field_headers.Release();
}

StepOutcome LoadFieldHeaders(OpenTable& table) {
  // Reset first, so a failed read leaves no offsets from a table opened earlier.
  table.autoinc_offset = 0;
  table.rowversion_offset = 0;
  if (!SeekTo(*table.file, kFieldHeadersOffset)) return StepOutcome::kFailed;
  uint8_t* buffer = table.field_headers.data();
  const uint16_t count = table.header.FieldCount();
  for (uint32_t k = 0; k < count; ++k) {
    if (table.file->Read(buffer + k * kFieldHeaderSize, kFieldHeaderSize) != kFieldHeaderSize) {
      return StepOutcome::kFailed;
    }
  }
  if (table.crypt.FieldHeadersEncrypted == 1) {
    CipherRun(69u * count, buffer, buffer, table.cipher,
              static_cast<int32_t>(count * kFieldHeaderSize));
  }
  uint32_t autoinc = 0;
  uint32_t rowversion = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* field = buffer + k * kFieldHeaderSize;
    // Later matches overwrite earlier ones, so the last field of each type wins.
    if (FieldType(field) == kFieldAutoinc) autoinc = FieldOffset(field);
    if (FieldType(field) == kFieldRowVersion) rowversion = FieldOffset(field);
  }
  table.autoinc_offset = FieldIfFits(autoinc, 4, table.header.RecordLength());
  table.rowversion_offset = FieldIfFits(rowversion, 8, table.header.RecordLength());
  return StepOutcome::kOk;
}

}  // namespace corvex
