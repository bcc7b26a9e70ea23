
/*
 * Bridges the program's process needs to Windows: the affinity mask gives the processor count, the
 * wide command line is re-read and narrowed to UTF-8, and the own module path gives the program's
 * directory. Starting a program and then exiting stands in for replacing the process. Arguments
 * for the started program go through Quoted so that the child's C runtime splits them back as
 * given.
 */
#include <cerrno>
#include <cstdlib>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/windows_system.h"

namespace corvex {
namespace {

using windows::Narrow;
using windows::Widen;

// One argument as the C runtime's command-line parser reads it back:
// quoted, with backslashes doubled only before a quote.
std::wstring Quoted(const std::wstring& arg) {
  // Backslashes are held back until the next character. Before a quote they are doubled and one
  // more escapes the quote, so a"b gives "a\"b". Before anything else they stay single. A run at
  // the end is doubled because the closing quote follows it.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

unsigned UsableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  unsigned count = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    // Counts the mask's set bits by clearing the lowest one each round, so 0b1011 takes three
    // rounds; a failed call or an empty mask still yields 1.
    for (; process != 0; process &= process - 1) ++count;
  }
  return count > 0 ? count : 1;
}

const char kWindowProgramName[] = "corvex-gui.exe";

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Only the fallback uses argc and argv: the wide line keeps arguments that the narrow argv could
  // not hold.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// A Windows session always has its desktop.
bool HasDisplay(std::string* /*why*/) { return true; }

std::string ExecutableDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    // A result that fills the whole buffer may be cut, so the buffer doubles and the call repeats.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::string own = Narrow(path);
  const size_t separator = LastSeparator(own);
  return separator == std::string::npos ? "" : own.substr(0, separator);
}

bool IsExecutable(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Windows cannot replace a process: the window is started on its own and
// this process ends.
std::string ReplaceProcess(const std::string& program, const std::vector<std::string>& args) {
  std::wstring command = Quoted(Widen(program));
  for (const std::string& arg : args) command += L" " + Quoted(Widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into its command-line buffer, so it gets the mutable string's data.
  // Both returned handles are closed at once because this process never waits on the child.
  if (!::CreateProcessW(Widen(program).c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
    return ErrorText(windows::SetErrnoFromLastError());
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  std::exit(0);
}

}  // namespace corvex
