// libFuzzer harness for the command line: the input, split at NUL bytes, is
// the argument list after "corvex"; it is parsed as main parses it, and the
// texts the front end shows of names are built from each argument.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/passwords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::cli;
  if (size > 4096) return -1;
  std::vector<std::string> args{"corvex"};
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(arg);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  Options options;
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, out, err);
  if (status != -1 && status != 0 && status != kExitUsage) __builtin_trap();
  if (status == -1 && !options.log_limit.empty() && !IsDecimalBelow2To32(options.log_limit)) {
    __builtin_trap();
  }
  for (const std::string& entry : options.password_entries) {
    AddPasswordEntry(entry, &options.passwords);
  }
  for (const std::string& a : args) {
    const std::string shown = EscapeForTerminal(a);
    for (char c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
    if (IsValidUtf8(a) && HexBytes(a).size() != 2 * a.size()) __builtin_trap();
  }
  return 0;
}
