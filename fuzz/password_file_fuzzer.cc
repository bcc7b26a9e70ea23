// libFuzzer harness for the text of a password file: every line either gives
// a NAME=PW entry, is empty, or stops the parse with an error naming it.

#include <cstdint>
#include <map>
#include <string>

#include "cli/passwords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> passwords;
  std::string error;
  const bool ok = corvex::cli::ParsePasswordText(text, "f", &passwords, &error);
  if (ok != error.empty()) __builtin_trap();
  if (ok && text.find('=') == std::string::npos && !passwords.empty()) __builtin_trap();
  for (const auto& [name, password] : passwords) {
    for (char c : name) {
      if (c >= 'a' && c <= 'z') __builtin_trap();  // names are upper-cased
    }
  }
  return 0;
}
