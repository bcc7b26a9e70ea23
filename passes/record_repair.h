// The record repair of the fix pass: clears stale transaction (and, when
// asked, archive) bits in each record's deleted byte and raises the header's
// autoincrement and rowversion counters to the largest values in the records.
#pragma once

#include "platform/file.h"
#include "run/front_end.h"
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

// Whether the repair clears the records' archive bits too, as the user
// chose.
enum class ArchiveBits { kKeep, kClear };

struct RepairResult {
  RepairOutcome outcome;
  // The record loop stopped on a read, seek or write failure, or on a record
  // that could not be read: such a table must not be called fixed.
  bool record_error = false;
  // The largest autoincrement is 0xFFFFFFFF, so that the header's counter
  // wrapped to 0 and stays below it.
  bool autoinc_at_limit = false;
};

// Reopens `table` (its name, path, crypt info, cipher, log and buffers set)
// and repairs its records, stopping between records once
// `front_end.Interrupted()`.
RepairResult RepairRecords(OpenTable& table, FileSystem& fs, FrontEnd& front_end,
                           ArchiveBits archive_bits);

// Logs the refusal of a header whose records cannot be repaired.
void LogUnfitHeader(OpenTable& table);

// The log line that follows an open's failure when a layer refused it (an
// undo file that could not be written): the usual line's advice about
// access rights would send the user the wrong way. Empty otherwise.
std::string RefusalLine(const Status& opened);

// Writes the header copy back over the table's first 400 bytes. On failure
// logs the failed seek or write, as both passes word it, and returns false.
bool RewriteHeader(OpenTable& table);

}  // namespace corvex
