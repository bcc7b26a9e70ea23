/*
 * Turns a salvage report into log text. SalvageFacts builds one line per value the salvage chose,
 * with its evidence, then, only for a salvaged table, lines for the trailing part, damaged
 * records, memo loss, reset values, faults left for fix and a byte-for-byte copy. SalvageLine
 * gives the one-line outcome. LogSalvage writes the facts and then that outcome line, sending each
 * fact that names a problem through Report and the rest through WriteLog.
 */
#include "salvage/salvage_log.h"

namespace corvex {

// Resets always count; all memo values count only when the memo file was not written. For example,
// 3 resets with an unwritten memo file of 40 values gives 43.
uint64_t SalvageValuesLost(const SalvageReport& report) {
  return report.reset_count + (report.memo_written ? 0 : report.memo_values);
}

std::string SalvageLine(const std::string& name, const SalvageReport& report) {
  switch (report.outcome) {
    case SalvageOutcome::kSalvaged: {
      std::string line = "SALVAGED     " + name + "  " + std::to_string(report.records_written) +
                         " of " + std::to_string(report.records_found) + " records";
      if (const uint64_t lost = SalvageValuesLost(report); lost != 0) {
        line += ", " + std::to_string(lost) + " memo values lost";
      }
      return line;
    }
    case SalvageOutcome::kInterrupted:
      return "NOT SALVAGED " + name + ": interrupted";
    case SalvageOutcome::kRefused:
      // Refused breaks out to the shared line below, which gives the report's reason.
      break;
  }
  return "NOT SALVAGED " + name + ": " + report.reason;
}

std::vector<SalvageFact> SalvageFacts(const SalvageReport& report) {
  std::vector<SalvageFact> facts;
  for (const SalvagedValue& v : report.values) {
    std::string line = v.field + " " + std::to_string(v.value) + " " + ValueSourceName(v.source);
    if (v.evidence) {
      line += " (" + v.evidence->method;
      if (!v.evidence->candidates.empty()) {
        line += "; candidates";
        // At most eight candidates are shown, each as value:records agreeing, such as " 512:300".
        for (size_t i = 0; i < v.evidence->candidates.size() && i < 8; ++i) {
          line += " " + std::to_string(v.evidence->candidates[i].value) + ":" +
                  std::to_string(v.evidence->candidates[i].records_consistent);
        }
      }
      line += "; " + std::to_string(v.evidence->records_tested) + " tested)";
    }
    std::optional<Problem> problem;
    // Values from any other source carry no problem and are written as plain log text.
    if (v.source == ValueSource::kInferred) problem = Problem::kSalvageValueInferred;
    if (v.source == ValueSource::kTemplate) problem = Problem::kSalvageValueFromTemplate;
    facts.push_back({problem, line});
  }
  // A refused or interrupted report gets only its value lines; the facts below describe written
  // output.
  if (report.outcome != SalvageOutcome::kSalvaged) return facts;
  if (report.trailing_bytes != 0) {
    facts.push_back(
        {Problem::kSalvageTrailingPart,
         "a trailing part of " + std::to_string(report.trailing_bytes) + " bytes was left out"});
  }
  if (report.damaged_count != 0) {
    std::string line =
        std::to_string(report.damaged_count) + " records look damaged (written unchanged):";
    for (uint32_t n : report.damaged_records) line += " " + std::to_string(n);
    // The dots show that fewer record numbers are listed than were counted as damaged.
    if (report.damaged_count > report.damaged_records.size()) line += " ...";
    facts.push_back({Problem::kSalvageRecordsDamaged, line});
  }
  if (!report.memo_reason.empty()) {
    facts.push_back({Problem::kSalvageMemoNotWritten,
                     "memo file not written: " + report.memo_reason + " (" +
                         std::to_string(report.memo_values) + " values lost)"});
  }
  if (report.reset_count != 0) {
    std::string line = std::to_string(report.reset_count) + " memo values reset:";
    for (const ResetValue& r : report.reset_values) {
      line += " " + std::to_string(r.record) + "@" + std::to_string(r.field_offset);
    }
    facts.push_back({Problem::kSalvageMemoValuesReset, line});
  }
  for (const std::string& fault : report.left_for_fix) {
    facts.push_back({Problem::kSalvageLeftForFix, "left for corvex fix: " + fault});
  }
  if (report.identity) facts.push_back({std::nullopt, "copied byte for byte"});
  return facts;
}

void LogSalvage(Log& log, const std::string& path, const std::string& name, SalvageReport* report) {
  // While this report is logged, problems raised through Report are collected in its own findings;
  // the previous target is put back at the end.
  Reports* const others = log.reports;
  log.reports = &report->findings;
  WriteLog(log, "\r\nSalvage of " + path + "\r\n");
  for (const SalvageFact& fact : SalvageFacts(*report)) {
    const std::string text = "    " + fact.text + "\r\n";
    if (fact.problem) {
      Report(log, *fact.problem, text);
    } else {
      WriteLog(log, text);
    }
  }
  // The outcome line comes after every fact and is raised as a problem only when salvage was
  // refused.
  const std::string line = "    " + SalvageLine(name, *report) + "\r\n";
  if (report->outcome == SalvageOutcome::kRefused) {
    Report(log, Problem::kSalvageRefused, line);
  } else {
    WriteLog(log, line);
  }
  log.reports = others;
}

}  // namespace corvex
