// `corvex check [OPTIONS] DIR`: the check pass for scripts and servers.
// Exit status bits, in the manner of fsck: 4 some table needs fixing, 8 some
// table could not be judged, the log could not be created or the list could
// not be written, 16 usage error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/run_state.h"
#include "cli/cli_front_end.h"
#include "cli/command_line.h"
#include "cli/passwords.h"
#include "passes/check_pass.h"
#include "platform/environment.h"

namespace corvex::cli {
namespace {

std::string VerdictWord(const ListEntry& entry) {
  std::string word = entry.prefix;
  while (!word.empty() && word.back() == ' ') word.pop_back();
  return word;
}

// A closed standard descriptor would be taken by the next file opened, so
// the list could land in the log. Stdout is held by a read-only /dev/null,
// which fails every write, so a lost list is still reported.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

std::string Shown(const std::string& name, bool terminal) {
  return terminal ? EscapeForTerminal(name) : name;
}

int RunCheck(const Options& options, const TableFileList& tables) {
  RunState state;
  state.SelectDir = options.dir;
  state.FileList = tables.names;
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
      nlohmann::json item = {
          {"entry", entry.text()},
          {"file", entry.name},
          {"verdict", verdict.empty() ? nlohmann::json(nullptr) : nlohmann::json(verdict)},
          {"selected", entry.selected}};
      // Invalid bytes are replaced in the texts; the exact name goes beside.
      if (!IsValidUtf8(entry.name)) item["file_hex"] = HexBytes(entry.name);
      list.push_back(std::move(item));
    }
    std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    for (const ListEntry& entry : state.FixFiles) {
      std::cout << (entry.selected ? "* " : "  ") << entry.prefix << Shown(entry.name, terminal)
                << "\n";
    }
  }
  std::cout.flush();
  if (!std::cout) {
    const int error = errno;
    std::cerr << "corvex: cannot write the list to stdout: " << std::strerror(error) << "\n";
    status |= kExitUnjudged;
  }
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
  HoldStandardDescriptors();
  // Dates in the log header follow the user's locale; numbers stay in "C".
  std::setlocale(LC_TIME, "");

  Options options;
  const int parsed = ParseCommandLine(argc, argv, &options, std::cout, std::cerr);
  if (parsed >= 0) return parsed;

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
  const bool err_terminal = ::isatty(STDERR_FILENO) != 0;
  if (!options.log_file.empty()) {
    const std::string problem = LogTargetProblem(options.log_file, options.dir);
    if (!problem.empty()) {
      std::cerr << "corvex: " << Shown(problem, err_terminal) << "\n";
      return kExitUsage;
    }
  }
  const TableFileList tables = ReadTableFiles(options.dir);
  if (!tables.readable) {
    std::cerr << "corvex: cannot read directory '" << Shown(options.dir, err_terminal)
              << "': " << std::strerror(tables.error) << "\n";
    return kExitUsage;
  }
  for (const std::string& name : tables.not_regular) {
    std::cerr << "corvex: '" << Shown(name, err_terminal) << "' is not a regular file; left out\n";
  }
  return RunCheck(options, tables);
}

}  // namespace corvex::cli

int main(int argc, char** argv) { return corvex::cli::Main(argc, argv); }
