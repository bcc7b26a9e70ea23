// The table of problems: every finding of the check, every change the fix
// makes and every failure on the way, each with a stable code that scripts
// may rely on. The passes report through it, so the log line and the data
// (code and place) always go together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

enum class ProblemKind : uint8_t {
  kFinding,  // something wrong with the files
  kNotice,   // worth knowing, not an error
  kAction,   // a change the fix made
  kError,    // the program could not read, write or judge something
};

enum class Problem : uint8_t {
  // Findings
  kNotATable,
  kNoPassword,
  kBadPassword,
  kSizeMismatch,
  kTransactionBits,
  kArchiveBit,
  kRecordEncrypted,
  kAutoincLow,
  kRowversionLow,
  kMemoOverlap,
  kMemoPastEnd,
  kMemoInHeader,
  kMemoFreeRun,
  kMemoFreePastEnd,
  kMemoChainLoop,
  kMemoChainUnreadable,
  kMemoOrphanBlocks,
  kSalvageRecordsDamaged,
  kSalvageLeftForFix,
  kSalvageValueInferred,
  kSalvageValueFromTemplate,
  // Actions
  kRecordCount,
  kHeaderRewritten,
  kTruncated,
  kRecordReset,
  kMemoPointerReset,
  kMemoValueCopied,
  kMemoFreeEntryCleared,
  kMemoChainCleared,
  kSalvageTrailingPart,
  kSalvageMemoValuesReset,
  // Errors
  kOpenFailed,
  kReadFailed,
  kSeekFailed,
  kWriteFailed,
  kSizeUnknown,
  kOutOfMemory,
  kFieldHeadersUnreadable,
  kHeaderUnfit,
  kTruncateFailed,
  kMemoRootInvalid,
  kMemoCopyFailed,
  kSalvageRefused,
  kSalvageMemoNotWritten,
  kSymbolicLink,
  kHardLink,
  kInUse,
  kInternalError,
  kCount,  // not a problem: the number of them
};

// The log's texts that name a file, each beside the problem it reports (and
// so beside that problem's code and kind). A template's "%s" take the values
// the call site passes, in order. Where the passes word one problem
// differently, each wording is a row of its own, and the log keeps them
// apart.
enum class LogText : uint8_t {
  // The check's; the table.
  kCheckNotOpened,
  // The fix's, which says what the user may do: the table or memo file,
  // then the line of the refusal (or nothing) or the cause.
  kFixNotOpened,
  kFixSymbolicLink,
  kFixHardLink,
  kFixInUse,
  // The record repair's: the table, then the line of the refusal or nothing.
  kRepairNotOpened,
  // The memo check's: the memo file's path.
  kMemoNotOpened,
  // The table, or for a write the memo file too, as check, fix and repair
  // word them alike.
  kReadFailed,
  kSeekFailed,
  kWriteFailed,
  kSizeUnknown,
  kBadPassword,
  kNoPassword,
  kNotATable,
  kFirstRecordUnreachable,
  kRecordPrefixUnreadable,
  kStartUnreachable,
  kFixStoppedInUse,
  kTruncationNotOpened,
  kTruncateFailed,
  // The memo file's path.
  kMemoEndUnreachable,
  kMemoStartUnreachable,
  kMemoRootUnreadable,
  kMemoVersionUnknown,
  kMemoExtendedRootUnreadable,
  kMemoRootNotWritten,
  kCount,  // not a text: the number of them
};

struct LogTextInfo {
  LogText text;
  Problem problem;
  const char* format;
};

// Every text, in the order of the enumeration.
const std::vector<LogTextInfo>& LogTextTable();
const LogTextInfo& Describe(LogText text);
// The template of `text` with each "%s" replaced by the next of `values`
// (nothing once they run out), and the values taken as they are.
std::string FillLogText(LogText text, std::initializer_list<std::string_view> values);

struct ProblemInfo {
  Problem problem;
  const char* code;  // stable: lower case words joined by '-'
  ProblemKind kind;
  const char* summary;  // one line for a person
};

// Every problem, in the order of the enumeration.
const std::vector<ProblemInfo>& ProblemTable();
const ProblemInfo& Describe(Problem problem);
const char* KindName(ProblemKind kind);

// Where a problem lies in its table; unknown parts stay empty.
struct Where {
  int64_t record = -1;      // 1-based record number
  const char* field = "";   // a header field's name
  int64_t memo_block = -1;  // a block of the memo file
};

// One report: the problem, the log text written for it and its place.
struct Finding {
  Problem problem;
  std::string text;
  Where where;
};

// The reports of one table in one pass. A repair that touches millions of
// records would otherwise hold millions of lines: past the first
// kReportsKept of a problem, reports are only counted.
inline constexpr uint64_t kReportsKept = 1000;
struct Reports {
  std::vector<Finding> kept;

  // The reports of `problem` so far.
  uint64_t Count(Problem problem) const {
    for (const ProblemCount& c : counts_) {
      if (c.problem == problem) return c.count;
    }
    return 0;
  }
  uint64_t& CountOf(Problem problem) {
    for (ProblemCount& c : counts_) {
      if (c.problem == problem) return c.count;
    }
    counts_.push_back({problem, 0});
    return counts_.back().count;
  }
  // Counts a report; true when it is to be kept.
  bool Take(Problem problem) { return ++CountOf(problem) <= kReportsKept; }
  void Clear() { *this = Reports{}; }

 private:
  // Only the problems met: a table meets a few, and every list entry holds
  // two of these, so a directory of many tables must not pay a count for
  // every problem there is.
  struct ProblemCount {
    Problem problem;
    uint64_t count;
  };
  std::vector<ProblemCount> counts_;
};

}  // namespace corvex
