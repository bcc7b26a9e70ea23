#include "cli/start_window.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvex::cli {
namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The directory of the running executable, found through /proc so that a
// start through PATH or a symbolic link still finds its neighbour.
std::string OwnDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string own(path, static_cast<size_t>(n));
  return own.substr(0, own.rfind('/'));
}

}  // namespace

void StartWindow(const std::string& dir, std::string* reason) {
  if (!HasDisplay()) {
    *reason = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return;
  }
  const std::string gui = OwnDirectory() + "/corvex-gui";
  if (::access(gui.c_str(), X_OK) != 0) {
    *reason = gui + " is not installed";
    return;
  }
  char* args[] = {const_cast<char*>(gui.c_str()), const_cast<char*>(dir.c_str()), nullptr};
  if (dir.empty()) args[1] = nullptr;
  ::execv(gui.c_str(), args);
  *reason = gui + " could not be started: " + std::strerror(errno);
}

}  // namespace corvex::cli
