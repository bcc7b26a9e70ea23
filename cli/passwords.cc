#include "cli/passwords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include "platform/environment.h"

namespace corvex::cli {
namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads the whole file, which must be a regular file of at most
// kMaxPasswordFileSize bytes: a device or pipe could feed it without end.
// The open does not wait on a FIFO.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  const std::string too_large = "larger than " + std::to_string(kMaxPasswordFileSize) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > kMaxPasswordFileSize) {
    *why = too_large;
    return false;
  }
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    text->append(chunk, static_cast<size_t>(got));
    // The file may grow while it is read.
    if (text->size() > kMaxPasswordFileSize) {
      *why = too_large;
      return false;
    }
  }
}

// The terminal mode to put back if a signal ends the program while echo is
// off. Written before the handlers are installed, read only by them.
int g_quiet_fd = -1;
termios g_saved_mode;

void RestoreTerminalAndReraise(int signal_number) {
  ::tcsetattr(g_quiet_fd, TCSANOW, &g_saved_mode);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Echo off on a terminal for the life of the object.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    g_quiet_fd = fd;
    g_saved_mode = saved_;
    for (size_t k = 0; k < std::size(kEndingSignals); ++k) {
      struct sigaction handler = {};
      handler.sa_handler = RestoreTerminalAndReraise;
      sigemptyset(&handler.sa_mask);
      ::sigaction(kEndingSignals[k], nullptr, &previous_[k]);
      // A signal the program ignores stays ignored.
      if (previous_[k].sa_handler == SIG_DFL) ::sigaction(kEndingSignals[k], &handler, nullptr);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (g_quiet_fd != fd_) return;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    for (size_t k = 0; k < std::size(kEndingSignals); ++k) {
      ::sigaction(kEndingSignals[k], &previous_[k], nullptr);
    }
    g_quiet_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // False when echo could not be turned off; the caller then refuses to read.
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)] = {};
  bool active_ = false;
};

}  // namespace

bool AddPasswordEntry(const std::string& entry, std::map<std::string, std::string>* passwords) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return false;
  (*passwords)[AsciiUpper(entry.substr(0, eq))] = entry.substr(eq + 1);
  return true;
}

bool ParsePasswordText(const std::string& text, const std::string& path,
                       std::map<std::string, std::string>* passwords, std::string* error) {
  size_t start = 0;
  int line_number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && !AddPasswordEntry(line, passwords)) {
      *error =
          "password file '" + path + "' line " + std::to_string(line_number) + ": expected NAME=PW";
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool LoadPasswordFile(const std::string& path, std::map<std::string, std::string>* passwords,
                      std::string* error) {
  std::string text;
  std::string why;
  if (!ReadWholeFile(path, &text, &why)) {
    *error = "cannot read password file '" + path + "': " + why;
    return false;
  }
  return ParsePasswordText(text, path, passwords, error);
}

bool ReadPasswordFromTerminal(int fd, std::FILE* out, const std::string& prompt,
                              std::string* password) {
  if (!::isatty(fd)) return false;
  std::fprintf(out, "%s\nTable Password: ", prompt.c_str());
  std::fflush(out);
  std::string line;
  bool ended = false;
  {
    EchoOff quiet(fd);
    // Never read a password that would be shown on the screen.
    if (!quiet.active()) {
      std::fputc('\n', out);
      return false;
    }
    for (;;) {
      char c;
      ssize_t got = ::read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ended = true;
        break;
      }
      if (c == '\n') break;
      line.push_back(c);
    }
  }
  if (ended) {
    std::fputc('\n', out);  // the terminal echoed no line end
    std::fflush(out);
    if (line.empty()) return false;
  }
  *password = line;
  return true;
}

}  // namespace corvex::cli
