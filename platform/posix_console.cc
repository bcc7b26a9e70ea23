#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/console.h"
#include "platform/interrupt.h"

namespace corvex {
namespace {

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
      // A signal the program ignores stays ignored. A caught interrupt must
      // end the read instead of restarting it.
      if (previous_[k].sa_handler == OnInterrupt) {
        handler.sa_handler = OnInterrupt;
        ::sigaction(kEndingSignals[k], &handler, nullptr);
      } else if (previous_[k].sa_handler == SIG_DFL) {
        ::sigaction(kEndingSignals[k], &handler, nullptr);
      }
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

const char kEndOfInputKey[] = "Ctrl-D";

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

int TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

void SetUpStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

Result<uint64_t> WriteToDescriptor(int fd, const void* bytes, uint64_t n, const std::string& name) {
  const char* in = static_cast<const char*>(bytes);
  uint64_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, in + done, n - done);
    const int error = w < 0 ? errno : 0;
    if (error == EINTR) continue;
    if (w <= 0) {
      if (done > 0) return done;
      return Status::Error(Status::Code::kIoError, "write", name, error);
    }
    done += static_cast<uint64_t>(w);
  }
  return done;
}

LineRead ReadTerminalLine(int fd, std::string* line) {
  line->clear();
  // The interrupts stay blocked but for the wait itself, so that none slips
  // in between testing for it and waiting (a restarted read would wait on).
  sigset_t ending, previous;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigaddset(&ending, SIGIO);  // another program opened a held table
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
  LineRead result = LineRead::kLine;
  for (;;) {
    if (InterruptRequested() || HoldBreakRequested()) {
      line->clear();
      result = LineRead::kInterrupted;
      break;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    const int ready = ::pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &previous);
    if (ready < 0 && errno == EINTR) continue;
    char c;
    const ssize_t got = ready < 0 ? -1 : ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      result = LineRead::kEnded;
      break;
    }
    if (c == '\n') break;
    line->push_back(c);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

bool DescriptorIsOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

int OpenDeviceForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // The open only must not wait; a full pipe makes the writes wait.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void CloseDescriptor(int fd) { ::close(fd); }

bool ReadLineWithoutEcho(int fd, std::FILE* out, const std::string& shown, std::string* line,
                         bool* ended) {
  if (!::isatty(fd)) return false;
  EchoOff quiet(fd);
  // Only now: turning echo off discards what was typed before the prompt.
  std::fputs(shown.c_str(), out);
  std::fflush(out);
  // Never read a password that would be shown on the screen.
  if (!quiet.active()) {
    std::fputc('\n', out);
    return false;
  }
  *ended = false;
  for (;;) {
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR && !InterruptRequested()) continue;
    if (got < 0 && errno == EINTR) line->clear();
    if (got <= 0) {
      *ended = true;
      return true;
    }
    if (c == '\n') return true;
    line->push_back(c);
  }
}

}  // namespace corvex
