// The command line's side of the pass interface: notices on stderr, answers
// from options, passwords from the command line or the terminal, and a
// progress bar on stderr when it is a terminal.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "app/front_end.h"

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
  int password_input = STDIN_FILENO;
  std::FILE* prompt_output = stderr;
  // Answers given by options, by kind of question; they are not asked.
  std::map<Prompt, bool> answers;
  // With it set, the backup save dialog is answered with the first free
  // name of DIR/NAME.bak, DIR/NAME.bak.1, ... without asking.
  std::string backup_dir;
  // Whether questions without an option's answer are asked at the terminal
  // (stdin and stderr); otherwise each kind has its default answer.
  bool interactive;

  void Notify(const Message& message) override;
  bool AskYesNo(const Message& message) override;
  bool AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                     std::string* target) override;
  bool AskPassword(const std::string& name, const std::string& message,
                   std::string* password) override;
  void SetProgressMax(uint64_t max) override;
  void SetProgress(uint64_t position) override;
  void StepProgress(uint64_t count) override;

  // Clears the progress line before other output.
  void EndProgress();

 private:
  void Draw(bool force);
  bool AskAtTerminal(const Message& message);
  bool ReadLine(std::string* line);

  bool terminal_;
  uint64_t max_ = 0;
  uint64_t position_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace corvex::cli
