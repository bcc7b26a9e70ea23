/*
 * Holds the lookup tables behind problem reports: one row per Problem with its stable code, kind
 * and summary, and one row per LogText with the problem it reports and a template. Each table is a
 * function-local static, built on first use and returned by reference. Both Describe overloads
 * index these tables by the enumerator's value, so every row must sit at its enumerator's place.
 * FillLogText fills a template's "%s" with the caller's values as plain text, and KindName turns a
 * kind into its word.
 */
#include "run/problems.h"

namespace corvex {

// Rows follow the order of Problem exactly: Describe casts the enumerator to an index, so a row
// out of place would give one problem another problem's code and kind.
const std::vector<ProblemInfo>& ProblemTable() {
  using K = ProblemKind;
  using P = Problem;
  // The kind comes from the row, not from the enumeration's grouping: kMemoOrphanBlocks,
  // kSalvageValueInferred and kSalvageValueFromTemplate sit among the findings in the enumeration
  // but are notices here.
  static const std::vector<ProblemInfo> table = {
      {P::kNotATable, "not-a-table", K::kFinding, "the file has no table signature"},
      {P::kNoPassword, "no-password", K::kFinding, "encrypted table skipped: no password given"},
      {P::kBadPassword, "bad-password", K::kFinding, "encrypted table: the password is wrong"},
      {P::kSizeMismatch, "size-mismatch", K::kFinding,
       "the file size differs from the size the header gives"},
      {P::kTransactionBits, "transaction-bits", K::kFinding,
       "records carry transaction bits that can be cleared"},
      {P::kArchiveBit, "archive-bit", K::kFinding, "records carry archive bits"},
      {P::kRecordEncrypted, "record-encrypted", K::kFinding,
       "a record is marked encrypted in a table that is not"},
      {P::kAutoincLow, "autoinc-low", K::kFinding,
       "the header's autoincrement value is below the largest in the records"},
      {P::kRowversionLow, "rowversion-low", K::kFinding,
       "the header's rowversion value is below the largest in the records"},
      {P::kMemoOverlap, "memo-overlap", K::kFinding,
       "a memo value lies in blocks another value holds"},
      {P::kMemoPastEnd, "memo-past-end", K::kFinding,
       "a memo pointer reaches past the end of the memo file"},
      {P::kMemoInHeader, "memo-in-header", K::kFinding,
       "a memo pointer points into the memo file's header"},
      {P::kMemoFreeRun, "memo-free-run", K::kFinding, "a free-list entry covers a used block"},
      {P::kMemoFreePastEnd, "memo-free-past-end", K::kFinding,
       "a free-list entry reaches past the end of the memo file"},
      {P::kMemoChainLoop, "memo-chain-loop", K::kFinding,
       "an extended free-list chain loops back on itself"},
      {P::kMemoChainUnreadable, "memo-chain-unreadable", K::kFinding,
       "a block of an extended free-list chain cannot be read"},
      {P::kMemoOrphanBlocks, "memo-orphan-blocks", K::kNotice,
       "memo blocks that no record holds (packing the table releases them)"},
      {P::kSalvageRecordsDamaged, "salvage-records-damaged", K::kFinding,
       "salvaged records that look damaged, written unchanged"},
      {P::kSalvageLeftForFix, "salvage-left-for-fix", K::kFinding,
       "a fault the salvage leaves in its output for the fix pass"},
      {P::kSalvageValueInferred, "salvage-value-inferred", K::kNotice,
       "a header value of the salvaged table inferred from the file"},
      {P::kSalvageValueFromTemplate, "salvage-value-from-template", K::kNotice,
       "a header value or the field headers of the salvaged table taken from the template"},
      {P::kRecordCount, "record-count", K::kAction,
       "the header's record count set to the records the file holds"},
      {P::kHeaderRewritten, "header-rewritten", K::kAction,
       "the header's counters raised to the largest values in the records"},
      {P::kTruncated, "truncated", K::kAction, "bytes past the last record cut off"},
      {P::kRecordReset, "record-reset", K::kAction, "a record's transaction or archive bits reset"},
      {P::kMemoPointerReset, "memo-pointer-reset", K::kAction, "a record's memo pointer set to 0"},
      {P::kMemoValueCopied, "memo-value-copied", K::kAction,
       "a shared memo value copied to blocks of its own"},
      {P::kMemoFreeEntryCleared, "memo-free-entry-cleared", K::kAction,
       "a bad free-list entry removed"},
      {P::kMemoChainCleared, "memo-chain-cleared", K::kAction,
       "a broken extended free-list chain removed"},
      {P::kSalvageTrailingPart, "salvage-trailing-part", K::kAction,
       "a trailing part of a record left out of the salvaged table"},
      {P::kSalvageMemoValuesReset, "salvage-memo-values-reset", K::kAction,
       "memo values that cannot lie in the rebuilt memo file reset"},
      {P::kOpenFailed, "open-failed", K::kError, "a file could not be opened"},
      {P::kReadFailed, "read-failed", K::kError, "a file could not be read"},
      {P::kSeekFailed, "seek-failed", K::kError, "a position in a file could not be reached"},
      {P::kWriteFailed, "write-failed", K::kError, "a file could not be written or flushed"},
      {P::kSizeUnknown, "size-unknown", K::kError, "a file's size could not be read"},
      {P::kOutOfMemory, "out-of-memory", K::kError, "memory could not be had"},
      {P::kFieldHeadersUnreadable, "field-headers-unreadable", K::kError,
       "the field headers could not be read"},
      {P::kHeaderUnfit, "header-unfit", K::kError,
       "the header does not fit the file size; the table cannot be repaired"},
      {P::kTruncateFailed, "truncate-failed", K::kError,
       "the bytes past the last record could not be cut off"},
      {P::kMemoRootInvalid, "memo-root-invalid", K::kError,
       "the memo file's root is not one the check can read"},
      {P::kMemoCopyFailed, "memo-copy-failed", K::kError,
       "a shared memo value could not be copied"},
      {P::kSalvageRefused, "salvage-refused", K::kError,
       "the table could not be salvaged; nothing was written for it"},
      {P::kSalvageMemoNotWritten, "salvage-memo-not-written", K::kError,
       "the memo file could not be salvaged; its values are lost"},
      {P::kSymbolicLink, "symbolic-link", K::kError,
       "a table or memo file is a symbolic link; the fix leaves it alone"},
      {P::kHardLink, "hard-link", K::kError,
       "a table or memo file has another hard link; the fix leaves it alone"},
      {P::kInUse, "in-use", K::kError,
       "another program has a table or memo file open; the fix leaves it alone"},
      {P::kInternalError, "internal-error", K::kError, "an internal error"},
  };
  // The table has static storage, so the returned reference stays valid for the rest of the
  // program.
  return table;
}

// The fix's words where it cannot have a table or memo file to itself.
#define CORVEX_FIX_NOT_OPENED                                                           \
  "    The file '%s' could not be opened.\r\n    Make sure the table is not opened in " \
  "another application and that you have proper\r\n    rights to modify it.\r\n"

const std::vector<LogTextInfo>& LogTextTable() {
  using P = Problem;
  using T = LogText;
  // Adjacent string literals join, so each fix row is the shared three-line refusal followed
  // either by "%s" for a refusal line or by a "Cause:" line for the link and in-use rows. Several
  // texts report one problem; for example, five different wordings all report kOpenFailed.
  static const std::vector<LogTextInfo> table = {
      {T::kCheckNotOpened, P::kOpenFailed, "    The file '%s' could not be opened.\r\n"},
      {T::kFixNotOpened, P::kOpenFailed, CORVEX_FIX_NOT_OPENED "%s"},
      {T::kFixSymbolicLink, P::kSymbolicLink, CORVEX_FIX_NOT_OPENED "    Cause: %s.\r\n"},
      {T::kFixHardLink, P::kHardLink, CORVEX_FIX_NOT_OPENED "    Cause: %s.\r\n"},
      {T::kFixInUse, P::kInUse, CORVEX_FIX_NOT_OPENED "    Cause: %s.\r\n"},
      {T::kRepairNotOpened, P::kOpenFailed, "    The file '%s' could not be opened!\r\n%s"},
      {T::kMemoNotOpened, P::kOpenFailed, "    Could not open memo file: %s.\r\n"},
      {T::kReadFailed, P::kReadFailed, "    Failure reading from file '%s'.\r\n"},
      {T::kSeekFailed, P::kSeekFailed, "    Failure seeking within file '%s'.\r\n"},
      {T::kWriteFailed, P::kWriteFailed, "    Failure writing to file '%s'.\r\n"},
      {T::kSizeUnknown, P::kSizeUnknown,
       "    Failure retrieving the file size for the file '%s'.\r\n"},
      {T::kBadPassword, P::kBadPassword, "     Invalid password for table '%s'\r\n"},
      {T::kNoPassword, P::kNoPassword, "     Skipping encrypted table '%s'\r\n"},
      {T::kNotATable, P::kNotATable,
       "     Table '%s' does not\r\n     appear to be an Ovindrale table.\r\n"},
      {T::kFirstRecordUnreachable, P::kSeekFailed,
       "    Failure seeking to first record in file '%s'.\r\n"},
      {T::kRecordPrefixUnreadable, P::kReadFailed,
       "    Failure reading record header from file '%s'.\r\n"},
      {T::kStartUnreachable, P::kSeekFailed,
       "    Failure seeking to the beginning of the file '%s'.\r\n"},
      {T::kFixStoppedInUse, P::kInUse,
       "    The fix of '%s' was stopped: another program opened it.\r\n"},
      {T::kTruncationNotOpened, P::kOpenFailed, "    Failed to open %s for truncation.\r\n"},
      {T::kTruncateFailed, P::kTruncateFailed, "    ERROR: Could not truncate %s.\r\n"},
      {T::kMemoEndUnreachable, P::kSizeUnknown, "    Error seeking to end of %s.\r\n"},
      {T::kMemoStartUnreachable, P::kSeekFailed, "    Error seeking to beginning of %s.\r\n"},
      {T::kMemoRootUnreadable, P::kReadFailed, "    Error reading memo root from '%s'.\r\n"},
      {T::kMemoVersionUnknown, P::kMemoRootInvalid, "    Unrecognized memo version in '%s'.\r\n"},
      {T::kMemoExtendedRootUnreadable, P::kReadFailed,
       "    Error reading extended memo root from '%s'.\r\n"},
      {T::kMemoRootNotWritten, P::kWriteFailed, "    Error writing memo root to %s.\r\n"},
  };
  return table;
}

#undef CORVEX_FIX_NOT_OPENED

// Only texts below LogText::kCount have a row; kCount itself has none.
const LogTextInfo& Describe(LogText text) { return LogTextTable()[static_cast<size_t>(text)]; }

// Walks the template byte by byte and replaces only "%s", appending each value as it stands, so a
// '%' inside a name is copied rather than read. For example, kRepairNotOpened with only "T.KVF"
// gives "    The file 'T.KVF' could not be opened!\r\n", with the second "%s" becoming nothing;
// values beyond the placeholders are ignored.
std::string FillLogText(LogText text, std::initializer_list<std::string_view> values) {
  std::string filled;
  auto value = values.begin();
  for (const char* p = Describe(text).format; *p != '\0'; ++p) {
    // p[1] is readable here because p[0] is '%' and not the terminator, so p[1] is at worst the
    // terminator.
    if (p[0] == '%' && p[1] == 's') {
      if (value != values.end()) filled += *value++;
      // This also steps past the 's', so the loop's increment lands just after the placeholder.
      ++p;
    } else {
      // Any other byte, including a '%' not followed by 's', is copied unchanged.
      filled += *p;
    }
  }
  return filled;
}

// The same rule applies: only problems below Problem::kCount have a row.
const ProblemInfo& Describe(Problem problem) {
  return ProblemTable()[static_cast<size_t>(problem)];
}

const char* KindName(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kFinding:
      return "finding";
    case ProblemKind::kNotice:
      return "notice";
    case ProblemKind::kAction:
      return "action";
    case ProblemKind::kError:
      return "error";
  }
  // Reached only for a value that no case names, and such a value is reported as an error.
  return "error";
}

}  // namespace corvex
