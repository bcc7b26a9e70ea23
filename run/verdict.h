// What the passes decide about a table, as values: the verdict a list entry
// shows before its name, and the reasons an entry carries. The words a
// person reads are made from these here and nowhere else; every decision
// (exit status, warnings, what the fix may touch) is taken on the values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvex {

enum class Verdict : uint8_t {
  // No verdict shown: the entry is selected for fixing, or was not judged.
  kNone,
  kValid,
  kNotATable,
  kEncrypted,
  kFixed,
};

// The text shown before the entry's name; empty for kNone.
const char* VerdictPrefix(Verdict verdict);
// The verdict as a list read by programs names it: the prefix's words
// without its padding; empty for kNone.
const char* VerdictWord(Verdict verdict);
// Every verdict that shows a prefix, for laying out a column of them.
inline constexpr Verdict kShownVerdicts[] = {Verdict::kValid, Verdict::kNotATable,
                                             Verdict::kEncrypted, Verdict::kFixed};

enum class ReasonCode : uint8_t {
  // The check's reasons.
  kOpenFailed,  // number: the system's number of the failed open, 0 when unknown
  kHeaderUnreadable,
  kNotATable,
  kNoPassword,
  kWrongPassword,
  kSizeUnknown,
  kSizeMismatch,  // number: the file's size, other: the header's
  kOutOfMemory,
  kFieldHeadersUnreadable,
  kFirstRecordUnreachable,
  kRecordUnreachable,  // number: the record
  kRecordUnreadable,   // number: the record
  kTransactionBits,
  kArchiveBits,
  kAutoincAndRowversionLow,
  kAutoincLow,
  kRowversionLow,
  kMemoNotRegular,
  kMemoUncheckable,
  kMemoDamaged,  // made by MemoDamageReason
  kScanInterrupted,
  kNotChecked,
  // The fix's reasons. The kNotFixed* ones say why a selected table stays
  // selected.
  kNotFixedInterrupted,
  kNotFixedNoBackup,
  kNotFixedLocked,
  kNotFixedOpenFailed,  // number: the system's number of the failed open, 0 when unknown
  kNotFixedHeaderUnreadable,
  kNotFixedSizeUnknown,
  kNotFixedHeaderUnfit,
  kNotFixedHeaderUnwritten,
  kNotFixedTruncationOpen,
  kNotFixedRecordsUnrepaired,
  kNotFixedRecordUnrepaired,
  kNotFixedMemoUnrepaired,
  kNotFixedUnflushed,
  kNotFixedRefused,  // detail: why a layer above the disk refuses writes
  kNotFixedLeftOut,
  kCancelled,
  // number: 0 the table, 1 its memo file
  kNotFixedSymbolicLink,
  kNotFixedHardLink,
  kNotFixedInUse,
  kNotFixedOpenedDuringFix,
  // What a finished fix left for a check to find.
  kExtraBytesKept,  // number: the bytes kept
  kTruncationFailed,
  kAutoincAtLimit,
};

struct Reason {
  ReasonCode code;
  std::string text;
  friend bool operator==(const Reason&, const Reason&) = default;
};

// The reason `code` with its words; `number`, `other` and `detail` as the
// code's comment above says.
Reason MakeReason(ReasonCode code, uint64_t number = 0, uint64_t other = 0,
                  const std::string& detail = {});

// What the memo check found, by kind.
struct MemoDamageCounts {
  uint32_t sharing = 0;  // records sharing blocks (or values, where only those are known)
  uint32_t past_end = 0;
  uint32_t in_header = 0;
  uint32_t bad_free_entries = 0;
  uint32_t broken_chains = 0;
};
Reason MemoDamageReason(const MemoDamageCounts& counts);

bool HasReason(const std::vector<Reason>& reasons, ReasonCode code);
std::vector<std::string> ReasonTexts(const std::vector<Reason>& reasons);

}  // namespace corvex
