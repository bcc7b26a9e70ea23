// Per-table encryption facts and the kept password, one per list entry.
#pragma once

#include <cstdint>

namespace corvex {

// A plain 23-byte record: byte 0 Encrypted, byte 1 FieldHeadersEncrypted,
// bytes 2-22 the password as typed, NUL-terminated, at most 20 characters.
struct TableCryptInfo {
  uint8_t Encrypted = 0;
  uint8_t FieldHeadersEncrypted = 0;
  char Password[21] = {};
};
static_assert(sizeof(TableCryptInfo) == 23);

}  // namespace corvex
