// The command line of `corvex check` and `corvex fix`: its options, their checks, and how
// names and lists are shown.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace corvex::cli {

inline constexpr int kExitFixed = 1;
inline constexpr int kExitNeedsFix = 4;
inline constexpr int kExitUnjudged = 8;
inline constexpr int kExitUsage = 16;
inline constexpr int kExitInterrupted = 32;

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
  bool fix = false;  // the fix command, else check
  // check: only these tables; fix: fix exactly these
  std::vector<std::string> tables;
  std::vector<std::string> excluded;  // left out of the run
  std::string backup_dir;
  bool no_backup = false;
  bool truncate = false;
  bool no_truncate = false;
  bool dry_run = false;      // fix against an overlay: nothing on disk but the log changes
  bool yes = false;          // answers the one "Fix N tables?" of an interactive fix
  std::string changes_file;  // the dry run's change list; "-": stdout
  std::string undo_file;     // the journal of the old bytes a fix overwrites
  // salvage
  bool salvage = false;
  std::string out_dir;
  std::string template_file;
  uint32_t record_length = 0;  // given by the user; 0: none
  uint32_t block_size = 0;     // of the memo files, given by the user; 0: none
  std::vector<std::string> sources;
  // undo
  bool undo = false;
  std::string undo_journal;
  std::vector<std::string> password_entries;
  std::vector<std::string> password_files;
  std::map<std::string, std::string> passwords;        // from password files
  std::map<std::string, std::string> given_passwords;  // from --password; they win
};

// Parses the arguments into `*options`, help and errors going to `out` and
// `err`. Returns -1 when the check is to run, else the exit status (0 after
// --help, `corvex help` or --version, 16 for a usage error).
int ParseCommandLine(int argc, const char* const* argv, Options* options, std::ostream& out,
                     std::ostream& err);

// True when the arguments name no command: none at all, or one word that is
// neither a command nor an option (the window's directory).
bool WantsWindow(int argc, const char* const* argv);

// The first of `candidates` (in their order) nearest to `word` within two
// edits, else empty: what a mistyped word may have meant.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// One line per command, for where the window cannot start.
void PrintShortUsage(std::ostream& out);

// Decimal digits whose value is below 2^32; leading zeros are digits like any.
bool IsDecimalBelow2To32(const std::string& text);

// Why `log_path` may not be the log of a check of `dir` ("-", stderr, always
// may): its name ends in
// ".kvf" or ".kvb" in any letter case, or it is the same file (device and
// inode) as a file of `dir` with such a name. Empty when it may.
std::string LogTargetProblem(const std::string& log_path, const std::string& dir);

// The same rule for the other files a fix writes beside its log (`option`
// names the option in the message).
std::string OutputTargetProblem(const std::string& option, const std::string& path,
                                const std::string& dir);

// `name` with control characters, DEL and backslash escaped as `ls -b` does
// ("\n", "\t", "\\", others as "\ooo"), for names shown on a terminal.
std::string EscapeForTerminal(const std::string& name);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool IsValidUtf8(const std::string& text);

// Lower-case hexadecimal of every byte of `bytes`.
std::string HexBytes(const std::string& bytes);

}  // namespace corvex::cli
