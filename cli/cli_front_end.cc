#include "cli/cli_front_end.h"

#include <unistd.h>

#include <iostream>

#include "cli/passwords.h"
#include "passes/password_steps.h"
#include "platform/environment.h"

namespace corvex::cli {
namespace {

// Tables shorter than this finish too fast for a bar to help.
constexpr uint64_t kBarThreshold = 200000;
constexpr int kBarWidth = 40;

}  // namespace

CliFrontEnd::CliFrontEnd() : terminal_(::isatty(STDERR_FILENO) != 0) {}

void CliFrontEnd::Notify(const Message& message) {
  EndProgress();
  std::cerr << message.title << ": " << message.text << "\n";
}

bool CliFrontEnd::AskSaveTarget(const std::string&, const std::string&, std::string*) {
  return false;
}

bool CliFrontEnd::AskYesNo(const Message& message) {
  EndProgress();
  const std::string& text = message.text;
  const std::string& title = message.title;
  if (!::isatty(STDIN_FILENO)) {
    std::cerr << title << ": " << text << " [" << (assume_yes ? "yes" : "no") << "]\n";
    return assume_yes;
  }
  for (;;) {
    std::cerr << title << ": " << text << " [y/n] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    if (answer == "n" || answer == "N" || answer == "no") return false;
  }
}

bool CliFrontEnd::AskPassword(const std::string& name, const std::string& message,
                              std::string* password) {
  EndProgress();
  auto it = passwords.find(AsciiUpper(name));
  if (it != passwords.end()) {
    *password = it->second;
    return true;
  }
  return ReadPasswordFromTerminal(password_input, prompt_output, message, password);
}

void CliFrontEnd::SetProgressMax(uint64_t max) {
  max_ = max;
  Draw(true);
}

void CliFrontEnd::SetProgress(uint64_t position) {
  position_ = position;
  Draw(false);
}

void CliFrontEnd::StepProgress() {
  ++position_;
  if ((position_ & 0xFFF) == 0) Draw(false);
}

void CliFrontEnd::Draw(bool force) {
  if (!terminal_ || max_ < kBarThreshold) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  uint64_t shown = position_ > max_ ? max_ : position_;
  int filled = static_cast<int>(shown * kBarWidth / max_);
  std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kBarWidth - filled), '.').c_str(),
               static_cast<int>(shown * 100 / max_));
  std::fflush(stderr);
  drawn_ = true;
}

void CliFrontEnd::EndProgress() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r%*s\r", kBarWidth + 8, "");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace corvex::cli
