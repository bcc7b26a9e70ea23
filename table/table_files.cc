/*
 * Finds and names the table files of a directory. ReadTableFiles passes HasTableExtension to
 * ReadDirectory as the filter, splits the entries into regular and non-regular names, and sorts
 * both lists with SortTableNames. ListTableFiles drops the error detail and returns an empty list
 * when the directory cannot be read. EntryNames and MemoPathFor derive display names and memo
 * paths from the names found.
 */
#include "table/table_files.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/environment.h"

namespace corvex {

bool HasTableExtension(const std::string& name) {
  // A name shorter than four characters cannot hold the suffix, and this check also keeps the
  // substr start from underflowing.
  if (name.size() < 4) return false;
  return CompareAsciiFolded(name.substr(name.size() - 4), ".kvf") == 0;
}

TableFileList ReadTableFiles(const std::string& dir) {
  DirectoryListing listing = ReadDirectory(dir, HasTableExtension);
  TableFileList list;
  list.readable = listing.readable;
  list.error = listing.error;
  for (DirectoryEntry& entry : listing.entries) {
    (entry.regular ? list.names : list.not_regular).push_back(std::move(entry.name));
  }
  SortTableNames(list.names);
  SortTableNames(list.not_regular);
  return list;
}

std::vector<std::string> ListTableFiles(const std::string& dir) {
  TableFileList list = ReadTableFiles(dir);
  if (!list.readable) return {};
  return std::move(list.names);
}

void SortTableNames(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int c = CompareAsciiFolded(a, b);
    // Names equal when folded fall back to byte order, so "A.KVF" always comes before "a.kvf", and
    // the result does not depend on the input order.
    return c != 0 ? c < 0 : a < b;
  });
}

std::vector<std::string> EntryNames(const std::vector<std::string>& file_names) {
  // The first pass counts names per upper-case form. For "Orders.kvf" and "ORDERS.kvf" the count
  // is 2, so both keep their spelling, while a lone "b.kvf" becomes "B.KVF".
  std::map<std::string, int> uses;
  for (const std::string& name : file_names) ++uses[AsciiUpper(name)];
  std::vector<std::string> entries;
  entries.reserve(file_names.size());
  for (const std::string& name : file_names) {
    std::string upper = AsciiUpper(name);
    // Two names one upper-case form: each keeps its spelling, so each file
    // is opened, logged and fixed under its own name.
    entries.push_back(uses[upper] > 1 ? name : std::move(upper));
  }
  return entries;
}

std::string MemoPathFor(const std::string& table_path) {
  size_t slash = LastSeparator(table_path);
  size_t dot = table_path.rfind('.');
  // A dot found before the last separator belongs to a directory, so "/d.x/ORDERS" gets ".KVB"
  // appended. Only the last dot is replaced, so "A.B.KVF" becomes "A.B.KVB".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return table_path + ".KVB";
  }
  return table_path.substr(0, dot) + ".KVB";
}

}  // namespace corvex
