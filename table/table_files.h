// Which files make the tables of a directory and what each is called: the
// ".kvf" filter and the list's order, the names the list entries carry, and
// the memo file that goes with a table.
#pragma once

#include <string>
#include <vector>

namespace corvex {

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

// The list entry of each file name: its upper-case form, or the name as
// spelled when another of `file_names` has the same upper-case form.
std::vector<std::string> EntryNames(const std::vector<std::string>& file_names);

// The memo file path: `table_path` with the extension of its last component
// replaced by ".KVB" (appended when there is none).
std::string MemoPathFor(const std::string& table_path);

}  // namespace corvex
