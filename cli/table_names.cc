/*
 * Maps command-line table names to the files of a directory and narrows a table list with them.
 * TablesNamed tries an exact case-insensitive match first and falls back to NAME plus .KVF only
 * when that finds nothing. NarrowTables applies it to tables and non-regular names alike: it first
 * keeps what `only` names, then drops what `excluded` names.
 */
#include "cli/table_names.h"

#include <algorithm>

#include "table/table_files.h"

namespace corvex::cli {
namespace {

constexpr char kTableExtension[] = ".KVF";

// `list` without the names `remove` holds.
void Remove(std::vector<std::string>* list, const std::vector<std::string>& remove) {
  std::erase_if(*list, [&remove](const std::string& name) {
    return std::find(remove.begin(), remove.end(), name) != remove.end();
  });
}

}  // namespace

std::vector<size_t> TablesNamed(const std::string& name, const std::vector<std::string>& names) {
  const std::string wanted = AsciiUpper(name);
  std::vector<size_t> found;
  // Example: with names {"a", "A.KVF"}, "a" matches index 0 and stops, but with {"A.KVF"} alone
  // the empty suffix finds nothing and the second pass finds index 0; names equal in any case all
  // match.
  for (const std::string& suffix : {std::string(), std::string(kTableExtension)}) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (AsciiUpper(names[i]) == wanted + suffix) found.push_back(i);
    }
    if (!found.empty()) break;
  }
  return found;
}

bool NarrowTables(const std::vector<std::string>& only, const std::vector<std::string>& excluded,
                  TableFileList* tables, std::string* error, std::vector<std::string>* unmatched) {
  // Names that are no regular file are left out with a word each; they
  // follow the same choice as the tables, so every name means the same.
  std::vector<std::string> all = tables->names;
  all.insert(all.end(), tables->not_regular.begin(), tables->not_regular.end());
  if (!only.empty()) {
    std::vector<std::string> kept;
    for (const std::string& name : only) {
      const std::vector<size_t> found = TablesNamed(name, all);
      if (found.empty()) {
        *error = "--tables: no table " + name;
        return false;
      }
      // A name given twice pushes its files twice, but kept is only searched, so duplicates change
      // nothing.
      for (size_t i : found) kept.push_back(all[i]);
    }
    std::vector<std::string> dropped;
    for (const std::string& name : all) {
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) dropped.push_back(name);
    }
    Remove(&tables->names, dropped);
    Remove(&tables->not_regular, dropped);
  }
  for (const std::string& name : excluded) {
    // Excludes match against `all`, not the already narrowed lists, so excluding a table that
    // `only` dropped still counts as a match and is not reported as unmatched.
    const std::vector<size_t> found = TablesNamed(name, all);
    if (found.empty()) unmatched->push_back(name);
    std::vector<std::string> dropped;
    for (size_t i : found) dropped.push_back(all[i]);
    Remove(&tables->names, dropped);
    Remove(&tables->not_regular, dropped);
  }
  return true;
}

}  // namespace corvex::cli
