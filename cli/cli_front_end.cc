#include "cli/cli_front_end.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/command_line.h"
#include "cli/passwords.h"
#include "cli/terminal_text.h"
#include "passes/password_steps.h"
#include "platform/environment.h"
#include "platform/interrupt.h"

namespace corvex::cli {
namespace {

// The answer to a question nobody answers: the one that changes least,
// except that a backup that failed or was cancelled cancels the fixes for
// its table rather than fixing without one.
bool UnansweredAnswer(Prompt kind) {
  return kind == Prompt::kCopyFailed || kind == Prompt::kSaveCancelled;
}

bool AnyFixed(const RunState* state) {
  if (state == nullptr) return false;
  return std::any_of(state->FixFiles.begin(), state->FixFiles.end(),
                     [](const ListEntry& entry) { return entry.verdict == Verdict::kFixed; });
}

// The passes break lines with "\r\n" only in texts that name no file; in
// the others every control byte is a name's and is escaped.
std::string TerminalText(const Message& message) {
  if (message.kind != Prompt::kLogFailure && message.kind != Prompt::kInternalError) {
    return EscapeForTerminal(message.text);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = message.text.find("\r\n", start);
    out += EscapeForTerminal(message.text.substr(start, end - start));
    if (end == std::string::npos) return out;
    out += '\n';
    start = end + 2;
  }
}

// The width of the terminal at stderr, 80 when it does not say.
size_t WrapWidth() {
  const int columns = TerminalColumns(kStandardError);
  return columns > 0 ? static_cast<size_t>(columns) : 80;
}

// `text` broken to the terminal's width with room left on its last line
// for " [yes]" or " [y/n] ".
std::string WrapForAnswer(const std::string& text) {
  const size_t width = WrapWidth();
  return WrapColumns(text, width > 7 ? width - 7 : 0);
}

}  // namespace

CliFrontEnd::CliFrontEnd()
    : interactive(IsTerminal(kStandardInput) && IsTerminal(kStandardError)),
      show_bar(IsTerminal(kStandardError)),
      terminal(IsTerminal(kStandardError)) {}

std::string CliFrontEnd::Shown(const std::string& name) const {
  return terminal ? EscapeForTerminal(name) : name;
}

std::string FreeBackupPath(const std::string& path) {
  if (!PathEntryExists(path)) return path;
  for (unsigned long n = 1;; ++n) {
    std::string numbered = path + "." + std::to_string(n);
    if (!PathEntryExists(numbered)) return numbered;
  }
}

void CliFrontEnd::Notify(const Message& message) {
  ClearBar();
  if (message.kind == Prompt::kFixed && (quiet || dry_run || !AnyFixed(state))) return;
  const bool problem =
      message.kind == Prompt::kLogCreateFailed || message.kind == Prompt::kCopyError ||
      message.kind == Prompt::kInternalError || message.kind == Prompt::kHoldUnchecked;
  // The window's titles may end in their own colon.
  std::string title = message.title;
  if (!title.empty() && title.back() == ':') title.pop_back();
  std::string line = (problem ? "corvex: " : "") + title + ": " +
                     (terminal ? TerminalText(message) : message.text);
  if (message.kind == Prompt::kLogCreateFailed && message.cause.os_error() != 0) {
    line += std::string(" (") + std::strerror(message.cause.os_error()) + ")";
  }
  std::cerr << (terminal ? WrapColumns(line, WrapWidth()) : line) << "\n";
}

bool CliFrontEnd::ReadLine(std::string* line) {
  // Ctrl-D at a terminal ends one answer, not the input: the next question
  // is read anew rather than answered by the same end of input.
  const LineRead read = ReadTerminalLine(kStandardInput, line);
  if (read == LineRead::kLine) return true;
  // The line end the terminal did not echo.
  std::cerr << "\n";
  last_answer_ =
      read == LineRead::kInterrupted ? AnswerState::kInterrupted : AnswerState::kInputEnded;
  return false;
}

bool CliFrontEnd::ConfirmFix(size_t count) {
  ClearBar();
  std::cerr << "Fix " << count << (count == 1 ? " table" : " tables") << "? [y/N] " << std::flush;
  std::string answer;
  if (!ReadLine(&answer)) return false;
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

bool CliFrontEnd::AskAtTerminal(const Message& message) {
  // The box's title says nothing the question does not.
  // The answer's brackets stay beside the question's last word.
  const std::string question = WrapForAnswer(TerminalText(message)) + " [y/n] ";
  for (;;) {
    std::cerr << question << std::flush;
    std::string answer;
    if (!ReadLine(&answer)) return UnansweredAnswer(message.kind);
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    if (answer == "n" || answer == "N" || answer == "no") return false;
  }
}

bool CliFrontEnd::AskYesNo(const Message& message) {
  ClearBar();
  last_answer_ = AnswerState::kAnswered;
  auto given = answers.find(message.kind);
  bool answer;
  if (given == answers.end() && interactive) {
    answer = AskAtTerminal(message);
  } else {
    answer = given != answers.end() ? given->second : UnansweredAnswer(message.kind);
    if (message.kind != Prompt::kBackupOffer) {
      const std::string said = answer ? " [yes]" : " [no]";
      if (terminal) {
        std::cerr << WrapForAnswer(TerminalText(message)) << said << "\n";
      } else {
        std::cerr << message.title << ": " << message.text << said << "\n";
      }
    }
  }
  if (InterruptRequested()) last_answer_ = AnswerState::kInterrupted;
  return answer;
}

bool CliFrontEnd::AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                                std::string* target) {
  ClearBar();
  last_answer_ = InterruptRequested() ? AnswerState::kInterrupted : AnswerState::kAnswered;
  if (last_answer_ == AnswerState::kInterrupted) return false;
  if (!backup_dir.empty()) {
    *target = FreeBackupPath(backup_dir + kPathSeparator + proposed_name);
    return true;
  }
  const std::string offered =
      directory.empty() ? proposed_name : directory + kPathSeparator + proposed_name;
  if (take_offered_backup) {
    *target = FreeBackupPath(offered);
    return true;
  }
  if (!interactive) return false;
  for (;;) {
    std::cerr << "Save a backup copy as [" << Shown(offered) << "] (" << kEndOfInputKey
              << " cancels): " << std::flush;
    std::string line;
    if (!ReadLine(&line)) {
      // Ctrl-D cancels the backup; the question that follows decides.
      if (last_answer_ == AnswerState::kInputEnded) last_answer_ = AnswerState::kAnswered;
      return false;
    }
    const std::string path = line.empty() ? offered : line;
    if (!PathEntryExists(path)) {
      *target = path;
      return true;
    }
    std::cerr << "corvex: " << Shown(path)
              << ": exists; it is never replaced, choose another name\n";
  }
}

bool CliFrontEnd::AskPassword(const std::string& name, const std::string& /*message*/,
                              std::string* password) {
  ClearBar();
  auto it = passwords.find(AsciiUpper(name));
  if (it != passwords.end()) {
    *password = it->second;
    return true;
  }
  // The dialog's text tells of buttons; a terminal has its own instruction.
  // Only a terminal is ever prompted.
  return ReadPasswordFromTerminal(password_input, prompt_output,
                                  PasswordPromptSubject(EscapeForTerminal(name)), password);
}

void CliFrontEnd::SetProgressMax(uint64_t max) {
  max_ = max;
  work_end_ = 0;
  next_report_ = 0;
  Report(true);
}

void CliFrontEnd::SetProgress(uint64_t position) {
  position_ = position;
  Report(true);
}

void CliFrontEnd::StepProgress(uint64_t count) {
  position_ += count;
  if (position_ >= next_report_) Report(false);
}

void CliFrontEnd::SetProgressWorkEnd(uint64_t end) { work_end_ = end < max_ ? end : 0; }

void CliFrontEnd::TableStarted(const std::string& name, size_t n, size_t count) {
  EndProgress();
  if (!started_) started_ = std::chrono::steady_clock::now();
  table_ = name;
  table_n_ = n;
  table_count_ = count;
  max_ = 0;
  position_ = 0;
  next_report_ = 0;
  reported_any_ = false;
}

bool CliFrontEnd::Interrupted() { return InterruptRequested(); }

void CliFrontEnd::EntryChanged(size_t index) {
  if (state == nullptr || index >= state->FixFiles.size()) return;
  if (warned_.size() < state->FixFiles.size()) warned_.resize(state->FixFiles.size(), false);
  const ListEntry& entry = state->FixFiles[index];
  if (warned_[index] || !HasReason(entry.reasons, ReasonCode::kWrongPassword)) {
    return;
  }
  warned_[index] = true;
  ClearBar();
  std::cerr << "corvex: " << Shown(entry.name) << ": wrong password; the table is skipped\n";
}

// Reports every thousandth of the table at most, and never the same
// position twice in a row.
void CliFrontEnd::Report(bool force) {
  if (max_ == 0 || table_.empty()) return;
  if (!force && position_ < next_report_) return;
  const uint64_t shown = position_ > max_ ? max_ : position_;
  next_report_ = position_ + (max_ / 1000 > 0 ? max_ / 1000 : 1);
  if (reported_any_ && shown == reported_) return;
  reported_ = shown;
  reported_any_ = true;
  if (progress_fd >= 0) {
    const std::string line = pass + " " + std::to_string(table_n_) + " " +
                             std::to_string(table_count_) + " " + std::to_string(shown) + " " +
                             std::to_string(max_) + " " + table_ + "\n";
    (void)WriteToDescriptor(progress_fd, line.data(), line.size(), "the progress descriptor");
  }
  if (!show_bar) return;
  // The run's time, not a table's size, says whether a bar helps: a small
  // table on a slow disk can take longer than a large one in the cache.
  if (!bar_due_ && started_) bar_due_ = std::chrono::steady_clock::now() - *started_ >= bar_delay;
  if (bar_due_) Draw();
}

void CliFrontEnd::Draw() {
  const int width = TerminalColumns(kStandardError);
  const int columns = width > 0 ? width : 80;
  // The work, not the positions: a step the pass will skip is not waited for.
  const uint64_t scale = work_end_ != 0 ? work_end_ : max_;
  const uint64_t shown = reported_ < scale ? reported_ : scale;
  std::fprintf(stderr, "\r%s",
               ProgressLine(table_, table_n_, table_count_, shown, scale, columns).c_str());
  // Whatever the last line left beyond this one.
  std::fputs("\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void CliFrontEnd::ClearBar() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

void CliFrontEnd::EndProgress() {
  // A table the pass left is done; one it was stopped in is not.
  if (reported_any_ && reported_ < max_ && !InterruptRequested()) {
    position_ = max_;
    Report(true);
  }
  ClearBar();
}

std::string ProgressLine(const std::string& table, size_t n, size_t count, uint64_t position,
                         uint64_t max, int columns) {
  constexpr size_t kShortestBar = 10;
  constexpr size_t kLongestBar = 50;
  const uint64_t shown = max == 0 ? 0 : (position > max ? max : position);
  const int percent = max == 0 ? 0 : static_cast<int>(shown * 100 / max);
  char percent_text[8];
  std::snprintf(percent_text, sizeof percent_text, "%3d%%", percent);
  const std::string counter = "table " + std::to_string(n) + " of " + std::to_string(count) + " ";
  const size_t budget = columns > 1 ? static_cast<size_t>(columns) - 1 : 0;
  // "counter NAME [bar] 100%"
  const size_t fixed = counter.size() + 1 + 2 + 1 + std::strlen(percent_text);
  // Redrawn many times a second: a name's control bytes must not act.
  std::string name = EscapeForTerminal(table);
  size_t name_columns = DisplayColumns(name);
  if (fixed + name_columns + kShortestBar > budget) {
    name = FitColumns(name, budget > fixed + kShortestBar ? budget - fixed - kShortestBar : 0);
    name_columns = DisplayColumns(name);
  }
  size_t bar = budget > fixed + name_columns ? budget - fixed - name_columns : 0;
  if (bar > kLongestBar) bar = kLongestBar;
  const size_t filled = max == 0 ? 0 : static_cast<size_t>(shown * bar / max);
  std::string line = counter + name + " [" + std::string(filled, '#') +
                     std::string(bar - filled, '.') + "] " + percent_text;
  return DisplayColumns(line) > budget ? FitColumns(line, budget) : line;
}

}  // namespace corvex::cli
