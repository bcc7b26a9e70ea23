/*
 * Opens the file read-only and takes a non-blocking flock, shared when `reader`, else exclusive;
 * the returned handle closes the descriptor, and with it the lock, when last released.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "testing/foreign_hold.h"

namespace corvex::testing {

std::shared_ptr<void> HoldAsAnotherProgram(const std::string& path, bool reader) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  if (::flock(fd, (reader ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<void>(new int(fd), [](void* held) {
    ::close(*static_cast<int*>(held));
    delete static_cast<int*>(held);
  });
}

}  // namespace corvex::testing
