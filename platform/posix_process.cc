/*
 * POSIX process helpers: each function below stands alone, asking the kernel, environment or /proc
 * and holding no state between calls; ReplaceProcess is the only one that does not return on
 * success.
 */
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/process.h"

namespace corvex {

const char kWindowProgramName[] = "corvex-gui";

unsigned UsableProcessors() {
  cpu_set_t set;
  // The affinity mask counts only the processors this process may run on; failing that, the online
  // count is used, and 1 if even that is unknown, so the result is never zero.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool HasDisplay(std::string* why) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  *why = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return false;
}

// Found through /proc so that a start through PATH or a symbolic link still
// finds the executable's neighbours.
std::string ExecutableDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string own(path, static_cast<size_t>(n));
  // For "/opt/corvex/bin/corvex" this gives "/opt/corvex/bin".
  return own.substr(0, own.rfind('/'));
}

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string ReplaceProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, so errno then names the reason.
  return std::strerror(errno);
}

}  // namespace corvex
