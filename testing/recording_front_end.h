// A front end for tests: answers the password dialog from a map of table
// names, answers Yes/No questions with a fixed answer, and records every
// prompt, question and notice it is shown and where the progress bar stands.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/front_end.h"

namespace corvex::testing {

class RecordingFrontEnd final : public FrontEnd {
 public:
  // Text typed for a list entry name; a name not in the map is Cancel.
  std::map<std::string, std::string> passwords;
  bool yes = false;

  std::vector<std::string> password_prompts;  // each dialog message, in order
  std::vector<std::string> questions;         // title + ": " + text
  std::vector<std::string> notices;           // title + ": " + text

  void Notify(const std::string& text, const std::string& title, NoticeIcon) override {
    notices.push_back(title + ": " + text);
  }
  bool AskYesNo(const std::string& text, const std::string& title) override {
    questions.push_back(title + ": " + text);
    return yes;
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
  void StepProgress() override {
    ++progress;
    ++steps;
  }
  void ProcessMessages() override { ++message_rounds; }

  uint64_t progress_max = 0;
  uint64_t progress = 0;
  int steps = 0;
  int message_rounds = 0;
};

}  // namespace corvex::testing
