// `corvex salvage --out OUTDIR SOURCE...`: new tables from damaged ones. The
// sources are only read; every check of the targets is made before anything
// is written, and each table's result goes to stdout (a line, or JSON) and to
// the log (a block of the same facts).
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "cli/command_line.h"
#include "salvage/salvage.h"
#include "salvage/salvage_log.h"

namespace corvex::cli {

// Runs the command; returns the exit status (0, 4, 8, 16, 32, combined).
// `options` has its passwords loaded.
int RunSalvageCommand(const Options& options, FileSystem& fs, std::ostream& out, std::ostream& err);

// Makes the directory `dir` and any missing parents, each one's name made
// durable (its parent synced) before anything is written into it. True when
// it stands as a directory; false with `*error` saying why.
bool MakeOutputDirectory(FileSystem& fs, const std::string& dir, std::string* error);

// One table of the --json document.
nlohmann::json SalvageJson(const std::string& name, const SalvageReport& report);

}  // namespace corvex::cli
