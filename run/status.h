// The status results of the program's own routines. Each routine logs its
// own failure and hands back one of these; none throws.
#pragma once

#include <cstdint>

namespace corvex {

inline constexpr uint16_t kStatusOk = 0;
// Problems found (memo check, free-run check); from the backup offer: cancel
// the fixes for this file.
inline constexpr uint16_t kStatusProblems = 1;
// A seek, read or format failure that ends the current table's step.
inline constexpr uint16_t kStatusFailed = 3;
// A record marked encrypted in a table that is not.
inline constexpr uint16_t kStatusEncryptedRecord = 4;
// A memo pointer reset instead of copied.
inline constexpr uint16_t kStatusPointerReset = 5;
inline constexpr uint16_t kStatusWriteFailed = 0xFFFF;
// A failed memo block transfer or free-block head read; callers test it only
// for non-zero.
inline constexpr uint16_t kStatusTransferFailed = 0xFFFF;

}  // namespace corvex
