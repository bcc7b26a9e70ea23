// Table passwords given on the command line, in a password file, or typed at
// the terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace corvex::cli {

// Adds "NAME=PW" (split at the first "="; NAME upper-cased; a later entry
// for a name replaces an earlier one). Returns false when there is no "=".
bool AddPasswordEntry(const std::string& entry, std::map<std::string, std::string>* passwords);

// The largest password file read.
inline constexpr uint64_t kMaxPasswordFileSize = uint64_t{1} << 20;

// Adds every line of `text`: lines split at "\n", a trailing "\r" dropped,
// empty lines skipped. Fails, with `*error` naming `path` and the line, when
// a line has no "="; `*passwords` may then hold the lines before the bad one.
bool ParsePasswordText(const std::string& text, const std::string& path,
                       std::map<std::string, std::string>* passwords, std::string* error);

// ParsePasswordText on the file at `path`, which must be a regular file of
// at most kMaxPasswordFileSize bytes. Fails, with `*error` saying why, when
// it is not or cannot be read to its end.
bool LoadPasswordFile(const std::string& path, std::map<std::string, std::string>* passwords,
                      std::string* error);

// Writes `prompt` and "Table Password: " to `out`, then reads one line from
// the terminal `fd` with echo off (restored afterwards, also when a signal
// ends the program meanwhile). The line is returned without its "\n". False
// when `fd` is not a terminal or input ends before anything was typed.
bool ReadPasswordFromTerminal(int fd, std::FILE* out, const std::string& prompt,
                              std::string* password);

}  // namespace corvex::cli
