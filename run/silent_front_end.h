// A front end with nobody behind it: it shows nothing, answers every question
// No (the answer that changes least), cancels every dialog and draws no
// progress. Front ends that need one answer of their own (the interrupt of a
// command, the password of a fuzz script) override only that.
#pragma once

#include <cstdint>
#include <string>

#include "run/front_end.h"

namespace corvex {

class SilentFrontEnd : public FrontEnd {
 public:
  void Notify(const Message&) override {}
  bool AskYesNo(const Message&) override { return false; }
  bool AskSaveTarget(const std::string&, const std::string&, std::string*) override {
    return false;
  }
  bool AskPassword(const std::string&, const std::string&, std::string*) override { return false; }
  void SetProgressMax(uint64_t) override {}
  void SetProgress(uint64_t) override {}
  void StepProgress(uint64_t) override {}
};

}  // namespace corvex
