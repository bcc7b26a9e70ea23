// The shared record reader and writer. Both log their own failures and
// return a status: kOk, kFailed for a seek or read failure (fetch),
// kEncryptedRecord for a record marked encrypted in a table that is not,
// kIoFailed for a failed store.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/byte_order.h"
#include "run/step_outcome.h"
#include "table/open_table.h"

namespace corvex {

// The largest autoincrement and rowversion values of the records taken; an
// offset of 0 is a counter the table lacks, and is not read.
struct LargestCounters {
  uint32_t autoinc = 0;
  uint64_t rowversion = 0;

  void Take(const uint8_t* record, uint32_t autoinc_offset, uint32_t rowversion_offset) {
    if (autoinc_offset != 0) autoinc = std::max(autoinc, GetU32LE(record + autoinc_offset));
    if (rowversion_offset != 0) {
      rowversion = std::max(rowversion, GetU64LE(record + rowversion_offset));
    }
  }
  void Take(const LargestCounters& other) {
    autoinc = std::max(autoinc, other.autoinc);
    rowversion = std::max(rowversion, other.rowversion);
  }
};

// Reads record n (from 1) into `buffer` (at least RecordLength bytes) and
// deciphers its body when it is marked encrypted in an encrypted table.
StepOutcome FetchRecord(OpenTable& table, uint32_t n, uint8_t* buffer);

// Record n as FetchRecord gives it, from its `bytes` already in memory (in
// the file's read buffer): `*record` is `bytes` itself for a record in the
// clear, else a deciphered copy in `buffer`. Logs and returns as FetchRecord
// does for a record marked encrypted in a table that is not.
StepOutcome TakeRecord(OpenTable& table, uint32_t n, const uint8_t* bytes, uint8_t* buffer,
                       const uint8_t** record);

// Writes `buffer` as record n, enciphering the body on the way out when it is
// marked encrypted in an encrypted table; `buffer` is plain again afterwards.
StepOutcome StoreRecord(OpenTable& table, uint32_t n, uint8_t* buffer);

}  // namespace corvex
