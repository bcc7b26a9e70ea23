// Table passwords given on the command line or in a password file.
#pragma once

#include <map>
#include <string>

namespace corvex::cli {

// Adds "NAME=PW" (split at the first "="; NAME upper-cased; a later entry
// for a name replaces an earlier one). Returns false when there is no "=".
bool AddPasswordSpec(const std::string& spec, std::map<std::string, std::string>* passwords);

// Adds every line of `path`: lines split at "\n", a trailing "\r" dropped,
// empty lines skipped. On failure `*error` says why.
bool LoadPasswordFile(const std::string& path, std::map<std::string, std::string>* passwords,
                      std::string* error);

// Reads one line from the terminal without echo. False when stdin is not a
// terminal or the read fails.
bool ReadPasswordFromTerminal(const std::string& prompt, std::string* password);

}  // namespace corvex::cli
