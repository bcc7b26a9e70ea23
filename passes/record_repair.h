// The record repair of the fix pass: clears stale transaction (and, when
// asked, archive) bits in each record's deleted byte and raises the header's
// autoincrement and rowversion counters to the largest values in the records.
#pragma once

#include "run/front_end.h"
#include "platform/file.h"
#include "table/open_table.h"

namespace corvex {

enum class RepairOutcome {
  // The table is closed, its buffers released, the reason logged.
  kAbandoned,
  // The table is open, its header copy equals the header on disk, and the
  // buffers hold the field headers and the last record read.
  kCompleted,
  // The user interrupted the record loop between two records. The table is
  // open; the records before the stop are repaired, the counters untouched.
  kInterrupted,
};

// Reopens `table` (its name, path, crypt info, cipher, log and buffers set)
// and repairs its records, stopping between records once
// `front_end.Interrupted()`. `*record_error` is set when the record loop
// stopped on a read, seek or write failure, or on a record that could not be
// read: such a table must not be called fixed. `*autoinc_at_limit`, when
// given, is set when the largest autoincrement is 0xFFFFFFFF, so that the
// header's counter wrapped to 0 and stays below it.
RepairOutcome RepairRecords(OpenTable& table, FileSystem& fs, FrontEnd& front_end,
                            bool clear_archive_bits, bool* record_error,
                            bool* autoinc_at_limit = nullptr);

// Logs the refusal of a header whose records cannot be repaired.
void LogUnfitHeader(OpenTable& table);

// Writes the header copy back over the table's first 400 bytes. On failure
// logs the failed seek or write, as both passes word it, and returns false.
bool RewriteHeader(OpenTable& table);

}  // namespace corvex
