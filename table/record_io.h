// The shared record reader and writer. Both log their own failures and
// return a 16-bit status: 0 success, 3 seek or read failure (fetch), 4 a
// record marked encrypted in a table that is not, 0xFFFF a failed store.
#pragma once

#include <cstdint>

#include "app/log_file.h"
#include "crypt/table_cipher.h"
#include "crypt/table_crypt_info.h"
#include "platform/file.h"
#include "table/table_format.h"

namespace corvex {

inline constexpr uint16_t kStatusOk = 0;
inline constexpr uint16_t kStatusProblems = 1;
inline constexpr uint16_t kStatusFailed = 3;
inline constexpr uint16_t kStatusEncryptedRecord = 4;
inline constexpr uint16_t kStatusPointerReset = 5;
inline constexpr uint16_t kStatusWriteFailed = 0xFFFF;

// Reads record n (from 1) into `buffer` (at least RecordLength bytes) and
// deciphers its body when it is marked encrypted in an encrypted table.
uint16_t FetchRecord(File& table, Log& log, const TableHeader& header, uint32_t n,
                     const TableCryptInfo& crypt, TableCipher& cipher, uint8_t* buffer);

// Writes `buffer` as record n, enciphering the body on the way out when it is
// marked encrypted in an encrypted table; `buffer` is plain again afterwards.
uint16_t StoreRecord(File& table, Log& log, const TableHeader& header, uint32_t n,
                     const TableCryptInfo& crypt, TableCipher& cipher, uint8_t* buffer);

}  // namespace corvex
