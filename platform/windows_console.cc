#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/windows_system.h"

namespace corvex {
namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Echo off at a console for the life of the object; line editing stays.
class EchoOff {
 public:
  explicit EchoOff(HANDLE console) : console_(console) {
    if (!::GetConsoleMode(console, &saved_)) return;
    const DWORD quiet = (saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                        ENABLE_PROCESSED_INPUT;
    active_ = ::SetConsoleMode(console, quiet) != 0;
  }
  ~EchoOff() {
    if (active_) ::SetConsoleMode(console_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool active() const { return active_; }

 private:
  HANDLE console_;
  DWORD saved_ = 0;
  bool active_ = false;
};

}  // namespace

const char kEndOfInputKey[] = "Ctrl-Z and Enter";

bool IsTerminal(int fd) {
  DWORD mode;
  return ::GetConsoleMode(HandleOf(fd), &mode) != 0;
}

int TerminalColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(HandleOf(fd), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void SetUpStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) != -1) continue;
    const int held = ::_open("NUL", fd == 2 ? _O_WRONLY : _O_RDONLY);
    if (held >= 0 && held != fd) {
      ::_dup2(held, fd);
      ::_close(held);
    }
  }
  // The list, and a log written to stderr with its own "\r\n", leave as the
  // same bytes as on other systems; typed answers keep the text mode.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  // Names are UTF-8 throughout.
  ::SetConsoleOutputCP(CP_UTF8);
}

Result<uint64_t> WriteToDescriptor(int fd, const void* bytes, uint64_t n, const std::string& name) {
  const char* in = static_cast<const char*>(bytes);
  uint64_t done = 0;
  while (done < n) {
    const uint64_t chunk = n - done < INT_MAX ? n - done : INT_MAX;
    const int w = ::_write(fd, in + done, static_cast<unsigned>(chunk));
    if (w <= 0) {
      const int error = w < 0 ? errno : 0;
      if (done > 0) return done;
      return Status::Error(Status::Code::kIoError, "write", name, error);
    }
    done += static_cast<uint64_t>(w);
  }
  return done;
}

LineRead ReadTerminalLine(int fd, std::string* line) {
  line->clear();
  const HANDLE console = HandleOf(fd);
  std::wstring typed;
  for (;;) {
    if (InterruptRequested()) return LineRead::kInterrupted;
    wchar_t c;
    DWORD got = 0;
    // Ctrl-C ends a console read at once; the handler has set the request.
    if (!::ReadConsoleW(console, &c, 1, &got, nullptr) || got == 0) {
      return InterruptRequested() ? LineRead::kInterrupted : LineRead::kEnded;
    }
    if (c == L'\r') continue;
    if (c == L'\n') {
      // Ctrl-Z at the start of a line ends input, as at the command prompt.
      if (!typed.empty() && typed[0] == L'\x1a') return LineRead::kEnded;
      break;
    }
    typed.push_back(c);
  }
  *line = windows::Narrow(typed);
  return LineRead::kLine;
}

bool DescriptorIsOpen(int fd) { return fd >= 0 && ::_get_osfhandle(fd) != -1; }

// No path names a character device or FIFO that ClassifyOutputTarget
// reports here.
int OpenDeviceForWriting(const std::string& /*path*/) {
  errno = EINVAL;
  return -1;
}

void CloseDescriptor(int fd) { ::_close(fd); }

bool ReadLineWithoutEcho(int fd, std::FILE* out, const std::string& shown, std::string* line,
                         bool* ended) {
  if (!IsTerminal(fd)) return false;
  const HANDLE console = HandleOf(fd);
  EchoOff quiet(console);
  std::fputs(shown.c_str(), out);
  std::fflush(out);
  // Never read a password that would be shown on the screen.
  if (!quiet.active()) {
    std::fputc('\n', out);
    return false;
  }
  *ended = false;
  std::wstring typed;
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!::ReadConsoleW(console, &c, 1, &got, nullptr) || got == 0 || InterruptRequested()) {
      if (InterruptRequested()) typed.clear();
      *ended = true;
      break;
    }
    if (c == L'\r') continue;
    if (c == L'\n') {
      // Ctrl-Z at the start of a line ends input, as at the command prompt.
      if (!typed.empty() && typed[0] == L'\x1a') {
        typed.clear();
        *ended = true;
        break;
      }
      // The console echoes no line end with echo off.
      std::fputc('\n', out);
      break;
    }
    typed.push_back(c);
  }
  *line = windows::Narrow(typed);
  return true;
}

}  // namespace corvex
