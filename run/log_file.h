// The log file: its path, its life cycle (created by each check pass,
// reopened by the fix pass), its header, and the single writer that applies
// the size limit. Every log line of every pass goes through WriteLog.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "run/front_end.h"
#include "run/problems.h"

namespace corvex {

// Written by a pass that stops because the user asked it to.
inline constexpr char kInterruptedLine[] = "\r\n*** Interrupted ***\r\n";

// The window's log members; they outlive the passes.
struct LogState {
  std::string LogFileName;
  uint32_t LogBytesWritten = 0;
  uint32_t LogSizeLimit = 0;  // 0: no limit
  bool CreateFailed = false;  // the last CreateLog could not create the file
  bool ReopenFailed = false;  // the last ReopenLog found no usable log
  // A write to the log failed (the log is cut from there on); `WriteError`
  // is the system's number of the first failure, 0 when no call said why.
  bool WriteFailed = false;
  int WriteError = 0;
  // The size limit cut a text or dropped one.
  bool LimitCut = false;
};

// What a pass hands to every routine that writes a line: the shared state
// and this pass's handle. A missing handle makes every write fail silently.
struct Log {
  LogState* state = nullptr;
  std::unique_ptr<File> handle;
  // Where reports of the table in hand go besides the log; none: the log only.
  Reports* reports = nullptr;
};

// The working directory + separator + "corvex.log" ("/" as working
// directory gives "//corvex.log").
std::string DefaultLogFileName(const std::string& working_directory);

// The window's `chkLimitLogfile` and `eLogfileSize`.
struct LogLimitOption {
  bool enabled = false;
  std::string text = "1000000";
};

// Reads a decimal number the way the size box's text is read: leading white
// space skipped, optional sign, digits up to the first non-digit, no digits
// = 0; the value wraps as an unsigned 32-bit number.
uint32_t ParseLogSizeText(const std::string& text);

// Sets the limit, resets the count and replaces the log file. On failure the
// front end is told and the returned log has no handle.
Log CreateLog(LogState& state, const LogLimitOption& limit, FileSystem& fs, FrontEnd& front_end);

// Writes "Ovindrale Table Repair Utility ver 1.6" and the start date and time.
void WriteLogHeader(Log& log);

// Opens the existing log for appending. Returns false when the fix pass
// must end (the user declined to go on without a log).
bool ReopenLog(LogState& state, FileSystem& fs, FrontEnd& front_end, Log* log);

// Writes `text` under the size limit in one unbuffered write. Returns the
// bytes written, 0 once the limit is reached, -1 on a failed write. The
// first write that fails or falls short is kept in the state.
int64_t WriteLog(Log& log, std::string_view text);

// printf-style formatting followed by WriteLog.
int64_t WriteLogF(Log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes `text` as WriteLog does and records it as a report of `problem` at
// `where`. The report is kept even where the size limit cut the log.
int64_t Report(Log& log, Problem problem, std::string_view text, Where where = {});

// Reports the row's text, filled with `values`, as a report of its problem.
int64_t Report(Log& log, LogText text, std::initializer_list<std::string_view> values,
               Where where = {});

// printf-style formatting followed by Report.
int64_t ReportF(Log& log, Problem problem, Where where, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Reports of many records, written to the log a few large writes at a
// time instead of one write per line: a repair that reports every record of
// a large table would otherwise spend more time in the write calls than on
// the table. The log's bytes, the limit's cut and the reports kept and
// counted are those of one ReportF per line; the lines reach the file at
// Flush, or once the waiting ones pass kWaitingBytes.
class BatchedReports {
 public:
  static constexpr size_t kWaitingBytes = size_t{64} << 10;

  explicit BatchedReports(Log& log) : log_(log) {}
  BatchedReports(const BatchedReports&) = delete;
  BatchedReports& operator=(const BatchedReports&) = delete;
  ~BatchedReports() { Flush(); }

  void AddF(Problem problem, Where where, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Takes the next `n` reports of `problem` at once when none of them
  // would be kept or written: the kept reports of `problem` and the log are
  // full, so each would only be counted. False, taking none, otherwise.
  // The same for a line of three pieces, the middle one a number: a repair
  // that reports every record spent more on printf-style formatting than on
  // writing the log.
  void AddNumbered(Problem problem, Where where, std::string_view before, uint64_t number,
                   std::string_view after);
  bool CountOnly(Problem problem, uint64_t n);
  void Flush();

 private:
  // Whether a report of `problem` is kept (`*keep`) or written (`*write`);
  // false when neither.
  bool Admit(Problem problem, bool* keep, bool* write);
  void Wait(std::string_view text);

  Log& log_;
  std::string waiting_;
};

}  // namespace corvex
