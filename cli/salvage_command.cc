#include "cli/salvage_command.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "cli/json_list.h"
#include "cli/passwords.h"
#include "passes/memo_check.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "run/version.h"
#include "table/table_files.h"

namespace corvex::cli {
namespace {

// Asks nothing: the salvage has no questions, only the interrupt.
class SalvageFrontEnd final : public FrontEnd {
 public:
  void Notify(const Message&) override {}
  bool AskYesNo(const Message&) override { return false; }
  bool AskSaveTarget(const std::string&, const std::string&, std::string*) override {
    return false;
  }
  bool AskPassword(const std::string&, const std::string&, std::string*) override { return false; }
  void SetProgressMax(uint64_t) override {}
  void SetProgress(uint64_t) override {}
  void StepProgress(uint64_t) override {}
  bool Interrupted() override { return InterruptRequested(); }
};

struct Job {
  std::string dir;
  std::string name;
  SalvageFiles files;
  std::string memo_name;  // empty: no memo file
};

std::string Joined(const std::string& dir, const std::string& name) {
  return dir + PathSeparatorFor(dir) + name;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = LastSeparator(path);
  if (slash == std::string::npos) return "";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

bool SameDirectory(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a.empty() ? "." : a, b.empty() ? "." : b, error) && !error;
}

uint64_t ValuesLost(const SalvageReport& report) {
  return report.reset_count + (report.memo_written ? 0 : report.memo_values);
}

// The facts of a report, one per line, for -v and the log.
std::vector<std::string> Details(const SalvageReport& report) {
  std::vector<std::string> lines;
  for (const SalvagedValue& v : report.values) {
    std::string line = v.field + " " + std::to_string(v.value) + " " + ValueSourceName(v.source);
    if (v.evidence) {
      line += " (" + v.evidence->method;
      if (!v.evidence->candidates.empty()) {
        line += "; candidates";
        for (size_t i = 0; i < v.evidence->candidates.size() && i < 8; ++i) {
          line += " " + std::to_string(v.evidence->candidates[i].value) + ":" +
                  std::to_string(v.evidence->candidates[i].records_consistent);
        }
      }
      line += "; " + std::to_string(v.evidence->records_tested) + " tested)";
    }
    lines.push_back(line);
  }
  if (report.outcome != SalvageOutcome::kSalvaged) return lines;
  if (report.trailing_bytes != 0) {
    lines.push_back("a trailing part of " + std::to_string(report.trailing_bytes) +
                    " bytes was left out");
  }
  if (report.damaged_count != 0) {
    std::string line =
        std::to_string(report.damaged_count) + " records look damaged (written unchanged):";
    for (uint32_t n : report.damaged_records) line += " " + std::to_string(n);
    if (report.damaged_count > report.damaged_records.size()) line += " ...";
    lines.push_back(line);
  }
  if (!report.memo_reason.empty()) {
    lines.push_back("memo file not written: " + report.memo_reason + " (" +
                    std::to_string(report.memo_values) + " values lost)");
  }
  if (report.reset_count != 0) {
    std::string line = std::to_string(report.reset_count) + " memo values reset:";
    for (const ResetValue& r : report.reset_values) {
      line += " " + std::to_string(r.record) + "@" + std::to_string(r.field_offset);
    }
    lines.push_back(line);
  }
  for (const std::string& fault : report.left_for_fix) {
    lines.push_back("left for corvex fix: " + fault);
  }
  if (report.identity) lines.push_back("copied byte for byte");
  return lines;
}

nlohmann::json EvidenceJson(const Evidence& evidence) {
  nlohmann::json candidates = nlohmann::json::array();
  for (const LengthCandidate& c : evidence.candidates) {
    candidates.push_back({{"value", c.value}, {"records_consistent", c.records_consistent}});
  }
  return {{"method", evidence.method},
          {"candidates", candidates},
          {"records_tested", evidence.records_tested}};
}

class LogSink {
 public:
  LogSink(FileSystem& fs, const std::string& path, std::ostream& err) : err_(err) {
    if (path == "-") {
      to_err_ = true;
      return;
    }
    file_ = fs.Create(path);
  }
  bool ok() const { return to_err_ || (file_ && !failed_); }
  void Write(const std::string& text) {
    if (to_err_) {
      err_ << text;
      return;
    }
    if (!file_ || failed_) return;
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    failed_ = file_->Write(crlf.data(), crlf.size()) != static_cast<int64_t>(crlf.size());
  }

 private:
  std::ostream& err_;
  std::unique_ptr<File> file_;
  bool to_err_ = false;
  bool failed_ = false;
};

// The sources as tables, or a usage error in `*error`.
bool ListJobs(const Options& options, FileSystem& fs, std::vector<Job>* jobs, std::string* error) {
  for (const std::string& source : options.sources) {
    std::error_code code;
    std::vector<std::pair<std::string, std::string>> tables;  // dir, name
    if (std::filesystem::is_directory(source, code)) {
      const TableFileList list = ReadTableFiles(source);
      if (!list.readable) {
        *error = "cannot read directory '" + source + "': " + std::strerror(list.error);
        return false;
      }
      for (const std::string& name : list.names) tables.emplace_back(source, name);
    } else if (fs.Exists(source)) {
      tables.emplace_back(DirectoryOf(source), FileNameOf(source));
    } else {
      *error = "'" + source + "': no such table file or directory";
      return false;
    }
    for (const auto& [dir, name] : tables) {
      Job job;
      job.dir = dir;
      job.name = name;
      job.files.name = name;
      job.files.table_path = Joined(dir, name);
      const std::string memo = MemoPathFor(job.files.table_path);
      if (fs.Exists(memo)) {
        job.files.memo_path = memo;
        job.memo_name = FileNameOf(ResolvePath(memo));
      }
      job.files.out_table = Joined(options.out_dir, name);
      if (!job.memo_name.empty()) job.files.out_memo = Joined(options.out_dir, job.memo_name);
      jobs->push_back(std::move(job));
    }
  }
  return true;
}

// Every reason the outputs may not be written, before anything is.
bool CheckTargets(const Options& options, FileSystem& fs, const std::vector<Job>& jobs,
                  std::string* error) {
  std::set<std::string> sources;
  for (const Job& job : jobs) sources.insert(job.dir);
  for (const std::string& source : options.sources) {
    std::error_code code;
    if (std::filesystem::is_directory(source, code)) sources.insert(source);
  }
  for (const std::string& dir : sources) {
    if (SameDirectory(dir, options.out_dir)) {
      *error = "--out '" + options.out_dir + "' is a source directory: give another";
      return false;
    }
  }
  std::error_code code;
  if (std::filesystem::exists(options.out_dir, code) &&
      !std::filesystem::is_directory(options.out_dir, code)) {
    *error = "--out '" + options.out_dir + "' is not a directory";
    return false;
  }
  std::map<std::string, std::string> outputs;  // upper-case name -> source
  for (const Job& job : jobs) {
    for (const std::string& name : {job.name, job.memo_name}) {
      if (name.empty()) continue;
      const std::string path = Joined(options.out_dir, name);
      const auto [it, fresh] = outputs.emplace(AsciiUpper(name), job.files.table_path);
      if (!fresh) {
        *error = "'" + it->second + "' and '" + job.files.table_path + "' both give '" + path + "'";
        return false;
      }
      if (fs.Exists(path) || fs.NotRegular(path) || PathEntryExists(path)) {
        *error = "'" + path + "' exists: salvage never replaces a file";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string SalvageLine(const std::string& name, const SalvageReport& report) {
  switch (report.outcome) {
    case SalvageOutcome::kSalvaged: {
      std::string line = "SALVAGED     " + name + "  " + std::to_string(report.records_written) +
                         " of " + std::to_string(report.records_found) + " records";
      if (const uint64_t lost = ValuesLost(report); lost != 0) {
        line += ", " + std::to_string(lost) + " memo values lost";
      }
      return line;
    }
    case SalvageOutcome::kInterrupted:
      return "NOT SALVAGED " + name + ": interrupted";
    case SalvageOutcome::kRefused:
      break;
  }
  return "NOT SALVAGED " + name + ": " + report.reason;
}

nlohmann::json SalvageJson(const std::string& name, const SalvageReport& report) {
  nlohmann::json fields = nlohmann::json::object();
  for (const SalvagedValue& v : report.values) {
    nlohmann::json field = {{"value", v.value}, {"source", ValueSourceName(v.source)}};
    if (v.evidence) field["evidence"] = EvidenceJson(*v.evidence);
    fields[v.field] = field;
  }
  nlohmann::json reset = nlohmann::json::array();
  for (const ResetValue& r : report.reset_values) {
    reset.push_back({{"record", r.record}, {"field_offset", r.field_offset}});
  }
  nlohmann::json table = {
      {"name", name},
      {"salvaged", report.outcome == SalvageOutcome::kSalvaged},
      {"interrupted", report.outcome == SalvageOutcome::kInterrupted},
      {"reason", report.outcome == SalvageOutcome::kRefused ? report.reason : ""},
      {"identity", report.identity},
      {"records_written", report.records_written},
      {"records_found", report.records_found},
      {"trailing_bytes", report.trailing_bytes},
      {"fields", fields},
      {"damaged_records", report.damaged_records},
      {"damaged_count", report.damaged_count},
      {"memo_written", report.memo_written},
      {"memo_reason", report.memo_reason},
      {"memo_values", report.memo_values},
      {"memo_values_reset", reset},
      {"memo_values_reset_count", report.reset_count},
      {"memo_values_lost", ValuesLost(report)},
      {"left_for_fix", report.left_for_fix},
  };
  if (!IsValidUtf8(name)) table["name_hex"] = HexBytes(name);
  return table;
}

int RunSalvageCommand(const Options& options, FileSystem& fs, std::ostream& out,
                      std::ostream& err) {
  std::vector<Job> jobs;
  std::string error;
  if (!ListJobs(options, fs, &jobs, &error) || !CheckTargets(options, fs, jobs, &error)) {
    err << "corvex: salvage: " << error << "\n";
    return kExitUsage;
  }
  const std::string log_path = options.log_file.empty() ? "corvex.log" : options.log_file;
  for (const Job& job : jobs) {
    if (const std::string problem = OutputTargetProblem("--log", log_path, job.dir);
        !problem.empty()) {
      err << "corvex: salvage: " << problem << "\n";
      return kExitUsage;
    }
  }
  SalvageTemplate model;
  if (!options.template_file.empty() &&
      !ReadSalvageTemplate(fs, options.template_file, &model, &error)) {
    err << "corvex: salvage: --template: " << error << "\n";
    return kExitUsage;
  }
  std::vector<std::string> entries;
  for (const Job& job : jobs) entries.push_back(AsciiUpper(job.name));
  std::vector<std::string> unmatched;
  std::map<std::string, std::string> passwords =
      MatchPasswords(options.passwords, entries, &unmatched);
  for (auto& [name, password] : MatchPasswords(options.given_passwords, entries, &unmatched)) {
    passwords[name] = password;
  }
  std::error_code code;
  std::filesystem::create_directories(options.out_dir, code);
  if (code) {
    err << "corvex: salvage: cannot create '" << options.out_dir << "': " << code.message() << "\n";
    return kExitUsage;
  }

  LogSink log(fs, log_path, err);
  int status = log.ok() ? 0 : kExitUnjudged;
  if (!log.ok()) err << "corvex: salvage: cannot create the log '" << log_path << "'\n";
  log.Write(std::string("Ovindrale Table Repair Utility ver 1.6 salvage\n"));
  SalvageFrontEnd front_end;
  nlohmann::json tables = nlohmann::json::array();
  size_t salvaged = 0;
  size_t refused = 0;
  for (const Job& job : jobs) {
    SalvageReport report;
    if (front_end.Interrupted()) {
      report.outcome = SalvageOutcome::kInterrupted;
    } else {
      const auto pw = passwords.find(AsciiUpper(job.name));
      SalvageContext context{fs, front_end, pw != passwords.end() ? pw->second : "",
                             options.template_file.empty() ? nullptr : &model};
      report = SalvageTable(context, job.files);
    }
    const std::string line = SalvageLine(job.name, report);
    std::string block = "\nSalvage of " + job.files.table_path + "\n";
    for (const std::string& detail : Details(report)) block += "    " + detail + "\n";
    log.Write(block + "    " + line + "\n");
    const bool whole = report.outcome == SalvageOutcome::kSalvaged && report.trailing_bytes == 0 &&
                       ValuesLost(report) == 0;
    if (report.outcome == SalvageOutcome::kSalvaged) {
      ++salvaged;
      if (!whole) status |= kExitNeedsFix;
    } else if (report.outcome == SalvageOutcome::kRefused) {
      ++refused;
      status |= kExitUnjudged;
    } else {
      status |= kExitInterrupted;
    }
    if (options.json) {
      tables.push_back(SalvageJson(job.name, report));
    } else if (!options.quiet || !whole) {
      out << line << "\n";
      if (options.verbose) {
        for (const std::string& detail : Details(report)) out << "      " << detail << "\n";
      }
    }
    if (report.outcome == SalvageOutcome::kInterrupted) break;
  }
  if (!log.ok()) status |= kExitUnjudged;
  const std::string summary = std::to_string(salvaged) + " salvaged, " + std::to_string(refused) +
                              " not salvaged; log: " + (log_path == "-" ? "stderr" : log_path);
  if (options.json) {
    nlohmann::json document = {
        {"format", kJsonFormat},
        {"command", "salvage"},
        {"directory", options.out_dir},
        {"exit_status", status},
        {"summary", {{"salvaged", salvaged}, {"not_salvaged", refused}}},
        {"tables", tables},
    };
    if (!IsValidUtf8(options.out_dir)) document["directory_hex"] = HexBytes(options.out_dir);
    out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else if (options.verbose) {
    out << summary << "\n";
  }
  out.flush();
  if (!out) status |= kExitUnjudged;
  return status;
}

}  // namespace corvex::cli
