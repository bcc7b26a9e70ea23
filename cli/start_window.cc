/*
 * Replaces this process with the window program from the running program's directory, after
 * checking for a display and an executable, and sets `*reason` on every path that returns.
 */
#include "cli/start_window.h"

#include <vector>

#include "platform/environment.h"
#include "platform/process.h"

namespace corvex::cli {

void StartWindow(const std::string& dir, std::string* reason) {
  if (!HasDisplay(reason)) return;
  const std::string gui = ExecutableDirectory() + kPathSeparator + kWindowProgramName;
  if (!IsExecutable(gui)) {
    *reason = gui + " is not installed";
    return;
  }
  std::vector<std::string> args;
  if (!dir.empty()) args.push_back(dir);
  *reason = gui + " could not be started: " + ReplaceProcess(gui, args);
}

}  // namespace corvex::cli
