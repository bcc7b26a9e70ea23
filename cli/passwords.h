// Table passwords given on the command line, in a password file, or typed at
// the terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/console.h"

namespace corvex::cli {

// The line shown under a table's password dialog text at the terminal.
inline const std::string kPasswordPromptLine = "Enter the table password (" +
                                               std::string(kEndOfInputKey) +
                                               " skips this table; it is not echoed): ";

// Adds "NAME=PW" (split at the first "="; spaces and tabs around NAME
// dropped, never around PW; NAME upper-cased; a later entry for a name
// replaces an earlier one). Returns false when there is no "=" or no NAME.
bool AddPasswordEntry(const std::string& entry, std::map<std::string, std::string>* passwords);

// The largest password file read.
inline constexpr uint64_t kMaxPasswordFileSize = uint64_t{1} << 20;

// Adds every line of `text`: lines split at "\n", a trailing "\r" dropped,
// lines of only spaces and tabs and lines starting with "#" skipped. Fails, with `*error` naming
// `path` and the line, when a line has no "="; `*passwords` may then hold the lines before the bad
// one.
bool ParsePasswordText(const std::string& text, const std::string& path,
                       std::map<std::string, std::string>* passwords, std::string* error);

// ParsePasswordText on the file at `path`, which must be a regular file of
// at most kMaxPasswordFileSize bytes. Fails, with `*error` saying why, when
// it is not or cannot be read to its end.
bool LoadPasswordFile(const std::string& path, std::map<std::string, std::string>* passwords,
                      std::string* error);

// Gives each password of `given` (keyed by upper-case NAME) to the entry of
// that name, or else to the entry NAME.KVF; returns them keyed by entry.
// Names that match no entry are added to `*unmatched`.
std::map<std::string, std::string> MatchPasswords(const std::map<std::string, std::string>& given,
                                                  const std::vector<std::string>& entries,
                                                  std::vector<std::string>* unmatched);

// Writes `prompt` and kPasswordPromptLine to `out`, then reads one line from
// the terminal `fd` with echo off (restored afterwards, also when a signal
// ends the program meanwhile). The line is returned without its "\n". False
// when `fd` is not a terminal, input ends before anything was typed, or a
// caught interrupt arrives.
bool ReadPasswordFromTerminal(int fd, std::FILE* out, const std::string& prompt,
                              std::string* password);

}  // namespace corvex::cli
