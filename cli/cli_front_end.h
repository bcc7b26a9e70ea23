// The command line's side of the pass interface: notices on stderr, answers
// from options, passwords from the command line or the terminal, a progress
// bar on stderr when it is a terminal, progress lines for a program on a
// descriptor, and interrupts.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "run/front_end.h"
#include "run/run_state.h"

namespace corvex::cli {

// `path`, or the first of `path`.1, `path`.2, ... that names no directory
// entry (a dangling link counts as one): a backup never replaces a file.
std::string FreeBackupPath(const std::string& path);

class CliFrontEnd final : public FrontEnd {
 public:
  CliFrontEnd();

  // Passwords by upper-cased table name. A table without one is asked for
  // at the terminal `password_input`, the prompt going to `prompt_output`;
  // when that is no terminal the table is skipped.
  std::map<std::string, std::string> passwords;
  int password_input = kStandardInput;
  std::FILE* prompt_output = stderr;
  // Answers given by options, by kind of question; they are not asked.
  std::map<Prompt, bool> answers;
  // With it set, the backup save dialog is answered with the first free
  // name of DIR/NAME.bak, DIR/NAME.bak.1, ... without asking.
  std::string backup_dir;
  // Without `backup_dir`: the save dialog is answered with the first free
  // name of the one the terminal offers (-y).
  bool take_offered_backup = false;
  // Whether questions without an option's answer are asked at the terminal
  // (stdin and stderr); otherwise each kind has its default answer.
  bool interactive;
  // The bar on stderr; on by default when stderr is a terminal. It appears
  // once the run has worked for `bar_delay` (a quick run shows none).
  bool show_bar;
  // stderr is a terminal: names are escaped there, questions shown without
  // the window's titles and notes broken to its width.
  bool terminal;
  std::chrono::milliseconds bar_delay{1000};
  // Progress lines "PASS n N POSITION MAXIMUM NAME" go here when >= 0.
  int progress_fd = -1;
  // The pass being run, as the progress lines name it.
  std::string pass = "check";
  // Drops the closing "Fixed" notice, which is otherwise shown only when a
  // table of `state` was fixed.
  bool quiet = false;
  // A dry run fixes nothing, so it has no closing notice.
  bool dry_run = false;
  // The list whose wrong passwords are reported as they are found.
  const RunState* state = nullptr;

  void Notify(const Message& message) override;
  bool AskYesNo(const Message& message) override;
  bool AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                     std::string* target) override;
  bool AskPassword(const std::string& name, const std::string& message,
                   std::string* password) override;
  void SetProgressMax(uint64_t max) override;
  void SetProgress(uint64_t position) override;
  void StepProgress(uint64_t count) override;
  void SetProgressWorkEnd(uint64_t end) override;
  void TableStarted(const std::string& name, size_t n, size_t count) override;
  bool Interrupted() override;
  // `name` as stderr shows it.
  std::string Shown(const std::string& name) const;
  AnswerState LastAnswer() override { return last_answer_; }
  void EntryChanged(size_t index) override;

  // Ends the current table's progress and clears the bar before other output.
  void EndProgress();

  // Asks once at the terminal whether to fix `count` tables; only "y" or
  // "yes" in any letter case is yes. End of input, or an interrupt, is no.
  bool ConfirmFix(size_t count);

 private:
  void Report(bool force);
  void Draw();
  void ClearBar();
  bool AskAtTerminal(const Message& message);
  bool ReadLine(std::string* line);

  uint64_t max_ = 0;
  uint64_t work_end_ = 0;  // 0: the work ends at max_
  uint64_t position_ = 0;
  uint64_t next_report_ = 0;
  uint64_t reported_ = 0;
  bool reported_any_ = false;
  std::string table_;
  size_t table_n_ = 0;
  size_t table_count_ = 0;
  bool drawn_ = false;
  bool bar_due_ = false;  // bar_delay has passed
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::vector<bool> warned_;
  AnswerState last_answer_ = AnswerState::kAnswered;
};

// The bar line for a terminal `columns` wide: never more than columns - 1
// columns, so that it never wraps; the name escaped and cut at a whole
// character.
std::string ProgressLine(const std::string& table, size_t n, size_t count, uint64_t position,
                         uint64_t max, int columns);

}  // namespace corvex::cli
