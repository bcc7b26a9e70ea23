// The salvage's account of one table: the line a person reads, the facts
// behind it, and the log block that carries both. Each fact that is more
// than a value kept goes through the problem table under its own code, as
// the other passes report theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/log_file.h"
#include "run/problems.h"
#include "salvage/salvage.h"

namespace corvex {

// Memo values lost: reset, or held by a memo file that was not written.
uint64_t SalvageValuesLost(const SalvageReport& report);

// "SALVAGED     NAME  n of m records[, k memo values lost]", or
// "NOT SALVAGED NAME: reason".
std::string SalvageLine(const std::string& name, const SalvageReport& report);

// One fact of a report, without a line end; no problem for a value kept.
struct SalvageFact {
  std::optional<Problem> problem;
  std::string text;
};
std::vector<SalvageFact> SalvageFacts(const SalvageReport& report);

// Writes the block of the table at `path` to `log`: "Salvage of PATH", its
// facts and its line, indented, each problem reported into
// `report->findings` as well.
void LogSalvage(Log& log, const std::string& path, const std::string& name, SalvageReport* report);

}  // namespace corvex
