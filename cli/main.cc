// `corvex check|fix [OPTIONS] DIR`: the passes for scripts and servers.
// Exit status bits, in the manner of fsck: 1 some table was fixed, 4 some
// table needs fixing, 8 some table could not be judged or the log could not
// be created, 16 usage error, 32 interrupted.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <clocale>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "app/version.h"
#include "cli/cli_front_end.h"
#include "cli/interrupt.h"
#include "cli/passwords.h"
#include "cli/stderr_log.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"

namespace corvex::cli {
namespace {

constexpr int kExitFixed = 1;
constexpr int kExitNeedsFix = 4;
constexpr int kExitUnjudged = 8;
constexpr int kExitUsage = 16;
constexpr int kExitInterrupted = 32;

struct Options {
  std::string dir;
  std::string log_file;
  std::string log_limit;
  bool archive_bits = false;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool no_progress = false;
  int progress_fd = -1;
  // fix only
  std::vector<std::string> tables;
  std::string backup_dir;
  bool no_backup = false;
  bool truncate = false;
  bool no_truncate = false;
  std::vector<std::string> password_entries;
  std::vector<std::string> password_files;
  std::map<std::string, std::string> file_passwords;
  std::map<std::string, std::string> given_passwords;
};

bool IsDecimalBelow2To32(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoull(text) < (1ull << 32);
}

std::string VerdictWord(const ListEntry& entry) {
  std::string word = entry.prefix;
  while (!word.empty() && word.back() == ' ') word.pop_back();
  return word;
}

// An entry the pass never finished is not called unjudged: the interrupt
// bit says so.
bool Unjudged(const ListEntry& entry) {
  return (entry.prefix.empty() && !entry.selected && !entry.interrupted) ||
         entry.prefix == kPrefixInvalid || entry.prefix == kPrefixEncrypted;
}

RunState StateFor(const Options& options) {
  RunState state;
  state.SelectDir = options.dir;
  state.FileList = ListTableFiles(options.dir);
  state.LogLimit.enabled = !options.log_limit.empty();
  state.LogLimit.text = options.log_limit;
  state.ClearOptionBits = options.archive_bits;
  state.LogInfo.LogFileName =
      !options.log_file.empty() ? options.log_file : DefaultLogFileName(CurrentDirectory());
  return state;
}

// "7 valid, 4 need fixing, 2 not judged; log: corvex.log"
std::string Summary(const RunState& state, const Options& options, bool fix) {
  size_t valid = 0, fixed = 0, selected = 0, unjudged = 0, interrupted = 0;
  for (const ListEntry& entry : state.FixFiles) {
    valid += entry.prefix == kPrefixValid ? 1 : 0;
    fixed += entry.prefix == kPrefixFixed ? 1 : 0;
    selected += entry.selected ? 1 : 0;
    unjudged += Unjudged(entry) ? 1 : 0;
    interrupted += entry.interrupted ? 1 : 0;
  }
  std::string text = fix ? std::to_string(fixed) + " fixed, " : "";
  text += std::to_string(valid) + " valid, " + std::to_string(selected) + " need fixing, " +
          std::to_string(unjudged) + " not judged";
  if (interrupted != 0) text += ", " + std::to_string(interrupted) + " not finished";
  if (state.LogInfo.CreateFailed) return text + "; no log (it could not be created)";
  const std::string& log = options.log_file;
  return text + "; log: " + (log.empty() ? "corvex.log" : log == kStderrLogName ? "stderr" : log);
}

// The list on stdout: one line per table, or only the tables that are not
// valid with --quiet; at a terminal or with --verbose each line that needs
// a person's attention is followed by its reasons, and the list by a summary.
void PrintList(const RunState& state, const Options& options, bool fix) {
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < state.FixFiles.size(); ++i) {
      const ListEntry& entry = state.FixFiles[i];
      std::string verdict = VerdictWord(entry);
      list.push_back(
          {{"entry", entry.text()},
           {"file", entry.name},
           {"path", i < state.FileList.size() ? state.FileList[i] : entry.name},
           {"verdict", verdict.empty() ? nlohmann::json(nullptr) : nlohmann::json(verdict)},
           {"selected", entry.selected}});
    }
    std::cout << list.dump(2) << "\n";
    std::cout.flush();
    return;
  }
  const bool explain = !options.quiet && (options.verbose || ::isatty(STDOUT_FILENO) != 0);
  for (const ListEntry& entry : state.FixFiles) {
    if (options.quiet && entry.prefix == kPrefixValid) continue;
    std::cout << (entry.selected ? "* " : "  ") << entry.text() << "\n";
    if (!explain || !(entry.selected || Unjudged(entry) || entry.interrupted)) continue;
    for (const std::string& reason : entry.reasons) std::cout << "      " << reason << "\n";
  }
  if (explain) std::cout << Summary(state, options, fix) << "\n";
  std::cout.flush();
}

// The front end both commands share, set up from the options.
void SetUp(CliFrontEnd& front_end, const Options& options, const RunState& state) {
  front_end.state = &state;
  front_end.quiet = options.quiet;
  front_end.progress_fd = options.progress_fd;
  // The bar would land among the log's lines.
  if (options.quiet || options.no_progress || options.log_file == kStderrLogName) {
    front_end.show_bar = false;
  }
  std::vector<std::string> entries;
  for (const std::string& name : state.FileList) entries.push_back(AsciiUpper(name));
  std::vector<std::string> unmatched;
  front_end.passwords = MatchPasswords(options.file_passwords, entries, &unmatched);
  for (auto& [name, password] : MatchPasswords(options.given_passwords, entries, &unmatched)) {
    front_end.passwords[name] = password;
  }
  for (const std::string& name : unmatched) {
    std::cerr << "corvex: password for " << name << ": no table of that name in " << state.SelectDir
              << "\n";
  }
}

// The bits every list gives: tables to fix, tables not judged.
int ListStatus(const RunState& state) {
  int status = 0;
  for (const ListEntry& entry : state.FixFiles) {
    if (entry.selected) status |= kExitNeedsFix;
    if (Unjudged(entry)) status |= kExitUnjudged;
  }
  return status;
}

int RunCheck(const Options& options) {
  RunState state = StateFor(options);
  CliFrontEnd front_end;
  SetUp(front_end, options, state);
  StderrLogFileSystem fs(RealFileSystem());
  RunCheckPass(state, fs, front_end);
  front_end.EndProgress();

  int status = (state.LogInfo.CreateFailed ? kExitUnjudged : 0) | ListStatus(state);
  if (state.Interrupted) status |= kExitInterrupted;
  PrintList(state, options, false);
  return status;
}

// Selects exactly the entries `names` match (by file name, any letter case).
// False, with `*error` set, when a name matches none or matches an entry
// that carries a verdict.
bool SelectTables(const std::vector<std::string>& names, RunState& state, std::string* error) {
  std::vector<bool> chosen(state.FixFiles.size(), false);
  for (const std::string& name : names) {
    bool matched = false;
    for (size_t i = 0; i < state.FixFiles.size(); ++i) {
      const ListEntry& entry = state.FixFiles[i];
      if (AsciiUpper(entry.name) != AsciiUpper(name)) continue;
      if (!entry.prefix.empty()) {
        *error = "--tables: " + name + " is " + VerdictWord(entry) + ": nothing to fix";
        return false;
      }
      chosen[i] = true;
      matched = true;
    }
    if (!matched) {
      *error = "--tables: no table " + name + " in " + state.SelectDir;
      return false;
    }
  }
  for (size_t i = 0; i < state.FixFiles.size(); ++i) state.FixFiles[i].selected = chosen[i];
  return true;
}

int RunFix(const Options& options) {
  RunState state = StateFor(options);
  CliFrontEnd front_end;
  SetUp(front_end, options, state);
  StderrLogFileSystem fs(RealFileSystem());
  if (options.no_backup) front_end.answers[Prompt::kBackupOffer] = false;
  if (!options.backup_dir.empty()) {
    front_end.answers[Prompt::kBackupOffer] = true;
    front_end.backup_dir = options.backup_dir;
  }
  if (options.truncate) front_end.answers[Prompt::kExtraBytes] = true;
  if (options.no_truncate) front_end.answers[Prompt::kExtraBytes] = false;

  RunCheckPass(state, fs, front_end);
  front_end.EndProgress();
  int status = state.LogInfo.CreateFailed ? kExitUnjudged : 0;
  for (const ListEntry& entry : state.FixFiles) {
    if (Unjudged(entry)) status |= kExitUnjudged;
  }
  if (state.Interrupted) {
    PrintList(state, options, false);
    return status | ListStatus(state) | kExitInterrupted;
  }
  if (!options.tables.empty()) {
    std::string error;
    if (!SelectTables(options.tables, state, &error)) {
      std::cerr << "corvex: " << error << "\n";
      return kExitUsage;
    }
  }

  front_end.pass = "fix";
  RunFixPass(state, fs, front_end);
  front_end.EndProgress();
  if (state.LogInfo.ReopenFailed) status |= kExitUnjudged;
  for (const ListEntry& entry : state.FixFiles) {
    if (entry.selected) status |= kExitNeedsFix;
    if (entry.prefix == kPrefixFixed) status |= kExitFixed;
    if (entry.prefix == kPrefixInvalid || entry.prefix == kPrefixEncrypted) status |= kExitUnjudged;
  }
  if (state.Interrupted) status |= kExitInterrupted;
  PrintList(state, options, true);
  return status;
}

// Help that shows each option's value name and nothing of CLI11's own
// labels (types, validators, exclusions).
class PlainFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_name().empty() || option->get_expected_min() == 0) return "";
    return " " + option->get_type_name() + (option->get_expected_max() > 1 ? " ..." : "");
  }
};

// The options `check` and `fix` share.
void AddCheckOptions(CLI::App* command, Options& options) {
  // Validators without a description, so that help shows no type labels.
  command->add_option("DIR", options.dir, "Directory of the tables")
      ->required()
      ->type_name("")
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""));
  command->add_option("--log", options.log_file, "Log file (default: ./corvex.log; -: stderr)")
      ->type_name("FILE");
  command->add_option("--log-limit", options.log_limit, "Cut the log at BYTES bytes (0: no limit)")
      ->type_name("BYTES")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return IsDecimalBelow2To32(text) ? std::string()
                                             : std::string("expects decimal digits below 2^32");
          },
          ""));
  command->add_flag("--archive-bits", options.archive_bits, "Count archive bits as faults");
  CLI::Option* json = command->add_flag("--json", options.json, "Print the list as JSON");
  CLI::Option* quiet = command->add_flag(
      "-q,--quiet", options.quiet,
      "Print only the tables that are not valid, nothing when all are; no progress bar");
  CLI::Option* verbose =
      command->add_flag("-v,--verbose", options.verbose,
                        "Give the reasons and a summary also when stdout is not a terminal");
  quiet->excludes(verbose);
  quiet->excludes(json);
  CLI::Option* no_progress =
      command->add_flag("--no-progress", options.no_progress, "No progress bar on the terminal");
  command
      ->add_option("--progress", options.progress_fd,
                   "Write progress lines 'PASS n N POSITION MAXIMUM NAME' to descriptor FD")
      ->type_name("FD")
      ->check(CLI::Validator(CLI::NonNegativeNumber).description(""))
      ->excludes(no_progress);
  // One value per occurrence, so a following word is never taken as a password.
  command
      ->add_option("--password", options.password_entries,
                   "Password of the table NAME (the file name, any letter case); repeatable")
      ->type_name("NAME=PW")
      ->allow_extra_args(false);
  command->add_option("--password-file", options.password_files, "File of NAME=PW lines")
      ->type_name("FILE")
      ->allow_extra_args(false);
}

}  // namespace

int Main(int argc, char** argv) {
  // Dates in the log header follow the user's locale; numbers stay in "C".
  std::setlocale(LC_TIME, "");

  CLI::App app{"Checks the table files (*.kvf) and memo files (*.KVB) of a directory.", "corvex"};
  app.set_version_flag("-V,--version", std::string("corvex ") + kProgramVersion);
  app.require_subcommand(1);
  app.formatter(std::make_shared<PlainFormatter>());
  app.footer(
      "Exit status (bits OR-ed): 0 every table valid, 1 some table was fixed (fix),\n"
      "4 some table needs fixing, 8 some table could not be judged or the log could\n"
      "not be created or reopened, 16 usage error, 32 interrupted (Ctrl-C, SIGTERM).\n"
      "An encrypted table whose password is given neither by --password nor in a\n"
      "--password-file is asked for at the terminal, or skipped (ENCRYPTED) when\n"
      "stdin is not a terminal. In a password file, lines starting with # are\n"
      "comments; NAME may leave out .kvf.\n"
      "\n"
      "EXAMPLES\n"
      "  corvex check /srv/data                     check, reasons on the terminal\n"
      "  corvex check -q --password-file pw /srv/data   for cron: only what is wrong\n"
      "  corvex fix --backup-dir /srv/bak --truncate /srv/data\n"
      "  corvex check --log - /srv/data 2> check.log   the log on stderr\n"
      "  corvex help fix\n");

  Options options;
  CLI::App* check = app.add_subcommand("check", "Check every table of DIR and write the log");
  AddCheckOptions(check, options);
  CLI::App* fix = app.add_subcommand(
      "fix", "Check every table of DIR, then fix the tables that need it (or --tables)");
  AddCheckOptions(fix, options);
  fix->add_option("--tables", options.tables,
                  "Fix exactly these tables (file names, any letter case) instead of those the "
                  "check selects")
      ->type_name("A,B")
      ->delimiter(',');
  CLI::Option* backup_dir =
      fix->add_option("--backup-dir", options.backup_dir,
                      "Save a backup copy of each file before it is fixed, as D/NAME.bak (an "
                      "existing file is never replaced: NAME.bak.1, .2, ... are used)")
          ->type_name("D")
          ->check(CLI::Validator(CLI::ExistingDirectory).description(""));
  CLI::Option* no_backup =
      fix->add_flag("--no-backup", options.no_backup, "Fix without backup copies");
  backup_dir->excludes(no_backup);
  CLI::Option* truncate =
      fix->add_flag("--truncate", options.truncate, "Cut off bytes after the last whole record");
  CLI::Option* no_truncate =
      fix->add_flag("--no-truncate", options.no_truncate, "Keep bytes after the last whole record");
  truncate->excludes(no_truncate);
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Show this help, or that of check or fix");
  help->add_option("COMMAND", help_topic, "check or fix")
      ->type_name("")
      ->check(CLI::Validator(CLI::IsMember({"check", "fix"})).description(""));

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One format for every error: "corvex: WHAT: problem".
    std::string what = "usage";
    for (const CLI::App* command : {check, fix, help}) {
      if (command->parsed()) what = command->get_name();
    }
    std::cerr << "corvex: " << what << ": " << e.what() << "\n"
              << "corvex: see 'corvex help" << (what == "usage" ? "" : " " + what) << "'\n";
    return kExitUsage;
  }
  if (help->parsed()) {
    std::cout << (help_topic.empty() ? app.help() : app.get_subcommand(help_topic)->help("corvex"));
    return 0;
  }

  // Kept apart: a --password on the command line wins over a file line.
  for (const std::string& path : options.password_files) {
    std::string error;
    if (!LoadPasswordFile(path, &options.file_passwords, &error)) {
      std::cerr << "corvex: " << error << "\n";
      return kExitUsage;
    }
  }
  for (const std::string& entry : options.password_entries) {
    if (!AddPasswordEntry(entry, &options.given_passwords)) {
      std::cerr << "corvex: --password: expected NAME=PW, got '" << entry << "'\n";
      return kExitUsage;
    }
  }
  CatchInterrupts();
  if (fix->parsed()) {
    // Every backup offer needs an answer before anything is touched.
    if (options.backup_dir.empty() && !options.no_backup && ::isatty(STDIN_FILENO) == 0) {
      std::cerr << "corvex: fix: stdin is not a terminal: give --backup-dir D or --no-backup\n";
      return kExitUsage;
    }
    return RunFix(options);
  }
  return RunCheck(options);
}

}  // namespace corvex::cli

int main(int argc, char** argv) { return corvex::cli::Main(argc, argv); }
