// The running process: its arguments, the processors it may run on, and
// starting the window program that sits beside its executable.
#pragma once

#include <string>
#include <vector>

namespace corvex {

// The program's arguments in UTF-8 (`argc` and `argv` as main got them;
// Windows takes them from the UTF-16 command line instead).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The processors this process may run on (a process confined to some,
// as by taskset, counts those); at least 1.
unsigned UsableProcessors();

// The file name of the window program on this platform.
extern const char kWindowProgramName[];

// True when a display to show a window on is available; otherwise `*why`
// says why not.
bool HasDisplay(std::string* why);

// The directory of the running executable, "" when it cannot be had.
std::string ExecutableDirectory();

// True when `path` names a program this process may start.
bool IsExecutable(const std::string& path);

// Replaces this process with `program` started with `args` (after the
// program's own name). Returns only on failure, with the system's reason.
std::string ReplaceProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvex
