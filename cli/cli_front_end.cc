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

CliFrontEnd::CliFrontEnd()
    : interactive(::isatty(STDIN_FILENO) != 0 && ::isatty(STDERR_FILENO) != 0),
      terminal_(::isatty(STDERR_FILENO) != 0) {}

std::string FreeBackupPath(const std::string& path) {
  if (!PathEntryExists(path)) return path;
  for (unsigned long n = 1;; ++n) {
    std::string numbered = path + "." + std::to_string(n);
    if (!PathEntryExists(numbered)) return numbered;
  }
}

void CliFrontEnd::Notify(const Message& message) {
  EndProgress();
  std::cerr << message.title << ": " << message.text << "\n";
}

bool CliFrontEnd::ReadLine(std::string* line) {
  return static_cast<bool>(std::getline(std::cin, *line));
}

bool CliFrontEnd::AskAtTerminal(const Message& message) {
  for (;;) {
    std::cerr << message.title << ": " << message.text << " [y/n] " << std::flush;
    std::string answer;
    if (!ReadLine(&answer)) {
      std::cerr << "\n";
      return false;
    }
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    if (answer == "n" || answer == "N" || answer == "no") return false;
  }
}

bool CliFrontEnd::AskYesNo(const Message& message) {
  EndProgress();
  auto given = answers.find(message.kind);
  if (given == answers.end() && interactive) return AskAtTerminal(message);
  // Unasked: the answer that changes least, except that a failed backup
  // cancels the fixes for its table rather than fixing without one.
  const bool answer = given != answers.end() ? given->second : message.kind == Prompt::kCopyFailed;
  if (message.kind != Prompt::kBackupOffer) {
    std::cerr << message.title << ": " << message.text << " [" << (answer ? "yes" : "no") << "]\n";
  }
  return answer;
}

bool CliFrontEnd::AskSaveTarget(const std::string& directory, const std::string& proposed_name,
                                std::string* target) {
  EndProgress();
  if (!backup_dir.empty()) {
    *target = FreeBackupPath(backup_dir + "/" + proposed_name);
    return true;
  }
  if (!interactive) return false;
  const std::string offered = directory.empty() ? proposed_name : directory + "/" + proposed_name;
  for (;;) {
    std::cerr << "Save a backup copy as [" << offered << "] (Ctrl-D cancels): " << std::flush;
    std::string line;
    if (!ReadLine(&line)) {
      std::cerr << "\n";
      return false;
    }
    const std::string path = line.empty() ? offered : line;
    if (!PathEntryExists(path)) {
      *target = path;
      return true;
    }
    std::cerr << "corvex: " << path << ": exists; it is never replaced, choose another name\n";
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

void CliFrontEnd::StepProgress(uint64_t count) {
  position_ += count;
  Draw(false);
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
