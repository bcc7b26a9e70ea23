// The list as JSON (`--json`): per table its entry, verdict, selection,
// reasons, and what the passes found and did, each report with its stable
// code. The shape is documented in docs/json.md and checked against
// docs/corvex-list.schema.json.
#pragma once

#include <nlohmann/json.hpp>

#include "run/run_state.h"

namespace corvex::cli {

// The verdict word of an entry ("VALID", "FIXED", ...), empty while bare.
std::string VerdictWord(const ListEntry& entry);

nlohmann::json ReportsJson(const Reports& reports);

// `with_actions`: the list follows a fix pass, so each table carries the
// reports of the fix besides those of the check.
nlohmann::json ListJson(const RunState& state, bool with_actions);

// How many entries a list holds of each kind, as its summary counts them.
struct ListCounts {
  size_t valid = 0;
  size_t fixed = 0;
  size_t need_fixing = 0;
  size_t not_judged = 0;
  size_t not_finished = 0;
};

// What the document says of the run around its tables.
struct ListFrame {
  std::string command;  // "check" or "fix"
  std::string directory;
  int exit_status;
  bool dry_run;
  ListCounts counts;
};

// The whole --json document: the frame (format version, command, directory,
// exit status, summary) and the tables of ListJson.
inline constexpr int kJsonFormat = 2;
nlohmann::json ListDocument(const RunState& state, const ListFrame& frame);

}  // namespace corvex::cli
