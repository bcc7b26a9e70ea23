// What the salvage infers from a table's surviving bytes when its header
// cannot be trusted: which 200-byte blocks after the header are field
// headers, the record length that the record stream supports, and a memo
// file's block size from the pointers that records hold. Each inference
// returns its candidates with the number of records that agree, so a report
// can say how sure it is; when the evidence does not single out one value
// the answer is a refusal naming the candidates, never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypt/table_cipher.h"
#include "table/table_format.h"

namespace corvex {

struct LengthCandidate {
  uint64_t value = 0;
  uint64_t records_consistent = 0;
};

struct Evidence {
  std::string method;
  std::vector<LengthCandidate> candidates;
  uint64_t records_tested = 0;
};

// Largest field type a field header is taken to carry; real tables use a
// few dozen codes.
inline constexpr uint16_t kMaxPlausibleFieldType = 63;
// Flag bits a deleted byte carries in real tables (deleted, encrypted,
// archive, the two transaction bits).
inline constexpr uint8_t kPlausibleRecordFlags = 0x97;

// A field header whose type and offset could belong to a real table.
bool PlausibleFieldHeader(const uint8_t* field_header);

// The number of plausible field headers in a row from the start of `bytes`
// (the bytes from offset 400 on), at most `limit`.
uint32_t FieldHeaderRun(const uint8_t* bytes, uint64_t size, uint32_t limit);

// Where the fields the system interprets sit in a record, taken from the
// field headers, and the least record length that holds every field.
struct FieldLayout {
  // The end of the last known field; a record holds its prefix at least,
  // which the check reads whole.
  uint32_t lower_bound = kRecordPrefixSize;
  std::vector<uint32_t> memo_offsets;  // memo pointers
  std::optional<uint32_t> autoinc;     // the last autoincrement field
  std::optional<uint32_t> rowversion;  // the last rowversion field
};
FieldLayout LayoutOf(const uint8_t* field_headers, uint32_t count);

// What a record is tested against.
struct MemoBounds {
  uint64_t file_size = 0;   // 0: no memo file, pointers are not tested
  uint32_t block_size = 0;  // 0: not known; only gross bounds are tested
};

// The records of a table as far as they are held in memory, and how to read
// their fields.
struct RecordStream {
  const uint8_t* bytes = nullptr;  // from the first record on
  uint64_t held = 0;               // bytes of `bytes`
  uint64_t area = 0;               // bytes from the first record to the end of the file
  const FieldLayout* layout = nullptr;
  MemoBounds memo;
  // Set when the records marked enciphered can be deciphered.
  const TableCipher* cipher = nullptr;
  uint16_t clear_prefix = 0;
};

// One record judged: whether its flags, memo pointers and counters could
// belong to a real table. `scratch` holds at least `length` bytes.
struct RecordLook {
  bool plausible = true;
  bool live = false;
  bool enciphered = false;
  std::optional<uint32_t> autoinc;
  std::optional<uint64_t> rowversion;
};
RecordLook LookAtRecord(const RecordStream& stream, const uint8_t* record, uint32_t length,
                        uint32_t number, uint8_t* scratch);

// The share of bytes equal to the byte `length` further on: fields line up
// record after record under the true length and its multiples, and far less
// under any other. Negative when fewer than `length` bytes can be compared.
double Similarity(const RecordStream& stream, uint64_t length);
// How much more alike records must be under one length than another before
// the difference counts.
inline constexpr double kSimilarityMargin = 0.02;

// True when the records at `part` (a divisor of `whole`) show they are
// parts of records of `whole` bytes: far more alike a whole length apart,
// or parts that differ in a pattern of their own.
bool LooksLikeParts(const RecordStream& stream, uint32_t part, uint64_t whole);

struct LengthTest {
  bool consistent = false;
  uint64_t tested = 0;
  uint64_t agreeing = 0;
};
// Tests the first `max_records` whole records held at `length`: flag bits,
// memo pointers inside the memo file, counters that differ from record to
// record. One record in eight may look damaged.
LengthTest TestRecordLength(const RecordStream& stream, uint32_t length, uint64_t max_records);

// The lengths from `lower_bound` on that divide the record area and that
// the records held fit, with the number of records agreeing.
std::vector<LengthCandidate> FittingLengths(const RecordStream& stream, uint32_t lower_bound);

struct LengthChoice {
  bool found = false;
  uint32_t length = 0;
  std::string refusal;  // why none was chosen
  Evidence evidence;
};
// The record length that the records single out among FittingLengths: the
// one most records agree with, when no length that is not a multiple of it
// fits too and its multiples do not show records made of parts. `preferred`
// (a template's length) is taken when the records support it.
LengthChoice InferRecordLength(const RecordStream& stream, uint32_t lower_bound,
                               std::optional<uint32_t> preferred);

// A live value a record points at in the memo file.
struct MemoValueRef {
  uint32_t first_block = 0;
  uint32_t length = 0;
  uint64_t order = 0;  // record number and field, in the order written
  bool live = true;    // a deleted record's value only shows where the file ends
};

struct BlockSizeChoice {
  bool found = false;
  uint32_t block_size = 0;
  uint16_t version = 0;
  std::string refusal;
  Evidence evidence;
};
// The block size under which the live values lie inside a file of
// `file_size` bytes, past the header area, without overlapping, the file
// ends where a value (or its last block) ends, and values follow each other
// block for block where they were written one after another.
// With `given`, only that size is tried.
BlockSizeChoice InferBlockSize(std::vector<MemoValueRef> values, uint64_t file_size,
                               std::optional<uint32_t> given = std::nullopt);

}  // namespace corvex
