// The list as JSON (`--json`): per table its entry, verdict, selection,
// reasons, and what the passes found and did, each report with its stable
// code. The shape is documented in docs/json.md and checked against
// docs/corvex-list.schema.json.
#pragma once

#include <nlohmann/json.hpp>

#include "app/run_state.h"

namespace corvex::cli {

// The verdict word of an entry ("VALID", "FIXED", ...), empty while bare.
std::string VerdictWord(const ListEntry& entry);

nlohmann::json ReportsJson(const Reports& reports);

// `with_actions`: the list follows a fix pass, so each table carries the
// reports of the fix besides those of the check.
nlohmann::json ListJson(const RunState& state, bool with_actions);

}  // namespace corvex::cli
