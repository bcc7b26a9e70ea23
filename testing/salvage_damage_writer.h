// Sound tables of many shapes and the damage a salvage is meant to undo: a
// header zeroed or overwritten, single header fields gone wild, header and
// field headers lost (with an older copy as template), a file cut inside a
// record, a memo root zeroed. Used by the salvage tests, the fuzzer's
// corpus and the program that measures the salvage family by family.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/damage_writer.h"

namespace corvex::testing {

struct TableShape {
  uint32_t record_length = 32;  // 6 to 4,000
  uint32_t fields = 3;          // wanted; fewer when the record is short
  uint32_t records = 10;
  bool counters = false;     // an autoincrement and a rowversion field
  uint32_t memo_fields = 0;  // memo pointers (a memo file when any)
  uint32_t block_size = 64;
  uint16_t memo_version = 0;
  bool encrypted = false;
  bool field_headers_encrypted = false;
  uint16_t clear_prefix = 0;
  uint32_t deleted_percent = 0;
};

// A shape drawn from `random`: record lengths, field counts, record counts
// (log-uniform up to `max_records`, fewer when the table would pass
// `max_bytes`), counters, memo fields, block sizes, versions, encryption.
TableShape RandomShape(std::mt19937& random, uint32_t max_records, uint64_t max_bytes);

// The sound files of `shape`, records filled from `seed` (text padded with
// zeros, numbers, dates, counters that rise, memo values appended one after
// another).
TableFiles MakeShapedTable(const TableShape& shape, uint32_t seed);

enum class SalvageDamage {
  kHeaderZeroed,
  kHeaderRandom,
  kSignature,
  kRecordLength,
  kFirstRecordOffset,
  kRecordCount,
  kHeadersZeroedFewer,  // header and field headers zeroed; template with fewer records
  kHeadersZeroedMore,   // the same with a template of more records
  kCutInRecord,
  kMemoRootZeroed,
  kMemoRootZeroedTemplate,
  kUnrelatedTemplate,     // header (and field headers) zeroed; a template of another table
  kMemoRootZeroedShared,  // memo root zeroed; two records point at one value
};

inline constexpr SalvageDamage kSalvageDamages[] = {SalvageDamage::kHeaderZeroed,
                                                    SalvageDamage::kHeaderRandom,
                                                    SalvageDamage::kSignature,
                                                    SalvageDamage::kRecordLength,
                                                    SalvageDamage::kFirstRecordOffset,
                                                    SalvageDamage::kRecordCount,
                                                    SalvageDamage::kHeadersZeroedFewer,
                                                    SalvageDamage::kHeadersZeroedMore,
                                                    SalvageDamage::kCutInRecord,
                                                    SalvageDamage::kMemoRootZeroed,
                                                    SalvageDamage::kMemoRootZeroedTemplate};

// Every family: those above, after which the salvage gives back the sound
// files, and those where a refusal is as good an answer (an unrelated
// template) or the files differ by the damage a fix mends (a shared value).
inline constexpr SalvageDamage kMeasuredDamages[] = {SalvageDamage::kHeaderZeroed,
                                                     SalvageDamage::kHeaderRandom,
                                                     SalvageDamage::kSignature,
                                                     SalvageDamage::kRecordLength,
                                                     SalvageDamage::kFirstRecordOffset,
                                                     SalvageDamage::kRecordCount,
                                                     SalvageDamage::kHeadersZeroedFewer,
                                                     SalvageDamage::kHeadersZeroedMore,
                                                     SalvageDamage::kCutInRecord,
                                                     SalvageDamage::kMemoRootZeroed,
                                                     SalvageDamage::kMemoRootZeroedTemplate,
                                                     SalvageDamage::kUnrelatedTemplate,
                                                     SalvageDamage::kMemoRootZeroedShared};

const char* SalvageDamageName(SalvageDamage damage);

// Whether the family needs a memo file (or more than one record) to apply.
bool DamageApplies(SalvageDamage damage, const TableShape& shape);

struct SalvageCase {
  TableFiles damaged;
  std::optional<TableFiles> model;  // the template, when the family gives one
  uint32_t whole_records = 0;       // records a salvage can recover
};

// `sound` (made from `shape`, `table_seed`) damaged as `damage` says, the
// random values drawn from `seed`.
SalvageCase DamageForSalvage(const TableShape& shape, uint32_t table_seed, const TableFiles& sound,
                             SalvageDamage damage, uint32_t seed);

}  // namespace corvex::testing
