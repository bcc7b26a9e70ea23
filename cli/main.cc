// `corvex check|fix [OPTIONS] DIR`: the passes for scripts and servers.
// Exit status bits, in the manner of fsck: 1 some table was fixed, 4 some
// table needs fixing, 8 some table could not be judged or the log could not
// be created, 16 usage error.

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
#include "cli/passwords.h"
#include "cli/start_window.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"

namespace corvex::cli {
namespace {

constexpr int kExitFixed = 1;
constexpr int kExitNeedsFix = 4;
constexpr int kExitUnjudged = 8;
constexpr int kExitUsage = 16;

struct Options {
  std::string dir;
  std::string log_file;
  std::string log_limit;
  bool archive_bits = false;
  bool json = false;
  // fix only
  std::vector<std::string> tables;
  std::string backup_dir;
  bool no_backup = false;
  bool truncate = false;
  bool no_truncate = false;
  std::vector<std::string> password_entries;
  std::vector<std::string> password_files;
  std::map<std::string, std::string> passwords;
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

bool Unjudged(const ListEntry& entry) {
  return (entry.prefix.empty() && !entry.selected) || entry.prefix == kPrefixInvalid ||
         entry.prefix == kPrefixEncrypted;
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

void PrintList(const RunState& state, bool json) {
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const ListEntry& entry : state.FixFiles) {
      std::string verdict = VerdictWord(entry);
      list.push_back(
          {{"entry", entry.text()},
           {"file", entry.name},
           {"verdict", verdict.empty() ? nlohmann::json(nullptr) : nlohmann::json(verdict)},
           {"selected", entry.selected}});
    }
    std::cout << list.dump(2) << "\n";
  } else {
    for (const ListEntry& entry : state.FixFiles) {
      std::cout << (entry.selected ? "* " : "  ") << entry.text() << "\n";
    }
  }
  std::cout.flush();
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
  front_end.passwords = options.passwords;
  RunCheckPass(state, RealFileSystem(), front_end);
  front_end.EndProgress();

  int status = (state.LogInfo.CreateFailed ? kExitUnjudged : 0) | ListStatus(state);
  PrintList(state, options.json);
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
  front_end.passwords = options.passwords;
  if (options.no_backup) front_end.answers[Prompt::kBackupOffer] = false;
  if (!options.backup_dir.empty()) {
    front_end.answers[Prompt::kBackupOffer] = true;
    front_end.backup_dir = options.backup_dir;
  }
  if (options.truncate) front_end.answers[Prompt::kExtraBytes] = true;
  if (options.no_truncate) front_end.answers[Prompt::kExtraBytes] = false;

  RunCheckPass(state, RealFileSystem(), front_end);
  front_end.EndProgress();
  int status = state.LogInfo.CreateFailed ? kExitUnjudged : 0;
  for (const ListEntry& entry : state.FixFiles) {
    if (Unjudged(entry)) status |= kExitUnjudged;
  }
  if (!options.tables.empty()) {
    std::string error;
    if (!SelectTables(options.tables, state, &error)) {
      std::cerr << "corvex: " << error << "\n";
      return kExitUsage;
    }
  }

  RunFixPass(state, RealFileSystem(), front_end);
  front_end.EndProgress();
  if (state.LogInfo.ReopenFailed) status |= kExitUnjudged;
  for (const ListEntry& entry : state.FixFiles) {
    if (entry.selected) status |= kExitNeedsFix;
    if (entry.prefix == kPrefixFixed) status |= kExitFixed;
    if (entry.prefix == kPrefixInvalid || entry.prefix == kPrefixEncrypted) status |= kExitUnjudged;
  }
  PrintList(state, options.json);
  return status;
}

// The options `check` and `fix` share.
void AddCheckOptions(CLI::App* command, Options& options) {
  command->add_option("DIR", options.dir, "Directory of the tables")
      ->required()
      ->check(CLI::ExistingDirectory);
  command->add_option("--log", options.log_file, "Log file (default: ./corvex.log)");
  command->add_option("--log-limit", options.log_limit, "Cut the log at BYTES bytes (0: no limit)")
      ->type_name("BYTES")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return IsDecimalBelow2To32(text) ? std::string()
                                             : std::string("expects decimal digits below 2^32");
          },
          "BYTES"));
  command->add_flag("--archive-bits", options.archive_bits, "Count archive bits as faults");
  command->add_flag("--json", options.json, "Print the list as JSON");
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
  app.set_version_flag("--version", std::string("corvex ") + kProgramVersion);
  app.require_subcommand(1);
  app.footer(
      "Exit status (bits OR-ed): 0 every table valid, 1 some table was fixed (fix),\n"
      "4 some table needs fixing, 8 some table could not be judged or the log could\n"
      "not be created or reopened, 16 usage error.\n"
      "An encrypted table whose password is given neither by --password nor in a\n"
      "--password-file is asked for at the terminal, or skipped (ENCRYPTED) when\n"
      "stdin is not a terminal.");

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
          ->check(CLI::ExistingDirectory);
  CLI::Option* no_backup =
      fix->add_flag("--no-backup", options.no_backup, "Fix without backup copies");
  backup_dir->excludes(no_backup);
  CLI::Option* truncate =
      fix->add_flag("--truncate", options.truncate, "Cut off bytes after the last whole record");
  CLI::Option* no_truncate =
      fix->add_flag("--no-truncate", options.no_truncate, "Keep bytes after the last whole record");
  truncate->excludes(no_truncate);

  // No subcommand: the window, or the usage and why the window cannot start.
  const bool one_word =
      argc == 2 && argv[1][0] != '-' &&
      app.get_subcommands([&](const CLI::App* sub) { return sub->check_name(argv[1]); }).empty();
  if (argc == 1 || one_word) {
    std::string reason;
    StartWindow(argc == 2 ? argv[1] : "", &reason);
    std::cerr << app.help() << "corvex: the window cannot start: " << reason << "\n";
    return kExitUsage;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  // Files first, so a --password on the command line wins over a file line.
  for (const std::string& path : options.password_files) {
    std::string error;
    if (!LoadPasswordFile(path, &options.passwords, &error)) {
      std::cerr << "corvex: " << error << "\n";
      return kExitUsage;
    }
  }
  for (const std::string& entry : options.password_entries) {
    if (!AddPasswordEntry(entry, &options.passwords)) {
      std::cerr << "corvex: --password expects NAME=PW, got '" << entry << "'\n";
      return kExitUsage;
    }
  }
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
