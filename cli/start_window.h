// `corvex` without a subcommand hands over to the window, `corvex-gui`, when
// it is installed beside the running program and a display is available.
#pragma once

#include <string>

namespace corvex::cli {

// Replaces this process with corvex-gui from the running program's directory,
// passing `dir` when it is not empty. Returns only when the window cannot
// start, with the reason in `*reason`.
void StartWindow(const std::string& dir, std::string* reason);

}  // namespace corvex::cli
