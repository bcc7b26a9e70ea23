// A front end for tests: answers the password dialog from a map of table
// names, answers Yes/No questions with a fixed answer, and records every
// prompt, question and notice it is shown and where the progress bar stands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "run/front_end.h"

namespace corvex::testing {

class RecordingFrontEnd final : public FrontEnd {
 public:
  // Text typed for a list entry name; a name not in the map is Cancel.
  std::map<std::string, std::string> passwords;
  bool yes = false;

  // Answers by kind, overriding `yes` for that kind.
  std::map<Prompt, bool> answers;
  // The save dialog: the path chosen, relative to the offered directory
  // when it does not start with "/"; empty: the dialog is cancelled.
  std::string save_target;

  std::vector<std::string> password_prompts;  // each dialog message, in order
  std::vector<std::string> questions;         // title + ": " + text
  std::vector<std::string> notices;           // title + ": " + text
  std::vector<Message> messages;              // every question and notice, in order
  std::vector<std::string> save_dialogs;      // directory + "|" + proposed name

  void Notify(const Message& message) override {
    notices.push_back(message.title + ": " + message.text);
    messages.push_back(message);
  }
  bool AskYesNo(const Message& message) override {
    questions.push_back(message.title + ": " + message.text);
    messages.push_back(message);
    auto left = left_unanswered.find(message.kind);
    last_answer = left != left_unanswered.end() ? left->second : AnswerState::kAnswered;
    auto it = answers.find(message.kind);
    return it != answers.end() ? it->second : yes;
  }
  bool AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                     std::string* target) override {
    save_dialogs.push_back(directory + "|" + proposed_name);
    last_answer = save_left;
    if (save_target.empty() || save_left != AnswerState::kAnswered) return false;
    *target = std::filesystem::path(save_target).is_absolute()
                  ? save_target
                  : directory + kPathSeparator + save_target;
    return true;
  }
  bool AskPassword(const std::string& name, const std::string& message,
                   std::string* password) override {
    password_prompts.push_back(message);
    auto it = passwords.find(name);
    if (it == passwords.end()) return false;
    *password = it->second;
    return true;
  }
  void SetProgressMax(uint64_t max) override { progress_max = max; }
  void SetProgress(uint64_t position) override { progress = position; }
  void StepProgress(uint64_t count) override {
    progress += count;
    steps += static_cast<int>(count);
    ++step_calls;
  }
  void ProcessMessages() override { ++message_rounds; }
  // The user interrupts after the pass has asked this many times (it asks
  // between tables and between batches of records); -1: never.
  bool Interrupted() override {
    ++interrupt_polls;
    return interrupt_after_polls >= 0 && interrupt_polls > interrupt_after_polls;
  }
  void TableStarted(const std::string& name, size_t n, size_t count) override {
    tables_started.push_back(name + " " + std::to_string(n) + "/" + std::to_string(count));
  }

  AnswerState LastAnswer() override { return last_answer; }
  // Questions of these kinds, and the save dialog, are left so (with the
  // answer `answers` or `yes` gives); the pass learns it from LastAnswer().
  std::map<Prompt, AnswerState> left_unanswered;
  AnswerState save_left = AnswerState::kAnswered;
  AnswerState last_answer = AnswerState::kAnswered;

  int interrupt_after_polls = -1;
  int interrupt_polls = 0;
  std::vector<std::string> tables_started;  // "NAME n/N"

  uint64_t progress_max = 0;
  uint64_t progress = 0;
  int steps = 0;
  int step_calls = 0;
  int message_rounds = 0;
};

}  // namespace corvex::testing
