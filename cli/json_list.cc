/*
 * Turns a run's table list into the JSON document of --json. ListDocument adds the command,
 * directory, exit status and summary counts, then takes the per-table array from ListJson.
 * ListJson reads RunState.FixFiles in order, with the paths at the same index of FileList, and
 * emits each entry's findings through ReportsJson. It also reports how many findings past the kept
 * ones were dropped, and a fix's actions the same way. Names that are not valid UTF-8 also get an
 * exact hex copy beside them.
 */
#include "cli/json_list.h"

#include "cli/command_line.h"

namespace corvex::cli {

// An empty word means no verdict and becomes JSON null in ListJson.
std::string VerdictWord(const ListEntry& entry) { return corvex::VerdictWord(entry.verdict); }

// Only the kept findings are listed. The record, field and memo_block keys appear only when set:
// record or memo_block at 0 or above, or a non-empty field.
nlohmann::json ReportsJson(const Reports& reports) {
  nlohmann::json list = nlohmann::json::array();
  for (const Finding& finding : reports.kept) {
    const ProblemInfo& info = Describe(finding.problem);
    nlohmann::json item = {
        {"code", info.code}, {"kind", KindName(info.kind)}, {"log", finding.text}};
    if (finding.where.record >= 0) item["record"] = finding.where.record;
    if (finding.where.field[0] != '\0') item["field"] = finding.where.field;
    if (finding.where.memo_block >= 0) item["memo_block"] = finding.where.memo_block;
    list.push_back(std::move(item));
  }
  return list;
}

namespace {

// Reports past the kept ones, by code; empty when none was dropped.
nlohmann::json Omitted(const Reports& reports) {
  nlohmann::json omitted = nlohmann::json::object();
  for (const ProblemInfo& info : ProblemTable()) {
    // Only the part above kReportsKept is reported: a count of kReportsKept + 3 gives 3 under the
    // problem's code.
    const uint64_t count = reports.Count(info.problem);
    if (count > kReportsKept) omitted[info.code] = count - kReportsKept;
  }
  return omitted;
}

}  // namespace

nlohmann::json ListJson(const RunState& state, bool with_actions) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < state.FixFiles.size(); ++i) {
    const ListEntry& entry = state.FixFiles[i];
    const std::string verdict = VerdictWord(entry);
    // When FileList is shorter than FixFiles, "path" falls back to the entry's name.
    const std::string& on_disk = i < state.FileList.size() ? state.FileList[i] : entry.name;
    nlohmann::json item = {
        {"entry", entry.text()},
        {"file", entry.name},
        {"path", on_disk},
        {"verdict", verdict.empty() ? nlohmann::json(nullptr) : nlohmann::json(verdict)},
        {"selected", entry.selected},
        {"interrupted", entry.interrupted},
        {"reasons", ReasonTexts(entry.reasons)},
        {"findings", ReportsJson(entry.findings)},
    };
    // Invalid bytes are replaced in the texts; the exact names go beside.
    if (!IsValidUtf8(entry.name)) item["file_hex"] = HexBytes(entry.name);
    if (!IsValidUtf8(on_disk)) item["path_hex"] = HexBytes(on_disk);
    if (nlohmann::json omitted = Omitted(entry.findings); !omitted.empty()) {
      item["findings_omitted"] = std::move(omitted);
    }
    // ListDocument passes true only for the "fix" command, so a check's tables carry no "actions"
    // key.
    if (with_actions) {
      item["actions"] = ReportsJson(entry.actions);
      if (nlohmann::json omitted = Omitted(entry.actions); !omitted.empty()) {
        item["actions_omitted"] = std::move(omitted);
      }
    }
    list.push_back(std::move(item));
  }
  return list;
}

nlohmann::json ListDocument(const RunState& state, const ListFrame& frame) {
  const ListCounts& counts = frame.counts;
  // A dry run moves its fixed count to would_be_fixed: 3 tables fixed under --dry-run give fixed 0
  // and would_be_fixed 3.
  nlohmann::json document = {
      {"format", kJsonFormat},
      {"command", frame.command},
      {"directory", frame.directory},
      {"exit_status", frame.exit_status},
      {"summary",
       {{"valid", counts.valid},
        {"need_fixing", counts.need_fixing},
        {"not_judged", counts.not_judged},
        {"fixed", frame.dry_run ? 0 : counts.fixed},
        {"would_be_fixed", frame.dry_run ? counts.fixed : 0}}},
      {"tables", ListJson(state, frame.command == "fix")},
  };
  if (!IsValidUtf8(frame.directory)) document["directory_hex"] = HexBytes(frame.directory);
  return document;
}

}  // namespace corvex::cli
