/*
 * Makes every word a person reads about a verdict or a reason: the padded prefix and the bare word
 * of each verdict, the sentence of each reason code, and the joined summary of memo damage. A
 * Reason keeps its code beside its text, so HasReason decides on the code alone while ReasonTexts
 * hands on only the words.
 */
#include "run/verdict.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvex {

// The trailing spaces belong to the prefix: ListEntry::text puts the name right after it with
// nothing between.
const char* VerdictPrefix(Verdict verdict) {
  switch (verdict) {
    case Verdict::kNone:
      return "";
    case Verdict::kValid:
      return "VALID     ";
    case Verdict::kNotATable:
      return "INVALID KVF ";
    case Verdict::kEncrypted:
      return "ENCRYPTED ";
    case Verdict::kFixed:
      return "FIXED       ";
  }
  // A value outside the enumerators gets the same empty text as kNone.
  return "";
}

// Each word must stay the prefix with its padding cut off, since both name the same verdict.
const char* VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kNone:
      return "";
    case Verdict::kValid:
      return "VALID";
    case Verdict::kNotATable:
      return "INVALID KVF";
    case Verdict::kEncrypted:
      return "ENCRYPTED";
    case Verdict::kFixed:
      return "FIXED";
  }
  // A value outside the enumerators gets the same empty text as kNone.
  return "";
}

namespace {

// `error` is the system's error number; 0 means none was given. EWOULDBLOCK, the answer to a lock
// already held, is worded as a lock before strerror's general text is used for any other number.
std::string OpenFailure(uint64_t error) {
  if (error == EWOULDBLOCK) return "could not be opened: locked by another program";
  if (error == 0) return "could not be opened";
  return std::string("could not be opened: ") + std::strerror(static_cast<int>(error));
}

// `n` is `number` in decimal, used only by the codes that carry one. For example,
// kRecordUnreachable with 17 gives "record 17 could not be reached", and kSizeMismatch with 1000
// and 1024 gives "file size 1000 bytes, the header says 1024".
std::string Text(ReasonCode code, uint64_t number, uint64_t other, const std::string& detail) {
  using R = ReasonCode;
  const std::string n = std::to_string(number);
  switch (code) {
    case R::kOpenFailed:
      return OpenFailure(number);
    case R::kHeaderUnreadable:
      return "the header could not be read";
    case R::kNotATable:
      return "not a table";
    case R::kNoPassword:
      return "no password given";
    case R::kWrongPassword:
      return "wrong password";
    case R::kSizeUnknown:
      return "the file size could not be read";
    case R::kSizeMismatch:
      return "file size " + n + " bytes, the header says " + std::to_string(other);
    case R::kOutOfMemory:
      return "out of memory";
    case R::kFieldHeadersUnreadable:
      return "the field headers could not be read";
    case R::kFirstRecordUnreachable:
      return "the first record could not be reached";
    case R::kRecordUnreachable:
      return "record " + n + " could not be reached";
    case R::kRecordUnreadable:
      return "record " + n + " could not be read";
    case R::kTransactionBits:
      return "transaction bits left in records";
    case R::kArchiveBits:
      return "archive bits in records";
    case R::kAutoincAndRowversionLow:
      return "autoincrement and rowversion counters below the largest values";
    case R::kAutoincLow:
      return "autoincrement counter below the largest value";
    case R::kRowversionLow:
      return "rowversion counter below the largest value";
    case R::kMemoNotRegular:
      return "memo file is not a regular file; its values were not checked";
    case R::kMemoUncheckable:
      return "memo file could not be checked";
    case R::kMemoDamaged:
      return "memo file needs repair";
    case R::kScanInterrupted:
      return "not checked to the end: interrupted";
    case R::kNotChecked:
      return "not checked: interrupted";
    case R::kNotFixedInterrupted:
      return "not fixed: interrupted";
    case R::kNotFixedNoBackup:
      return "not fixed: no backup copy was made";
    case R::kNotFixedLocked:
      return "not fixed: locked by another program";
    case R::kNotFixedOpenFailed:
      // Unlike OpenFailure, there is no case for EWOULDBLOCK here: any non-zero number goes to
      // strerror.
      return number == 0 ? "not fixed: could not be opened for writing"
                         : std::string("not fixed: could not be opened: ") +
                               std::strerror(static_cast<int>(number));
    case R::kNotFixedHeaderUnreadable:
      return "not fixed: the header could not be read";
    case R::kNotFixedSizeUnknown:
      return "not fixed: the file size could not be read";
    case R::kNotFixedHeaderUnfit:
      return "not fixed: the header does not fit the file size";
    case R::kNotFixedHeaderUnwritten:
      return "not fixed: the header could not be written";
    case R::kNotFixedTruncationOpen:
      return "not fixed: could not be opened for truncation";
    case R::kNotFixedRecordsUnrepaired:
      return "not fixed: the records could not be repaired";
    case R::kNotFixedRecordUnrepaired:
      return "not fixed: a record could not be repaired";
    case R::kNotFixedMemoUnrepaired:
      return "not fixed: the memo file could not be repaired";
    case R::kNotFixedUnflushed:
      return "not fixed: the changes could not be flushed to disk";
    case R::kNotFixedRefused:
      return "not fixed: " + detail;
    case R::kNotFixedLeftOut:
      return "not fixed: left out by --tables";
    case R::kCancelled:
      return "cancelled";
    case R::kNotFixedSymbolicLink:
      // Only 0 names the table; any other number names the memo file.
      return std::string("not fixed: ") + (number == 0 ? "the table" : "the memo file") +
             " is a symbolic link: fix the file it points to in its own directory";
    case R::kNotFixedHardLink:
      return std::string("not fixed: ") + (number == 0 ? "the table" : "the memo file") +
             " has another hard link, whose file would change with it";
    case R::kNotFixedInUse:
      return "not fixed: in use by another program";
    case R::kNotFixedOpenedDuringFix:
      return "not fixed: another program opened it during the fix";
    case R::kExtraBytesKept:
      return "extra bytes kept (" + n + " bytes)";
    case R::kTruncationFailed:
      return "truncation failed";
    case R::kAutoincAtLimit:
      return "autoincrement at its limit";
  }
  // A code outside the enumerators gets an empty text.
  return {};
}

// The singular is used only for exactly 1, so 0 would read as "0 records share blocks";
// MemoDamageReason never passes 0.
std::string Count(uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Builds the words once, here, so that every Reason with the same code and arguments compares
// equal.
Reason MakeReason(ReasonCode code, uint64_t number, uint64_t other, const std::string& detail) {
  return Reason{code, Text(code, number, other, detail)};
}

// Joins the non-zero counts in a fixed order, the first after "memo: " and each later one after ",
// ". For example, sharing 2 and in_header 1 give "memo: 2 records share blocks, 1 pointer into the
// header". When all counts are 0, the general kMemoDamaged sentence is used. The code is
// kMemoDamaged either way.
Reason MemoDamageReason(const MemoDamageCounts& counts) {
  std::string text;
  auto add = [&text](uint32_t n, const char* one, const char* many) {
    if (n == 0) return;
    text += (text.empty() ? "memo: " : ", ") + Count(n, one, many);
  };
  add(counts.sharing, "record shares blocks", "records share blocks");
  add(counts.past_end, "pointer past the end", "pointers past the end");
  add(counts.in_header, "pointer into the header", "pointers into the header");
  add(counts.bad_free_entries, "bad free-list entry", "bad free-list entries");
  add(counts.broken_chains, "broken free-list chain", "broken free-list chains");
  if (text.empty()) return MakeReason(ReasonCode::kMemoDamaged);
  return Reason{ReasonCode::kMemoDamaged, std::move(text)};
}

// Compares codes only, so a reason's wording never changes a decision.
bool HasReason(const std::vector<Reason>& reasons, ReasonCode code) {
  return std::any_of(reasons.begin(), reasons.end(),
                     [code](const Reason& reason) { return reason.code == code; });
}

// Keeps the order of the reasons.
std::vector<std::string> ReasonTexts(const std::vector<Reason>& reasons) {
  std::vector<std::string> texts;
  texts.reserve(reasons.size());
  for (const Reason& reason : reasons) texts.push_back(reason.text);
  return texts;
}

}  // namespace corvex
