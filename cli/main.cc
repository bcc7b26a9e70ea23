// `corvex check [OPTIONS] DIR`: the check pass for scripts and servers.
// Exit status bits, in the manner of fsck: 4 some table needs fixing, 8 some
// table could not be judged or the log could not be created, 16 usage error.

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
#include "platform/environment.h"

namespace corvex::cli {
namespace {

constexpr int kExitNeedsFix = 4;
constexpr int kExitUnjudged = 8;
constexpr int kExitUsage = 16;

struct Options {
  std::string dir;
  std::string log_file;
  std::string log_limit;
  bool archive_bits = false;
  bool json = false;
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

int RunCheck(const Options& options) {
  RunState state;
  state.SelectDir = options.dir;
  state.FileList = ListTableFiles(options.dir);
  state.LogLimit.enabled = !options.log_limit.empty();
  state.LogLimit.text = options.log_limit;
  state.ClearOptionBits = options.archive_bits;
  state.LogInfo.LogFileName =
      !options.log_file.empty() ? options.log_file : DefaultLogFileName(CurrentDirectory());

  CliFrontEnd front_end;
  front_end.passwords = options.passwords;
  RunCheckPass(state, RealFileSystem(), front_end);
  front_end.EndProgress();

  int status = state.LogInfo.CreateFailed ? kExitUnjudged : 0;
  for (const ListEntry& entry : state.FixFiles) {
    if (entry.selected) status |= kExitNeedsFix;
    if ((entry.prefix.empty() && !entry.selected) || entry.prefix == kPrefixInvalid ||
        entry.prefix == kPrefixEncrypted) {
      status |= kExitUnjudged;
    }
  }

  if (options.json) {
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
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
  // Dates in the log header follow the user's locale; numbers stay in "C".
  std::setlocale(LC_TIME, "");

  CLI::App app{"Checks the table files (*.kvf) and memo files (*.KVB) of a directory.", "corvex"};
  app.set_version_flag("--version", std::string("corvex ") + kProgramVersion);
  app.require_subcommand(1);
  app.footer(
      "Exit status of check (bits OR-ed): 0 every table valid, 4 some table needs\n"
      "fixing, 8 some table could not be judged or the log could not be created,\n"
      "16 usage error.\n"
      "An encrypted table whose password is given neither by --password nor in a\n"
      "--password-file is asked for at the terminal, or skipped (ENCRYPTED) when\n"
      "stdin is not a terminal.");

  Options options;
  CLI::App* check = app.add_subcommand("check", "Check every table of DIR and write the log");
  check->add_option("DIR", options.dir, "Directory of the tables")
      ->required()
      ->check(CLI::ExistingDirectory);
  check->add_option("--log", options.log_file, "Log file (default: ./corvex.log)");
  check->add_option("--log-limit", options.log_limit, "Cut the log at BYTES bytes (0: no limit)")
      ->type_name("BYTES")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return IsDecimalBelow2To32(text) ? std::string()
                                             : std::string("expects decimal digits below 2^32");
          },
          "BYTES"));
  check->add_flag("--archive-bits", options.archive_bits, "Count archive bits as faults");
  check->add_flag("--json", options.json, "Print the list as JSON");
  // One value per occurrence, so a following word is never taken as a password.
  check
      ->add_option("--password", options.password_entries,
                   "Password of the table NAME (the file name, any letter case); repeatable")
      ->type_name("NAME=PW")
      ->allow_extra_args(false);
  check->add_option("--password-file", options.password_files, "File of NAME=PW lines")
      ->type_name("FILE")
      ->allow_extra_args(false);

  // No subcommand: the window, or the usage and why the window cannot start.
  if (argc == 1 || (argc == 2 && argv[1][0] != '-' && std::string(argv[1]) != "check")) {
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
  return RunCheck(options);
}

}  // namespace corvex::cli

int main(int argc, char** argv) { return corvex::cli::Main(argc, argv); }
