// Process environment and directory services: the table file list, path
// separators, the working directory and the local date and time. The names
// are UTF-8 on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvex {

// The separator this platform puts between a directory and a name.
extern const char kPathSeparator;

// Where the last separator of `path` is (on Windows "\\" or "/"), or npos.
std::string::size_type LastSeparator(const std::string& path);

// `path` after its last separator.
std::string FileNameOf(const std::string& path);

// True when `name` ends in ".kvf" in any letter case.
bool HasTableExtension(const std::string& name);

// What a directory holds of table files.
struct TableFileList {
  bool readable = false;  // false: `dir` could not be read (`error` says why)
  int error = 0;
  // Regular files (symbolic links followed) whose names end in ".kvf" in any
  // letter case, without names beginning with "." (on Windows: without
  // hidden and system files). Sorted as strcasecmp orders them, ties in byte
  // order.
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

// The separator when `dir` is non-empty and does not end in one, else "".
std::string PathSeparatorFor(const std::string& dir);

// The process's working directory, or "" when it cannot be had.
std::string CurrentDirectory();

// Local date and time as the C library's %x and %X render them under the
// process locale.
std::string LocalDateText();
std::string LocalTimeText();

// True when `path`, spelled exactly so, names a directory entry of any kind
// (a dangling link included).
bool PathEntryExists(const std::string& path);

// What stands at a path the run is to write one of its own files to.
enum class OutputTarget {
  kNothing,
  kFileOrLink,  // removed and created afresh; a link's target is never touched
  kCharDevice,  // written as it is
  kFifo,        // written as it is
  kDirectory,
  kBlockDevice,
  kSocket,
};

// What is at `path`, spelled exactly so; a link is not followed.
OutputTarget ClassifyOutputTarget(const std::string& path);

// Reads the regular file `path` whole when it holds at most `max_size`
// bytes. On failure `*why` says why ("not a regular file", the system's
// error text, ...). The open does not wait on a FIFO.
bool ReadSmallRegularFile(const std::string& path, uint64_t max_size, std::string* text,
                          std::string* why);

// The first entry of `dir` ("" for the working directory) whose name
// `wanted` accepts and which is the very file `path` names (the same file
// under another name included), as `dir` + separator + name; "" when none
// is or `path` does not exist.
std::string FindSameFile(const std::string& path, const std::string& dir,
                         bool (*wanted)(const std::string& name));

// The system's text for an error number of this layer (errno values on
// every platform).
std::string ErrorText(int error);

}  // namespace corvex
