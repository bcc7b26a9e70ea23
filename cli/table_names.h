// Which tables of a directory a name on the command line means (--tables,
// --exclude): the file name in any letter case, and NAME alone for NAME.kvf
// unless a table is named NAME, as --password takes names.
#pragma once

#include <string>
#include <vector>

#include "platform/environment.h"
#include "table/table_files.h"

namespace corvex::cli {

// The indexes into `names` (file names as on disk) that `name` means; empty
// when it means none.
std::vector<size_t> TablesNamed(const std::string& name, const std::vector<std::string>& names);

// Narrows `tables` for a run: with `only` non-empty, to the tables it names;
// then without those `excluded` names. False, with `*error` set, when a name
// of `only` means no table; a name of `excluded` that means none is only
// added to `*unmatched`.
bool NarrowTables(const std::vector<std::string>& only, const std::vector<std::string>& excluded,
                  TableFileList* tables, std::string* error, std::vector<std::string>* unmatched);

}  // namespace corvex::cli
