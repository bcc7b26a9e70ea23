// A step run in a child process over a file system that ends the process
// at a chosen change, as a crash or a power cut would (POSIX: it forks).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/file.h"
#include "testing/change_watch_file_system.h"

namespace corvex::testing {

// Runs `step` in a child over a ChangeWatchFileSystem on the real file
// system that stops at change `stop_at` (the journal's counted). Returns the
// child's exit status: kStoppedExit when it was stopped, what `step`
// returned when it ended first; -1 when no child ran or it did not exit.
inline int RunStoppedAt(int stop_at, const std::string& journal,
                        const std::function<int(FileSystem&)>& step) {
  std::fflush(nullptr);  // else the child would write the parent's buffered output again
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ChangeWatchFileSystem stopping(RealFileSystem(), journal, stop_at);
    ::_exit(step(stopping));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace corvex::testing
