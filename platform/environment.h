// Process environment and directory services: directory listings, path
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

struct DirectoryEntry {
  std::string name;
  // A regular file, symbolic links followed (Windows: neither directory,
  // device nor reparse point); false for a FIFO, device, directory,
  // dangling link or link loop.
  bool regular = false;
};

struct DirectoryListing {
  bool readable = false;  // false: the directory could not be read (`error` says why)
  int error = 0;
  // In the order the directory gave them. POSIX keeps those read before a
  // failure; Windows keeps none.
  std::vector<DirectoryEntry> entries;
};

// The entries of `dir` (an empty `dir`: the working directory) whose names
// `wanted` accepts, without hidden ones: on POSIX names beginning with ".",
// on Windows hidden and system files. Only accepted entries are examined.
DirectoryListing ReadDirectory(const std::string& dir, bool (*wanted)(const std::string& name));

// strcasecmp with ASCII folding only, independent of the process locale.
int CompareAsciiFolded(const std::string& a, const std::string& b);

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
