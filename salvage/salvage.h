// The salvage pass: writes a new table (and memo file) from what survives of
// one the fix pass cannot work on, typically one whose header is destroyed.
// It relies on nothing from the check pass; it reads the source files only,
// and writes the new ones under temporary names that are renamed into place,
// memo file first, once complete and flushed. It leaves the faults the fix
// pass mends (transaction bits, memo overlaps, counters of an intact header)
// as they are and names them.
//
// Each header value is kept when the file agrees with it, else inferred from
// the strongest evidence (field headers, the record stream, the file size),
// else taken from a template (an older copy of the table). When the evidence
// does not single out one record length or block size, nothing is written
// for that table or memo file: a refusal is an answer, a wrong table is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memo/memo_format.h"
#include "platform/file.h"
#include "run/front_end.h"
#include "run/log_file.h"
#include "run/problems.h"
#include "salvage/salvage_evidence.h"
#include "table/table_format.h"

namespace corvex {

enum class ValueSource { kKept, kInferred, kTemplate, kGiven };
const char* ValueSourceName(ValueSource source);

// One header value of the new table and where it came from.
struct SalvagedValue {
  std::string field;  // "RecordLength", ...
  uint64_t value = 0;
  ValueSource source = ValueSource::kKept;
  std::optional<Evidence> evidence;  // for an inferred value
};

// An older copy of the table whose header, field headers, password marker
// and memo root stand in for lost ones.
struct SalvageTemplate {
  TableHeader header;
  std::vector<uint8_t> head;  // the bytes from 400 up to FirstRecordOffset, as stored
  bool has_memo_root = false;
  MemoRoot memo_root;
};

// Reads the template table at `path` (and its memo file's root when it has
// one). False, with `*error` saying why, when it is no usable table.
bool ReadSalvageTemplate(FileSystem& fs, const std::string& path, SalvageTemplate* out,
                         std::string* error);

// The files of one table: the sources and the final names of the new ones.
struct SalvageFiles {
  std::string name;        // the table's file name as spelled on disk
  std::string table_path;  // source table
  std::string memo_path;   // source memo file; empty: none
  std::string out_table;
  std::string out_memo;  // used only when there is a memo file
};

struct SalvageContext {
  FileSystem& fs;
  FrontEnd& front_end;
  std::string password;  // empty: none given
  const SalvageTemplate* model = nullptr;
  // The run's log, which gets one block per table; none: no log.
  Log* log = nullptr;
  // Values the user knows; tested on the records like any other.
  std::optional<uint32_t> record_length = std::nullopt;
  std::optional<uint32_t> block_size = std::nullopt;
};

enum class SalvageOutcome { kSalvaged, kRefused, kInterrupted };

// A memo pointer the salvage reset because its value cannot lie in the file.
struct ResetValue {
  uint32_t record = 0;
  uint32_t field_offset = 0;
};

inline constexpr size_t kListedRecordsMax = 1000;

struct SalvageReport {
  SalvageOutcome outcome = SalvageOutcome::kRefused;
  std::string reason;     // of a refusal
  bool identity = false;  // the files were copied byte for byte
  uint32_t records_written = 0;
  uint32_t records_found = 0;  // whole records, and a trailing part
  uint64_t trailing_bytes = 0;
  std::vector<SalvagedValue> values;
  std::vector<uint32_t> damaged_records;  // the first kListedRecordsMax
  uint64_t damaged_count = 0;
  bool memo_written = false;
  std::string memo_reason;  // why the memo file was not written
  uint32_t memo_values = 0;
  std::vector<ResetValue> reset_values;  // the first kListedRecordsMax
  uint64_t reset_count = 0;
  std::vector<std::string> left_for_fix;  // faults the fix pass mends
  Reports findings;                       // the facts of its log block, by problem
};

// Salvages one table and writes its block to the context's log. Nothing
// exists under the final names unless the outcome is kSalvaged.
SalvageReport SalvageTable(SalvageContext& context, const SalvageFiles& files);

}  // namespace corvex
