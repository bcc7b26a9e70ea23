/*
 * Checks and writes the header signature and computes the file size and the enciphered byte count
 * that a header implies.
 */
#include "table/table_format.h"

#include <cstring>

namespace corvex {
namespace {
constexpr char kSignature[] = "Ovindrale Table";  // 15 characters and the NUL
}

bool TableHeader::HasSignature() const {
  // sizeof counts the NUL, so 16 bytes are compared.
  return std::memcmp(bytes_.data(), kSignature, sizeof kSignature) == 0;
}

void TableHeader::SetSignature() { std::memcpy(bytes_.data(), kSignature, sizeof kSignature); }

uint64_t TableHeader::ExpectedFileSize() const {
  return uint64_t{FirstRecordOffset()} + uint64_t{RecordCount()} * RecordLength();
}

uint16_t EncipheredRecordBytes(const TableHeader& header) {
  // Adding 1 in 64 bits keeps a prefix of 65,535 from wrapping. The cast keeps the low 16 bits, so
  // a length of 0x10005 with prefix 0 gives 4.
  uint64_t clear = uint64_t{1} + header.ClearPrefixLength();
  if (clear >= header.RecordLength()) return 0;
  return static_cast<uint16_t>(header.RecordLength() - clear);
}

}  // namespace corvex
