// Process environment and directory services: the table file list, the
// working directory and the local date and time.
#pragma once

#include <string>
#include <vector>

namespace corvex {

// Names of the regular files (symbolic links followed) in `dir` whose names
// end in ".kvf" in any letter case, without names beginning with ".". Sorted
// as strcasecmp orders them, ties in byte order. Empty when `dir` cannot be
// read. An empty `dir` means the working directory.
std::vector<std::string> ListTableFiles(const std::string& dir);

// ASCII letters upper-cased; other bytes unchanged.
std::string AsciiUpper(const std::string& text);

// "/" when `dir` is non-empty and does not end in "/", else "".
std::string PathSeparatorFor(const std::string& dir);

// The process's working directory, or "" when it cannot be had.
std::string CurrentDirectory();

// Local date and time as the C library's %x and %X render them under the
// process locale.
std::string LocalDateText();
std::string LocalTimeText();

// True when `path` names an existing directory.
bool IsDirectory(const std::string& path);

// True when `path`, spelled exactly so, names a directory entry of any kind
// (a dangling link included).
bool PathEntryExists(const std::string& path);

}  // namespace corvex
