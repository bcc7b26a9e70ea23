#include "cli/passwords.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/environment.h"

namespace corvex::cli {

bool AddPasswordSpec(const std::string& spec, std::map<std::string, std::string>* passwords) {
  size_t eq = spec.find('=');
  if (eq == std::string::npos) return false;
  (*passwords)[AsciiUpper(spec.substr(0, eq))] = spec.substr(eq + 1);
  return true;
}

bool LoadPasswordFile(const std::string& path, std::map<std::string, std::string>* passwords,
                      std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read password file '" + path + "'";
    return false;
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read password file '" + path + "'";
    return false;
  }
  std::string text = content.str();
  size_t start = 0;
  int line_number = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && !AddPasswordSpec(line, passwords)) {
      *error = "password file '" + path + "' line " + std::to_string(line_number) +
               ": expected NAME=PASSWORD";
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool ReadPasswordFromTerminal(const std::string& prompt, std::string* password) {
  if (!::isatty(STDIN_FILENO)) return false;
  std::fprintf(stderr, "%s\nTable Password: ", prompt.c_str());
  std::fflush(stderr);
  termios old_mode;
  bool restore = ::tcgetattr(STDIN_FILENO, &old_mode) == 0;
  if (restore) {
    termios quiet = old_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *password));
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
  if (!ok) std::fputc('\n', stderr);
  return ok;
}

}  // namespace corvex::cli
