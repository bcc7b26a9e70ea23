// `corvex check|fix [OPTIONS] DIR`: the passes for scripts and servers.
// Exit status bits, in the manner of fsck: 1 some table was fixed, 4 some
// table needs fixing, 8 some table could not be judged, the log could not be
// created or written or the list could not be written, 16 usage error, 32
// interrupted.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/cli_front_end.h"
#include "cli/command_line.h"
#include "cli/json_list.h"
#include "cli/output_targets.h"
#include "cli/passwords.h"
#include "cli/salvage_command.h"
#include "cli/start_window.h"
#include "cli/stderr_log.h"
#include "cli/table_names.h"
#include "cli/undo_command.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "passes/memo_check.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "run/run_state.h"
#include "safety/change_list.h"
#include "safety/overlay_file_system.h"
#include "safety/undo_journal.h"
#include "table/table_files.h"

namespace corvex::cli {
namespace {

// An entry the pass never finished is not called unjudged: the interrupt
// bit says so.
bool Unjudged(const ListEntry& entry) {
  return (entry.verdict == Verdict::kNone && !entry.selected && !entry.interrupted &&
          !entry.left_out) ||
         entry.verdict == Verdict::kNotATable || entry.verdict == Verdict::kEncrypted;
}

std::string Shown(const std::string& name, bool terminal) {
  return terminal ? EscapeForTerminal(name) : name;
}

// The log's size when no --log-limit is given: a repair that logs every
// record of a large table would otherwise fill the working directory's disk.
constexpr char kDefaultLogLimit[] = "67108864";

RunState StateFor(const Options& options, const TableFileList& tables) {
  RunState state;
  state.SelectDir = options.dir;
  state.FileList = tables.names;
  state.LogLimit.enabled = true;
  state.LogLimit.text = options.log_limit.empty() ? kDefaultLogLimit : options.log_limit;
  state.ClearOptionBits = options.archive_bits;
  state.LogInfo.LogFileName =
      !options.log_file.empty() ? options.log_file : DefaultLogFileName(CurrentDirectory());
  return state;
}

ListCounts CountEntries(const RunState& state) {
  ListCounts counts;
  for (const ListEntry& entry : state.FixFiles) {
    counts.valid += entry.verdict == Verdict::kValid ? 1 : 0;
    counts.fixed += entry.verdict == Verdict::kFixed ? 1 : 0;
    counts.need_fixing += entry.selected || entry.left_out ? 1 : 0;
    counts.not_judged += Unjudged(entry) ? 1 : 0;
    counts.not_finished += entry.interrupted ? 1 : 0;
  }
  return counts;
}

// "7 valid, 4 need fixing, 2 not judged; log: corvex.log"
std::string Summary(const RunState& state, const Options& options) {
  const ListCounts counts = CountEntries(state);
  std::string text = !options.fix ? ""
                                  : std::to_string(counts.fixed) +
                                        (options.dry_run ? " would be fixed, " : " fixed, ");
  text += std::to_string(counts.valid) + " valid, " + std::to_string(counts.need_fixing) +
          " need fixing, " + std::to_string(counts.not_judged) + " not judged";
  if (counts.not_finished != 0)
    text += ", " + std::to_string(counts.not_finished) + " not finished";
  if (state.LogInfo.CreateFailed) return text + "; no log (it could not be created)";
  const std::string& log = options.log_file;
  return text + "; log: " +
         (log.empty()             ? "corvex.log"
          : log == kStderrLogName ? "stderr"
                                  : EscapeForTerminal(log));
}

// The text of a write's errno; "write error" when no call said why.
std::string WriteErrorText(int error) { return error != 0 ? std::strerror(error) : "write error"; }

// Passes everything on to `target` and keeps the errno of the first write
// that failed there: by the time the stream reports its failure, name
// lookups and other calls have long overwritten errno.
class ReasonKeepingBuf final : public std::streambuf {
 public:
  explicit ReasonKeepingBuf(std::streambuf* target) : target_(target) {}
  // The reason of the first failure.
  std::string Reason() const { return WriteErrorText(error_); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    errno = 0;
    const int_type put = target_->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(put, traits_type::eof())) Keep();
    return put;
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    errno = 0;
    const std::streamsize put = target_->sputn(text, n);
    if (put < n) Keep();
    return put;
  }
  int sync() override {
    errno = 0;
    const int synced = target_->pubsync();
    if (synced != 0) Keep();
    return synced;
  }

 private:
  void Keep() {
    if (error_ == 0) error_ = errno;
  }

  std::streambuf* target_;
  int error_ = 0;
};

// The text list: one line per entry (valid ones left out with --quiet);
// with `explain`, each entry that needs a person followed by its reasons,
// and the list by a summary. Names are escaped on a terminal and off it
// alike, so that a line is always one table; --json has their bytes.
void WriteTextList(std::ostream& out, const RunState& state, const Options& options, bool explain) {
  for (const ListEntry& entry : state.FixFiles) {
    if (options.quiet && entry.verdict == Verdict::kValid) continue;
    out << (entry.selected ? "* " : "  ") << entry.prefix() << EscapeForTerminal(entry.name)
        << "\n";
    if (!explain || !(entry.selected || entry.left_out || Unjudged(entry) || entry.interrupted ||
                      (entry.verdict == Verdict::kValid && !entry.reasons.empty()))) {
      continue;
    }
    for (const Reason& reason : entry.reasons) out << "      " << reason.text << "\n";
  }
  if (explain) out << Summary(state, options) << "\n";
}

// Prints the list (only the tables that are not valid with --quiet; at a
// terminal or with --verbose each entry that needs a person is followed by
// its reasons, and the list by a summary; with --json the document tells
// `status`, the run's exit status so far). Returns kExitUnjudged when it
// could not be written.
int PrintList(const RunState& state, const Options& options, int status) {
  ReasonKeepingBuf buf(std::cout.rdbuf());
  std::ostream out(&buf);
  if (options.json) {
    const ListFrame frame{options.fix ? "fix" : "check", options.dir, status, options.dry_run,
                          CountEntries(state)};
    out << ListDocument(state, frame).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
  } else {
    WriteTextList(out, state, options,
                  !options.quiet && (options.verbose || IsTerminal(kStandardOutput)));
  }
  out.flush();
  if (out) return 0;
  std::cerr << "corvex: cannot write the list to stdout: " << buf.Reason() << "\n";
  return kExitUnjudged;
}

// Before an interactive fix asks anything, what the check found, as a check
// at a terminal shows it: on stdout, or on stderr where stdout keeps the
// fix's own list alone (--json, -q, stdout redirected).
void PrintPreview(const RunState& state, const Options& options) {
  Options as_check = options;
  as_check.fix = false;
  as_check.quiet = false;
  const bool to_stderr = options.json || options.quiet || !IsTerminal(kStandardOutput);
  std::ostream& out = to_stderr ? std::cerr : std::cout;
  WriteTextList(out, state, as_check, true);
  out.flush();
}

// The bits every list gives: tables to fix, tables not judged.
int ListStatus(const RunState& state) {
  int status = 0;
  for (const ListEntry& entry : state.FixFiles) {
    if (entry.selected || entry.left_out) status |= kExitNeedsFix;
    if (Unjudged(entry)) status |= kExitUnjudged;
  }
  return status;
}

// A memo file that is no regular file is taken as none: said once, after
// the check.
void SayUncheckedMemos(const RunState& state) {
  const bool terminal = IsTerminal(kStandardError);
  for (const ListEntry& entry : state.FixFiles) {
    for (const Reason& reason : entry.reasons) {
      if (reason.code != ReasonCode::kMemoNotRegular) continue;
      const std::string memo =
          state.SelectDir + PathSeparatorFor(state.SelectDir) + MemoPathFor(entry.name);
      std::cerr << "corvex: " << Shown(memo, terminal) << ": " << reason.text << "\n";
    }
  }
}

// The first failed log write (the log is cut from there), said at the end
// of the run: kExitUnjudged, else 0. A log cut by the default limit is said
// too, but it is no failure: its size is the one the user chose by default.
int LogWriteStatus(const RunState& state, const Options& options) {
  if (state.LogInfo.LimitCut && options.log_limit.empty()) {
    std::cerr << "corvex: the log stopped at " << kDefaultLogLimit
              << " bytes, its default limit; --log-limit 0 keeps everything\n";
  }
  if (!state.LogInfo.WriteFailed) return 0;
  std::cerr << "corvex: cannot write the log to '"
            << Shown(state.LogInfo.LogFileName, IsTerminal(kStandardError))
            << "': " << WriteErrorText(state.LogInfo.WriteError) << "\n";
  return kExitUnjudged;
}

// The front end both commands share, set up from the options.
void SetUp(CliFrontEnd& front_end, const Options& options, const RunState& state) {
  front_end.state = &state;
  front_end.quiet = options.quiet;
  front_end.progress_fd = options.progress_fd;
  // How long a run works before its bar appears; the terminal tests draw
  // bars of runs quicker than the default second.
  if (const char* delay = std::getenv("CORVEX_BAR_DELAY_MS")) {
    front_end.bar_delay = std::chrono::milliseconds(std::strtoul(delay, nullptr, 10));
  }
  // The bar would land among the log's lines.
  if (options.quiet || options.no_progress || options.log_file == kStderrLogName) {
    front_end.show_bar = false;
  }
  std::vector<std::string> entries;
  for (const std::string& name : state.FileList) entries.push_back(AsciiUpper(name));
  std::vector<std::string> unmatched;
  front_end.passwords = MatchPasswords(options.passwords, entries, &unmatched);
  for (auto& [name, password] : MatchPasswords(options.given_passwords, entries, &unmatched)) {
    front_end.passwords[name] = password;
  }
  const bool terminal = IsTerminal(kStandardError);
  for (const std::string& name : unmatched) {
    std::cerr << "corvex: password for " << Shown(name, terminal) << ": no table of that name in "
              << Shown(state.SelectDir, terminal) << "\n";
  }
}

int RunCheck(const Options& options, const TableFileList& tables, const RunOutputs& outputs) {
  RunState state = StateFor(options, tables);
  CliFrontEnd front_end;
  SetUp(front_end, options, state);
  StderrLogFileSystem fs(RealFileSystem(), outputs.log_stream, outputs.log_stream_fd);
  RunCheckPass(state, fs, front_end);
  front_end.EndProgress();

  SayUncheckedMemos(state);
  int status = (state.LogInfo.CreateFailed ? kExitUnjudged : 0) | ListStatus(state);
  status |= LogWriteStatus(state, options);
  if (state.Interrupted) status |= kExitInterrupted;
  return status | PrintList(state, options, status);
}

// Selects exactly the entries `names` match (by file name, any letter case);
// the others the check selected are marked left out. False, with `*error`
// set, when a name matches none or matches an entry that carries a verdict.
bool SelectTables(const std::vector<std::string>& names, RunState& state, std::string* error) {
  std::vector<bool> chosen(state.FixFiles.size(), false);
  for (const std::string& name : names) {
    const std::vector<size_t> found = TablesNamed(name, state.FileList);
    if (found.empty()) {
      *error = "--tables: no table " + name + " in " + state.SelectDir;
      return false;
    }
    for (size_t i : found) {
      const ListEntry& entry = state.FixFiles[i];
      if (entry.verdict != Verdict::kNone) {
        *error = "--tables: " + name + " is " + VerdictWord(entry) + ": nothing to fix";
        return false;
      }
      chosen[i] = true;
    }
  }
  auto pick = chosen.begin();
  for (ListEntry& entry : state.FixFiles) {
    const bool chosen_entry = *pick++;
    if (entry.selected && !chosen_entry) {
      entry.left_out = true;
      entry.reasons.push_back(MakeReason(ReasonCode::kNotFixedLeftOut));
    }
    entry.selected = chosen_entry;
  }
  return true;
}

// The dry run's change list: to the --changes file, to stdout after the
// list, or as one line per file on stderr. Returns kExitUnjudged when the
// file could not be written.
int ReportChanges(const Options& options, const RunOutputs& outputs, OverlayFileSystem& overlay) {
  const std::vector<FileChanges> changes = overlay.ChangedFiles();
  if (options.changes_file.empty()) {
    WriteChangeSummary(std::cerr, changes);
    return 0;
  }
  std::string reason;  // empty: written
  if (options.changes_file == "-") {
    ReasonKeepingBuf buf(std::cout.rdbuf());
    std::ostream out(&buf);
    WriteChangeList(out, changes, overlay, RealFileSystem());
    out.flush();
    if (!out) reason = buf.Reason();
  } else if (Result<std::unique_ptr<File>> file = OpenChangesFile(options, outputs); !file) {
    reason = std::strerror(file.status().os_error());
  } else {
    FileStreamBuf buf(*file);
    std::ostream out(&buf);
    WriteChangeList(out, changes, overlay, RealFileSystem());
    out.flush();
    if (!out) reason = WriteErrorText(buf.error());
  }
  if (reason.empty()) return 0;
  std::cerr << "corvex: cannot write the change list to '"
            << Shown(options.changes_file, IsTerminal(kStandardError)) << "': " << reason << "\n";
  return kExitUnjudged;
}

int RunFix(const Options& options, const TableFileList& tables, const RunOutputs& outputs) {
  RunState state = StateFor(options, tables);
  CliFrontEnd front_end;
  SetUp(front_end, options, state);
  // A dry run keeps every change in memory; an undo file journals each one
  // before it is made. Either way the passes see one file system.
  std::optional<OverlayFileSystem> overlay;
  std::optional<JournalFileSystem> journal;
  FileSystem* files = &RealFileSystem();
  if (options.dry_run) {
    files = &overlay.emplace(RealFileSystem());
  } else if (!options.undo_file.empty()) {
    files = &journal.emplace(RealFileSystem(), options.undo_file);
  }
  StderrLogFileSystem fs(*files, outputs.log_stream, outputs.log_stream_fd);
  front_end.dry_run = options.dry_run;
  // -y answers every question Yes (a failed backup then cancels its table's
  // fixes); the options below answer theirs first.
  if (options.yes) {
    for (Prompt kind : {Prompt::kLogFailure, Prompt::kBackupOffer, Prompt::kSaveCancelled,
                        Prompt::kCopyFailed, Prompt::kExtraBytes}) {
      front_end.answers[kind] = true;
    }
    front_end.take_offered_backup = true;
  }
  if (options.no_backup) front_end.answers[Prompt::kBackupOffer] = false;
  if (!options.backup_dir.empty()) {
    front_end.answers[Prompt::kBackupOffer] = true;
    front_end.backup_dir = options.backup_dir;
  }
  // A dry run answers the backup offers itself: nothing on disk changes.
  if (options.dry_run) front_end.answers[Prompt::kBackupOffer] = false;
  if (options.truncate) front_end.answers[Prompt::kExtraBytes] = true;
  if (options.no_truncate) front_end.answers[Prompt::kExtraBytes] = false;

  RunCheckPass(state, fs, front_end);
  front_end.EndProgress();
  SayUncheckedMemos(state);
  int status = state.LogInfo.CreateFailed ? kExitUnjudged : 0;
  for (const ListEntry& entry : state.FixFiles) {
    if (Unjudged(entry)) status |= kExitUnjudged;
  }
  if (state.Interrupted) {
    status |= ListStatus(state) | kExitInterrupted | LogWriteStatus(state, options);
    status |= PrintList(state, options, status);
    if (options.dry_run) std::cerr << "corvex: dry run: nothing was changed\n";
    return status;
  }
  if (!options.tables.empty()) {
    std::string error;
    if (!SelectTables(options.tables, state, &error)) {
      std::cerr << "corvex: " << Shown(error, IsTerminal(kStandardError)) << "\n";
      return kExitUsage;
    }
  }
  // At a terminal the user sees what is wrong and says whether to go on;
  // the options answer only the questions they name, and only -y this one.
  if (front_end.interactive && !options.dry_run) {
    PrintPreview(state, options);
    const size_t to_fix =
        static_cast<size_t>(std::count_if(state.FixFiles.begin(), state.FixFiles.end(),
                                          [](const ListEntry& e) { return e.selected; }));
    if (!options.yes && to_fix > 0 && !front_end.ConfirmFix(to_fix)) {
      std::cerr << "corvex: nothing was changed\n";
      status |= ListStatus(state) | LogWriteStatus(state, options);
      if (front_end.Interrupted()) status |= kExitInterrupted;
      return status;
    }
  }
  if (journal) {
    std::string error;
    if (!journal->Start(&error)) {
      std::cerr << "corvex: --undo-file: " << Shown(error, IsTerminal(kStandardError))
                << "; nothing fixed\n";
      status |= kExitUnjudged | ListStatus(state) | LogWriteStatus(state, options);
      return status | PrintList(state, options, status);
    }
  }

  front_end.pass = "fix";
  RunFixPass(state, fs, front_end);
  front_end.EndProgress();
  if (journal) {
    std::string error;
    if (!journal->Finish(&error)) {
      std::cerr << "corvex: " << Shown(error, IsTerminal(kStandardError)) << "\n";
      status |= kExitUnjudged;
    }
  }
  if (state.LogInfo.ReopenFailed) status |= kExitUnjudged;
  // The dry run's own storage failing says nothing about a table.
  if (overlay && !overlay->WriteRefusal().empty()) {
    std::cerr << "corvex: " << overlay->WriteRefusal()
              << " (TMPDIR); what it lists is not all a fix would change\n";
    status |= kExitUnjudged;
  }
  status |= LogWriteStatus(state, options);
  for (const ListEntry& entry : state.FixFiles) {
    if (entry.selected || entry.left_out) status |= kExitNeedsFix;
    if (entry.verdict == Verdict::kFixed) status |= kExitFixed;
    if (entry.verdict == Verdict::kNotATable || entry.verdict == Verdict::kEncrypted) {
      status |= kExitUnjudged;
    }
  }
  if (state.Interrupted) status |= kExitInterrupted;
  status |= PrintList(state, options, status);
  if (overlay) {
    status |= ReportChanges(options, outputs, *overlay);
    std::cerr << "corvex: dry run: nothing was changed\n";
  }
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
  SetUpStandardStreams();
  // Dates in the log header follow the user's locale; numbers stay in "C".
  std::setlocale(LC_TIME, "");

  Options options;
  // No command: the window, or the usage and why the window cannot start.
  if (WantsWindow(argc, argv)) {
    std::string reason;
    StartWindow(argc == 2 ? argv[1] : "", &reason);
    std::cerr << "corvex: the window cannot start: " << reason << "\n";
    PrintShortUsage(std::cerr);
    return kExitUsage;
  }
  const int parsed = ParseCommandLine(argc, argv, &options, std::cout, std::cerr);
  if (parsed >= 0) return parsed;
  if (options.undo) return RunUndoCommand(options.undo_journal, std::cout, std::cerr);

  // Kept apart: a --password on the command line wins over a file line.
  for (const std::string& path : options.password_files) {
    std::string error;
    if (!LoadPasswordFile(path, &options.passwords, &error)) {
      std::cerr << "corvex: " << Shown(error, IsTerminal(kStandardError)) << "\n";
      return kExitUsage;
    }
  }
  for (const std::string& entry : options.password_entries) {
    if (!AddPasswordEntry(entry, &options.given_passwords)) {
      std::cerr << "corvex: --password: expected NAME=PW, got '" << entry << "'\n";
      return kExitUsage;
    }
  }
  if (options.salvage) {
    IgnoreBrokenPipes();
    CatchInterrupts();
    return RunSalvageCommand(options, RealFileSystem(), std::cout, std::cerr);
  }
  const bool err_terminal = IsTerminal(kStandardError);
  // The files a run writes besides the list: never a table or memo file.
  const std::pair<const char*, const std::string&> outputs[] = {{"--log", options.log_file},
                                                                {"--changes", options.changes_file},
                                                                {"--undo-file", options.undo_file}};
  for (const auto& [option, path] : outputs) {
    if (path.empty()) continue;
    const std::string problem = OutputTargetProblem(option, path, options.dir);
    if (!problem.empty()) {
      std::cerr << "corvex: " << Shown(problem, err_terminal) << "\n";
      return kExitUsage;
    }
  }
  // A journal is only ever appended to by the fix that made it.
  if (!options.undo_file.empty() && PathEntryExists(options.undo_file)) {
    std::cerr << "corvex: --undo-file '" << Shown(options.undo_file, err_terminal)
              << "' exists: give a new file\n";
    return kExitUsage;
  }
  if (!options.undo_file.empty() && UndoFileInsideDir(options.undo_file, options.dir)) {
    std::cerr << "corvex: --undo-file '" << Shown(options.undo_file, err_terminal)
              << "' lies in the table directory, where its owner could change it before an "
                 "undo: give a file elsewhere\n";
    return kExitUsage;
  }
  RunOutputs run_outputs;
  if (const std::string problem = OpenRunOutputs(options, &run_outputs); !problem.empty()) {
    std::cerr << "corvex: " << Shown(problem, err_terminal) << "\n";
    return kExitUsage;
  }
  IgnoreBrokenPipes();
  // Every backup offer needs an answer before anything is touched; a dry
  // run makes no backup.
  if (options.fix && !options.dry_run && !options.yes && options.backup_dir.empty() &&
      !options.no_backup && !IsTerminal(kStandardInput)) {
    std::cerr << "corvex: fix: stdin is not a terminal: give -y, --backup-dir D or --no-backup\n";
    return kExitUsage;
  }
  TableFileList tables = ReadTableFiles(options.dir);
  if (!tables.readable) {
    std::cerr << "corvex: cannot read directory '" << Shown(options.dir, err_terminal)
              << "': " << std::strerror(tables.error) << "\n";
    return kExitUsage;
  }
  if (tables.names.empty() && tables.not_regular.empty()) {
    std::cerr << "corvex: no tables (*.kvf) in " << Shown(options.dir, err_terminal) << "\n";
  }
  std::string narrowing_error;
  std::vector<std::string> unmatched;
  // fix --tables picks among the tables its check has judged.
  if (!NarrowTables(options.fix ? std::vector<std::string>() : options.tables, options.excluded,
                    &tables, &narrowing_error, &unmatched)) {
    std::cerr << "corvex: " << Shown(narrowing_error, err_terminal) << " in "
              << Shown(options.dir, err_terminal) << "\n";
    return kExitUsage;
  }
  for (const std::string& name : unmatched) {
    std::cerr << "corvex: --exclude: no table " << Shown(name, err_terminal) << " in "
              << Shown(options.dir, err_terminal) << "; nothing left out for it\n";
  }
  for (const std::string& name : tables.not_regular) {
    std::cerr << "corvex: '" << Shown(name, err_terminal) << "' is not a regular file; left out\n";
  }
  CatchInterrupts();
  return options.fix ? RunFix(options, tables, run_outputs)
                     : RunCheck(options, tables, run_outputs);
}

}  // namespace corvex::cli

int main(int argc, char** argv) {
  std::vector<std::string> args = corvex::CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return corvex::cli::Main(static_cast<int>(args.size()), pointers.data());
}
