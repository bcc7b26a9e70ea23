// Process environment and directory services: the table file list, the
// working directory and the local date and time.
#pragma once

#include <string>
#include <vector>

namespace corvex {

// What a directory holds of table files.
struct TableFileList {
  bool readable = false;  // false: `dir` could not be read (`error` says why)
  int error = 0;
  // Regular files (symbolic links followed) whose names end in ".kvf" in any
  // letter case, without names beginning with ".". Sorted as strcasecmp
  // orders them, ties in byte order.
  std::vector<std::string> names;
  // Names of the same pattern that are no regular file (FIFO, device,
  // directory, dangling link, link loop), in the same order.
  std::vector<std::string> not_regular;
};

// Reads `dir`; an empty `dir` means the working directory.
TableFileList ReadTableFiles(const std::string& dir);

// ReadTableFiles(dir).names: empty when `dir` cannot be read.
std::vector<std::string> ListTableFiles(const std::string& dir);

// The order of ListTableFiles, whatever order the directory gave: strcasecmp
// with ASCII folding, names equal when folded in byte order.
void SortTableNames(std::vector<std::string>& names);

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
