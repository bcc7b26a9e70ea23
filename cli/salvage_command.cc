/*
 * Runs the salvage command. Each source becomes one or more table jobs, and every output target is
 * checked before the output directory or log is made. Then an optional template is read, passwords
 * are matched to tables, and each table is salvaged in turn through SalvageTable, logged, and
 * reported as a text line or a JSON record. The exit status is built by OR-ing flags from each
 * table's outcome, from log write failures and from a failed output stream. Problems found before
 * the log is created return kExitUsage.
 */
#include "cli/salvage_command.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "cli/json_list.h"
#include "cli/passwords.h"
#include "cli/stderr_log.h"
#include "passes/memo_check.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "run/log_file.h"
#include "run/silent_front_end.h"
#include "run/version.h"
#include "table/table_files.h"

namespace corvex::cli {
namespace {

// Asks nothing: the salvage has no questions, only the interrupt.
class SalvageFrontEnd final : public SilentFrontEnd {
 public:
  // This is polled between tables by RunSalvageCommand and is also reachable by SalvageTable
  // through its context.
  bool Interrupted() override { return InterruptRequested(); }
};

// A job is one source table. dir and name locate it, and memo_name is the resolved memo file's own
// name, which its output copy takes.
struct Job {
  std::string dir;
  std::string name;
  SalvageFiles files;
  std::string memo_name;  // empty: no memo file
};

std::string Joined(const std::string& dir, const std::string& name) {
  return dir + PathSeparatorFor(dir) + name;
}

// The directory `path` names once its links, "." and ".." are resolved,
// whether or not it exists yet: what exists of it is resolved on disk, the
// rest by its spelling.
std::filesystem::path ResolvedDirectory(const std::string& path) {
  std::error_code error;
  // An empty path stands for the current directory.
  const std::filesystem::path given = path.empty() ? "." : path;
  // weakly_canonical resolves the part that exists on disk. If that fails, absolute gives the path
  // unresolved.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(given, error);
  if (error) resolved = std::filesystem::absolute(given, error);
  resolved = resolved.lexically_normal();
  // A trailing separator leaves an empty filename, as in "/a/b/". Stepping to the parent turns
  // this into "/a/b", which keeps it comparable by ==. The root is left as it is.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return resolved;
}

// True when `dir` is `base` or lies inside it.
bool Within(const std::filesystem::path& dir, const std::filesystem::path& base) {
  // The paths are compared element by element, and an empty element of `base` is skipped. Example:
  // base "/a/b" holds "/a/b/c", but not "/a/bc", because "bc" != "b".
  auto d = dir.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++d) {
    if (b->empty()) continue;
    if (d == dir.end() || *d != *b) return false;
  }
  return true;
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

// The sources as tables, or a usage error in `*error`.
bool ListJobs(const Options& options, FileSystem& fs, std::vector<Job>* jobs, std::string* error) {
  for (const std::string& source : options.sources) {
    std::error_code code;
    std::vector<std::pair<std::string, std::string>> tables;  // dir, name
    // A directory gives every table ReadTableFiles lists. Any other existing path is a single
    // table in its own directory.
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
      // A memo output is planned only when the memo exists. Its name is taken after ResolvePath,
      // so it may differ from the name MemoPathFor built.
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
  // OUTDIR is resolved before anything is made: it may be no source
  // directory, lie inside none, and hold no source or template file.
  const std::filesystem::path out = ResolvedDirectory(options.out_dir);
  // Only directory sources are checked here. Single-file sources and the template are caught by
  // the `holders` check below.
  for (const std::string& source : options.sources) {
    std::error_code code;
    if (!std::filesystem::is_directory(source, code)) continue;
    const std::filesystem::path dir = ResolvedDirectory(source);
    // A path equal to the source directory is reported as the source directory itself; otherwise
    // it is reported as lying inside it.
    if (Within(out, dir)) {
      *error = "--out '" + options.out_dir + "' " +
               (out == dir ? "is a source directory"
                           : "lies inside the source directory '" + source + "'") +
               ": give another";
      return false;
    }
  }
  std::set<std::string> holders;  // directories of source and template files
  for (const Job& job : jobs) holders.insert(job.dir);
  if (!options.template_file.empty()) holders.insert(DirectoryOf(options.template_file));
  for (const std::string& dir : holders) {
    if (ResolvedDirectory(dir) == out) {
      *error = "--out '" + options.out_dir +
               "' is a source directory (it holds a source or template file): give another";
      return false;
    }
  }
  std::error_code code;
  // A missing out_dir passes, because MakeOutputDirectory creates it later.
  if (std::filesystem::exists(options.out_dir, code) &&
      !std::filesystem::is_directory(options.out_dir, code)) {
    *error = "--out '" + options.out_dir + "' is not a directory";
    return false;
  }
  // Keys are upper-cased, so "a.kvf" in one source and "A.KVF" in another collide and the run
  // stops. Memo names share the map with table names.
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
      // Any existing output stops the run here, before anything is created.
      if (fs.Exists(path) || fs.NotRegular(path) || PathEntryExists(path)) {
        *error = "'" + path + "' exists: salvage never replaces a file";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool MakeOutputDirectory(FileSystem& fs, const std::string& dir, std::string* error) {
  std::string path = dir;
  while (path.size() > 1 && LastSeparator(path) == path.size() - 1) path.pop_back();
  const auto made = [&] {
    // After a successful create, the parent directory is synced, and a sync failure is reported
    // like a create failure.
    const Status synced = fs.SyncDirectory(DirectoryOf(path));
    if (synced.ok()) return true;
    *error = std::strerror(synced.os_error());
    return false;
  };
  Status status = fs.MakeDirectory(path);
  if (status.ok()) return made();
  // A directory that already exists is accepted without a sync. CheckTargets has already refused
  // an existing non-directory at out_dir.
  if (status.IsExists()) return true;
  const std::string parent = DirectoryOf(path);
  // Only "not found" leads to making the parent. The recursion stops when no parent is left or the
  // parent equals the path.
  if (!status.IsNotFound() || parent.empty() || parent == path) {
    *error = std::strerror(status.os_error());
    return false;
  }
  // Example: "out/a/b" with only "out" present. Making b fails as not found, so "out/a" is made
  // and "out" synced; b is then retried and "out/a" synced.
  if (!MakeOutputDirectory(fs, parent, error)) return false;
  status = fs.MakeDirectory(path);
  if (status.ok()) return made();
  if (status.IsExists()) return true;
  *error = std::strerror(status.os_error());
  return false;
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
      {"memo_values_lost", SalvageValuesLost(report)},
      {"left_for_fix", report.left_for_fix},
      {"findings", ReportsJson(report.findings)},
  };
  // The dump at the end of RunSalvageCommand replaces invalid UTF-8, so name_hex keeps the name's
  // exact bytes.
  if (!IsValidUtf8(name)) table["name_hex"] = HexBytes(name);
  return table;
}

int RunSalvageCommand(const Options& options, FileSystem& fs, std::ostream& out,
                      std::ostream& err) {
  std::vector<Job> jobs;
  std::string error;
  // CheckTargets runs only after ListJobs succeeds, and either failure leaves nothing made.
  if (!ListJobs(options, fs, &jobs, &error) || !CheckTargets(options, fs, jobs, &error)) {
    err << "corvex: salvage: " << error << "\n";
    return kExitUsage;
  }
  const std::string log_path = options.log_file.empty() ? "corvex.log" : options.log_file;
  for (const Job& job : jobs) {
    // The log path is checked against each job's directory, so a problem with any one table's
    // directory stops the run.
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
  // Entries are upper-cased to match the upper-case keys of the password maps.
  for (const Job& job : jobs) entries.push_back(AsciiUpper(job.name));
  std::vector<std::string> unmatched;
  std::map<std::string, std::string> passwords =
      MatchPasswords(options.passwords, entries, &unmatched);
  // Matches from given_passwords overwrite those from options.passwords for the same entry.
  for (auto& [name, password] : MatchPasswords(options.given_passwords, entries, &unmatched)) {
    passwords[name] = password;
  }
  // The output directory is created only after every check has passed.
  if (!MakeOutputDirectory(fs, options.out_dir, &error)) {
    err << "corvex: salvage: cannot create '" << options.out_dir << "': " << error << "\n";
    return kExitUsage;
  }

  SalvageFrontEnd front_end;
  StderrLogFileSystem log_fs(fs);
  LogState log_state;
  log_state.LogFileName = log_path;
  Log log = CreateLog(log_state, LogLimitOption{}, log_fs, front_end);
  // A log that cannot be created does not stop the run; it starts the status at kExitUnjudged.
  int status = log_state.CreateFailed ? kExitUnjudged : 0;
  if (log_state.CreateFailed)
    err << "corvex: salvage: cannot create the log '" << log_path << "'\n";
  WriteLogHeader(log);
  nlohmann::json tables = nlohmann::json::array();
  size_t salvaged = 0;
  size_t refused = 0;
  for (const Job& job : jobs) {
    SalvageReport report;
    // Once an interrupt is seen, the current table is logged as interrupted without being
    // salvaged, and the loop ends below.
    if (front_end.Interrupted()) {
      report.outcome = SalvageOutcome::kInterrupted;
      LogSalvage(log, job.files.table_path, job.name, &report);
    } else {
      const auto pw = passwords.find(AsciiUpper(job.name));
      // A table without a matched password is given "".
      SalvageContext context{fs, front_end, pw != passwords.end() ? pw->second : "",
                             options.template_file.empty() ? nullptr : &model, &log};
      // Zero leaves the context's own record length and block size in place.
      if (options.record_length != 0) context.record_length = options.record_length;
      if (options.block_size != 0) context.block_size = options.block_size;
      report = SalvageTable(context, job.files);
    }
    const std::string line = SalvageLine(job.name, report);
    // A table counts as whole only when it was salvaged with no trailing bytes and no memo values
    // lost.
    const bool whole = report.outcome == SalvageOutcome::kSalvaged && report.trailing_bytes == 0 &&
                       SalvageValuesLost(report) == 0;
    if (report.outcome == SalvageOutcome::kSalvaged) {
      ++salvaged;
      // A salvaged table that is not whole adds kExitNeedsFix. A refusal adds kExitUnjudged, and
      // an interrupt adds kExitInterrupted.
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
        for (const SalvageFact& fact : SalvageFacts(report)) out << "      " << fact.text << "\n";
      }
    }
    // The interrupted table is reported before the loop stops, and later tables get no line.
    if (report.outcome == SalvageOutcome::kInterrupted) break;
  }
  if (log_state.WriteFailed) status |= kExitUnjudged;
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
    // Invalid UTF-8 in any string is replaced rather than making dump throw.
    out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else if (options.verbose) {
    out << summary << "\n";
  }
  out.flush();
  // A failed write to `out` still returns the status, with kExitUnjudged added.
  if (!out) status |= kExitUnjudged;
  return status;
}

}  // namespace corvex::cli
