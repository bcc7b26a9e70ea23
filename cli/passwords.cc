/*
 * Parses "NAME=PW" entries into a map keyed by the upper-cased name, gives those passwords to a
 * run's table entries, and reads a password typed at a terminal. ParsePasswordText splits text
 * into lines and hands each kept line to AddPasswordEntry. LoadPasswordFile first reads the whole
 * file through ReadSmallRegularFile and then parses it. MatchPasswords only reads a finished map
 * and builds a new one keyed by entry.
 */
#include "cli/passwords.h"

#include <algorithm>

#include "platform/console.h"
#include "platform/environment.h"

namespace corvex::cli {
namespace {

// Only spaces and tabs are dropped, from both ends. An empty string, or one made only of blanks,
// gives "". For example, " \ta.kvf \t" gives "a.kvf".
std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// The split is at the first "=", so "Odd=a=b" gives the name "ODD" and the password "a=b". Only
// the name is trimmed, so a password such as " pw " keeps its blanks and may be empty.
bool AddPasswordEntry(const std::string& entry, std::map<std::string, std::string>* passwords) {
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = TrimBlanks(entry.substr(0, eq));
  if (name.empty()) return false;
  (*passwords)[AsciiUpper(name)] = entry.substr(eq + 1);
  return true;
}

std::map<std::string, std::string> MatchPasswords(const std::map<std::string, std::string>& given,
                                                  const std::vector<std::string>& entries,
                                                  std::vector<std::string>* unmatched) {
  std::map<std::string, std::string> matched;
  auto has_entry = [&entries](const std::string& name) {
    return std::find(entries.begin(), entries.end(), name) != entries.end();
  };
  // Short names first, so that a full name given beside one wins.
  for (const auto& [name, password] : given) {
    // A name that is itself an entry is left to the second loop, so a table named exactly "A"
    // takes the password for "A" and "A.KVF" is not touched.
    if (has_entry(name)) continue;
    // Example: given {"A":"short","A.KVF":"full"} and the single entry "A.KVF". This loop sets
    // A.KVF to "short" and skips "A.KVF" as an exact entry. The second loop then overwrites it
    // with "full".
    if (has_entry(name + ".KVF")) {
      matched[name + ".KVF"] = password;
    } else {
      // The vector is appended to and never cleared, so one caller can gather strays over several
      // calls.
      unmatched->push_back(name);
    }
  }
  for (const auto& [name, password] : given) {
    if (has_entry(name)) matched[name] = password;
  }
  return matched;
}

bool ParsePasswordText(const std::string& text, const std::string& path,
                       std::map<std::string, std::string>* passwords, std::string* error) {
  size_t start = 0;
  int line_number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Skipped lines are counted too, so the error names the line as it stands in the file.
    ++line_number;
    // Only a "\r" at the end of a line is dropped; a "\r" inside a password is kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only a "#" in the very first character makes a comment. After leading blanks, the "#"
    // becomes part of the name.
    const bool skipped = TrimBlanks(line).empty() || line[0] == '#';
    if (!skipped && !AddPasswordEntry(line, passwords)) {
      *error =
          "password file '" + path + "' line " + std::to_string(line_number) + ": expected NAME=PW";
      return false;
    }
    // When the last line has no "\n", end equals text.size() and this ends the loop. A final "\n"
    // therefore adds no empty line.
    start = end + 1;
  }
  return true;
}

bool LoadPasswordFile(const std::string& path, std::map<std::string, std::string>* passwords,
                      std::string* error) {
  std::string text;
  std::string why;
  // A device or pipe could feed the file without end.
  if (!ReadSmallRegularFile(path, kMaxPasswordFileSize, &text, &why)) {
    *error = "cannot read password file '" + path + "': " + why;
    return false;
  }
  return ParsePasswordText(text, path, passwords, error);
}

bool ReadPasswordFromTerminal(int fd, std::FILE* out, const std::string& prompt,
                              std::string* password) {
  std::string line;
  bool ended = false;
  // This fails, having written nothing to `*password`, when `fd` is not a terminal or an interrupt
  // arrives.
  if (!ReadLineWithoutEcho(fd, out, prompt + "\n" + kPasswordPromptLine, &line, &ended)) {
    return false;
  }
  // `ended` means input ended, for example by the end-of-input key. Text typed before that is
  // still taken as the password; an empty line is a cancel.
  if (ended) {
    std::fputc('\n', out);  // the terminal echoed no line end
    std::fflush(out);
    if (line.empty()) return false;
  }
  *password = line;
  return true;
}

}  // namespace corvex::cli
