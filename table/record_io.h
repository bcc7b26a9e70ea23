// The shared record reader and writer. Both log their own failures and
// return a status (run/status.h): 0 success, 3 seek or read failure (fetch),
// 4 a record marked encrypted in a table that is not, 0xFFFF a failed store.
#pragma once

#include <cstdint>

#include "run/status.h"
#include "table/open_table.h"

namespace corvex {

// Reads record n (from 1) into `buffer` (at least RecordLength bytes) and
// deciphers its body when it is marked encrypted in an encrypted table.
uint16_t FetchRecord(OpenTable& table, uint32_t n, uint8_t* buffer);

// Writes `buffer` as record n, enciphering the body on the way out when it is
// marked encrypted in an encrypted table; `buffer` is plain again afterwards.
uint16_t StoreRecord(OpenTable& table, uint32_t n, uint8_t* buffer);

}  // namespace corvex
