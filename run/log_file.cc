/*
 * Creates and reopens the log, and sends every line through WriteLog, which enforces the size
 * limit kept in the shared LogState and records the first failed write. Formatted lines are built
 * in a stack buffer, with the heap used for long ones. They are skipped outright once the log is
 * full and nothing keeps them. The Report functions also hand a line to the table's Reports when
 * it takes that problem. BatchedReports does the same per record but queues log text and writes it
 * in large pieces, counting the queued bytes toward the limit.
 */
#include "run/log_file.h"

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/environment.h"
#include "run/version.h"

namespace corvex {

std::string DefaultLogFileName(const std::string& working_directory) {
  return working_directory + kPathSeparator + "corvex.log";
}

// Parses " 12ab" as 12 and "-1" as 0u - 1 = 4294967295; digits beyond 32 bits wrap in the
// multiply.
uint32_t ParseLogSizeText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  return negative ? 0u - value : value;
}

Log CreateLog(LogState& state, const LogLimitOption& limit, FileSystem& fs, FrontEnd& front_end) {
  // Only an enabled option sets a limit, and an enabled text of "0" or one without digits also
  // gives no limit, since 0 marks none.
  state.LogSizeLimit = limit.enabled ? ParseLogSizeText(limit.text) : 0;
  state.LogBytesWritten = 0;
  state.WriteFailed = false;
  state.WriteError = 0;
  // Deleted whatever it is: a symbolic link there goes like the log it
  // stands for, and its target is never created or truncated.
  (void)fs.Delete(state.LogFileName);
  Log log;
  log.state = &state;
  Result<std::unique_ptr<File>> created = fs.Create(state.LogFileName);
  state.CreateFailed = !created;
  if (!created) {
    front_end.Notify({Prompt::kLogCreateFailed,
                      "Unable to create logfile '" + state.LogFileName +
                          "'.  Corvex will continue without logging information.",
                      "Create logfile Failure", Icon::kExclamation, created.status()});
  }
  log.handle = std::move(created).value();
  return log;
}

void WriteLogHeader(Log& log) {
  std::string header = std::string("Ovindrale Table Repair Utility ver ") + kProgramVersion +
                       "\r\nStarted on " + LocalDateText() + " at " + LocalTimeText() + "\r\n";
  WriteLog(log, header);
}

bool ReopenLog(LogState& state, FileSystem& fs, FrontEnd& front_end, Log* log) {
  log->state = &state;
  log->handle = fs.Open(state.LogFileName, OpenMode::kReadWriteNoLink);
  // The log counts as usable only if it opened and a seek to its end reports at least one byte.
  // The seek also puts later writes after the existing text, and a failed seek counts as empty.
  const bool usable = log->handle && log->handle->Seek(0, SeekFrom::kEnd).value_or(0) >= 1;
  state.ReopenFailed = !usable;
  if (!usable) {
    bool go_on = front_end.AskYesNo(
        {Prompt::kLogFailure,
         "Corvex failed to open the logfile.\r\nDo you wish to continue with fixing the files "
         "without a log?",
         "Logfile failure", Icon::kQuestion});
    if (!go_on) {
      log->handle.reset();
      return false;
    }
  }
  return true;
}

int64_t WriteLog(Log& log, std::string_view text) {
  LogState& s = *log.state;
  uint32_t length = static_cast<uint32_t>(text.size());
  // Once the limit is reached nothing is written and 0 is returned; an empty text there does not
  // count as cut.
  if (s.LogSizeLimit != 0 && s.LogBytesWritten >= s.LogSizeLimit) {
    s.LimitCut = s.LimitCut || length != 0;
    return 0;
  }
  // Summed in 64 bits: a count near 2^32 must not wrap past the limit.
  if (s.LogSizeLimit != 0 && uint64_t{s.LogBytesWritten} + length > s.LogSizeLimit) {
    length = s.LogSizeLimit - s.LogBytesWritten;
    s.LimitCut = true;
  }
  if (!log.handle) return -1;
  const Result<uint64_t> written = log.handle->Write(text.data(), length);
  // The count grows only by the bytes the file took, so a short write leaves the rest of the limit
  // for later lines.
  if (written.ok()) s.LogBytesWritten += static_cast<uint32_t>(*written);
  if (written != length && !s.WriteFailed) {
    s.WriteFailed = true;
    s.WriteError = written.status().os_error();
  }
  return written.ok() ? static_cast<int64_t>(*written) : -1;
}

namespace {

// Lines fit the stack buffer; a longer one is formatted again at length.
class FormattedLine {
 public:
  FormattedLine(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    // A copy is consumed here so that args is still unused for the second pass. vsnprintf returns
    // the full length even when the line was cut, and a negative result leaves the text empty.
    const int n = std::vsnprintf(line_, sizeof line_, format, copy);
    va_end(copy);
    text_ = std::string_view(line_, n > 0 ? static_cast<size_t>(n) : 0);
    if (n >= 0 && static_cast<size_t>(n) >= sizeof line_) {
      long_line_.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(long_line_.data(), long_line_.size(), format, args);
      text_ = std::string_view(long_line_.data(), static_cast<size_t>(n));
    }
  }
  std::string_view text() const { return text_; }

 private:
  char line_[256];
  std::vector<char> long_line_;
  std::string_view text_;
};

int64_t WriteLogV(Log& log, const char* format, va_list args, std::string* kept) {
  // A full log takes nothing: a repair that logs every record would
  // otherwise format millions of lines only to drop them.
  LogState& s = *log.state;
  // A caller that keeps the text still formats it, so the kept report is whole even when the log
  // takes none of it.
  if (kept == nullptr && s.LogSizeLimit != 0 && s.LogBytesWritten >= s.LogSizeLimit) {
    s.LimitCut = true;
    return 0;
  }
  const FormattedLine line(format, args);
  if (kept != nullptr) kept->assign(line.text());
  return WriteLog(log, line.text());
}

}  // namespace

int64_t Report(Log& log, LogText text, std::initializer_list<std::string_view> values,
               Where where) {
  return Report(log, Describe(text).problem, FillLogText(text, values), where);
}

int64_t WriteLogF(Log& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int64_t written = WriteLogV(log, format, args, nullptr);
  va_end(args);
  return written;
}

int64_t Report(Log& log, Problem problem, std::string_view text, Where where) {
  if (log.reports != nullptr && log.reports->Take(problem)) {
    log.reports->kept.push_back(Finding{problem, std::string(text), where});
  }
  return WriteLog(log, text);
}

int64_t ReportF(Log& log, Problem problem, Where where, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int64_t written;
  if (log.reports != nullptr && log.reports->Take(problem)) {
    Finding finding{problem, {}, where};
    written = WriteLogV(log, format, args, &finding.text);
    log.reports->kept.push_back(std::move(finding));
  } else {
    written = WriteLogV(log, format, args, nullptr);
  }
  va_end(args);
  return written;
}

bool BatchedReports::Admit(Problem problem, bool* keep, bool* write) {
  *keep = log_.reports != nullptr && log_.reports->Take(problem);
  LogState& s = *log_.state;
  // Past the limit, counting the lines still waiting, a line is only kept.
  const bool full =
      s.LogSizeLimit != 0 && uint64_t{s.LogBytesWritten} + waiting_.size() >= s.LogSizeLimit;
  if (full) s.LimitCut = true;
  *write = !full;
  return *keep || *write;
}

void BatchedReports::Wait(std::string_view text) {
  waiting_.append(text);
  if (waiting_.size() >= kWaitingBytes) Flush();
}

void BatchedReports::AddF(Problem problem, Where where, const char* format, ...) {
  bool keep = false;
  bool write = false;
  if (!Admit(problem, &keep, &write)) return;
  va_list args;
  va_start(args, format);
  const FormattedLine line(format, args);
  va_end(args);
  const std::string_view text = line.text();
  if (keep) log_.reports->kept.push_back(Finding{problem, std::string(text), where});
  if (write) Wait(text);
}

void BatchedReports::AddNumbered(Problem problem, Where where, std::string_view before,
                                 uint64_t number, std::string_view after) {
  bool keep = false;
  bool write = false;
  if (!Admit(problem, &keep, &write)) return;
  // Twenty places hold the largest 64-bit number, 18446744073709551615, so to_chars always fits.
  char digits[20];
  const std::string_view figure(
      digits,
      static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits));
  if (keep) {
    std::string text(before);
    text.append(figure).append(after);
    log_.reports->kept.push_back(Finding{problem, std::move(text), where});
  }
  if (!write) return;
  // The first two pieces go straight into the queue and only the last passes through Wait, so the
  // flush check runs once per line.
  waiting_.append(before).append(figure);
  Wait(after);
}

bool BatchedReports::CountOnly(Problem problem, uint64_t n) {
  LogState& s = *log_.state;
  // While the log still has room, each report must be written, so nothing is taken.
  if (s.LogSizeLimit == 0 || uint64_t{s.LogBytesWritten} + waiting_.size() < s.LogSizeLimit) {
    return false;
  }
  s.LimitCut = s.LimitCut || n != 0;
  if (log_.reports == nullptr) return true;
  uint64_t& count = log_.reports->CountOf(problem);
  // Below kReportsKept in the count CountOf gives, a report could still be kept, so the caller
  // must add each one singly.
  if (count < kReportsKept) return false;
  count += n;
  return true;
}

void BatchedReports::Flush() {
  if (waiting_.empty()) return;
  // The whole queue goes through WriteLog at once, so the limit may cut it inside a line.
  WriteLog(log_, waiting_);
  waiting_.clear();
}

}  // namespace corvex
