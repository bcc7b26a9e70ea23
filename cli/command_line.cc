/*
 * The corvex command line is turned into an Options value, or into an exit status when nothing is
 * left to run. A CLI11 app is built with the check, fix, undo, salvage and help commands, their
 * options, footers and a formatter that keeps help within 80 columns. ParseCommandLine parses it
 * and reports each error as one "corvex: WHAT: problem" line. A mistyped command or option gets
 * the nearest name within two edits, which Nearest finds with an optimal string alignment
 * distance. The remaining helpers check decimal limits, keep log and output files away from table
 * and memo files, escape names for the terminal, test UTF-8 and write bytes as hex.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include "cli/stderr_log.h"
#include "cli/terminal_text.h"
#include "platform/environment.h"
#include "run/version.h"

namespace corvex::cli {
namespace {

// ASCII only and independent of the locale: every byte outside A to Z, including bytes at or above
// 0x80, is returned unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Only the last four bytes are lowered and compared, so "ORDERS.KVF" and "x.Kvb" match; a name
// shorter than four bytes cannot hold the extension.
bool EndsInTableOrMemoExtension(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext;
  for (size_t i = name.size() - 4; i < name.size(); ++i) ext.push_back(Lower(name[i]));
  return ext == ".kvf" || ext == ".kvb";
}

}  // namespace

namespace {

// The help line is 80 columns; the first 30 hold the option or command name, and each description
// is wrapped to the remaining 50.
constexpr size_t kHelpColumns = 80;
constexpr size_t kHelpNameWidth = 30;

// `text` broken at spaces into lines of at most `width` characters (a
// longer word stands alone).
std::string Wrap(const std::string& text, size_t width) {
  // Each single space ends a word, so a run of spaces gives empty words that are joined back one
  // space each. For "aa bb cc" at width 5: "aa" (2), then "bb" fits because 2+1+2=5, then "cc"
  // would reach 8 and starts a new line, giving "aa bb\ncc".
  std::string out;
  size_t line = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const size_t word = end - start;
    // A break happens only when the line already holds a word; otherwise a word wider than `width`
    // would be put on an empty line forever.
    if (line > 0 && line + 1 + word > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out.append(text, start, word);
    line += word;
    start = end + 1;
  }
  return out;
}

// Help that shows each option's value name and nothing of CLI11's own
// labels (types, validators, exclusions, REQUIRED), in lines that fit 80
// columns.
class PlainFormatter : public CLI::Formatter {
 public:
  PlainFormatter() { column_width(kHelpNameWidth); }
  std::string make_option_opts(const CLI::Option* option) const override {
    // A flag (it expects at least 0 values) or an option without a value name shows nothing after
    // its name; otherwise the value name follows, as in "--log FILE", with " ..." when more than
    // one value may follow.
    if (option->get_type_name().empty() || option->get_expected_min() == 0) return "";
    return " " + option->get_type_name() + (option->get_expected_max() > 1 ? " ..." : "");
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrap(option->get_description(), kHelpColumns - kHelpNameWidth);
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    // Command lines are laid out like option lines: the display name padded into the 30-column
    // field, the description wrapped to the remaining 50 columns.
    CLI::detail::format_help(out, sub->get_display_name(true),
                             Wrap(sub->get_description(), kHelpColumns - kHelpNameWidth),
                             kHelpNameWidth);
    return out.str();
  }
};

// Optimal string alignment distance: insertions, deletions, changes and
// swaps of two neighbours each count one.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; the
  // first row and column hold the cost of inserting or deleting all of them.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // The swap case: for "ab" against "ba", d[2][2] becomes d[0][0]+1 = 1 instead of the 2 that
      // two changes would cost.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "; did you mean 'X'?" for the nearest candidate within two edits (the
// first in help order on a tie), else nothing.
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  // Nearest gives an empty string when no candidate is within two edits, and then no suggestion is
  // added.
  const std::string nearest = Nearest(word, candidates);
  return nearest.empty() ? "" : "; did you mean '" + nearest + "'?";
}

// The long option names of `command` in help order (a one-letter option is
// within two edits of every other, so naming one would be a guess).
std::vector<std::string> LongOptionNames(const CLI::App* command) {
  std::vector<std::string> names;
  // get_lnames yields long names without their dashes, so "--" is put back; short names are never
  // collected.
  for (const CLI::Option* option : command->get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// A validator that adds no label to the help.
CLI::Validator Unlabelled(CLI::Validator validator) { return validator.description(""); }

// The options `check` and `fix` share.
// One value per occurrence, so a following word is never taken as a password.
void AddPasswordOptions(CLI::App* command, Options* options) {
  command
      ->add_option("--password", options->password_entries,
                   "Password of the table NAME (the file name, any letter case); repeatable")
      ->type_name("NAME=PW")
      ->allow_extra_args(false);
  command
      ->add_option("--password-file", options->password_files,
                   "File of NAME=PW lines (a regular file of at most 1 MiB)")
      ->type_name("FILE")
      ->allow_extra_args(false);
}

void AddCheckOptions(CLI::App* command, Options* options) {
  // The directory is a required positional; the empty type name keeps a value name out of the
  // help, and ExistingDirectory makes CLI11 reject at parse time any path that is not an existing
  // directory.
  command->add_option("DIR", options->dir, "Directory of the tables")
      ->required()
      ->type_name("")
      ->check(Unlabelled(CLI::ExistingDirectory));
  command
      ->add_option("--log", options->log_file,
                   "Log file (default: ./corvex.log; -: stderr; never a *.kvf or *.kvb name)")
      ->type_name("FILE");
  command
      ->add_option("--log-limit", options->log_limit,
                   "Cut the log at BYTES bytes (0: no limit; default 64 MiB, told on stderr "
                   "when it cuts)")
      ->type_name("BYTES")
      ->check(Unlabelled(CLI::Validator(
          [](const std::string& text) {
            // CLI11 validators accept on an empty string and fail with any other text:
            // "4294967295" passes, "4294967296", "-1" and "" do not.
            return IsDecimalBelow2To32(text) ? std::string()
                                             : std::string("expects decimal digits below 2^32");
          },
          "")));
  command->add_flag("--archive-bits", options->archive_bits, "Count archive bits as faults");
  CLI::Option* json = command->add_flag("--json", options->json, "Print the list as JSON");
  CLI::Option* quiet = command->add_flag(
      "-q,--quiet", options->quiet,
      "Print only the tables that are not valid, nothing when all are; no progress bar");
  CLI::Option* verbose =
      command->add_flag("-v,--verbose", options->verbose,
                        "Give the reasons and a summary also when stdout is not a terminal");
  // With these exclusions, CLI11 raises a parse error when -q is given together with -v or --json.
  quiet->excludes(verbose);
  quiet->excludes(json);
  CLI::Option* no_progress =
      command->add_flag("--no-progress", options->no_progress, "No progress bar on the terminal");
  command
      ->add_option("--progress", options->progress_fd,
                   "Write progress lines 'PASS n N POSITION MAXIMUM NAME' to descriptor FD")
      ->type_name("FD")
      ->check(Unlabelled(CLI::Validator(
          [](const std::string& text) {
            // Only empty text or a leading '-' is refused here; any other text is checked only
            // when CLI11 converts it to the option's type.
            return text.empty() || text[0] == '-' ? std::string("expects a descriptor: 0 or more")
                                                  : std::string();
          },
          "")))
      ->excludes(no_progress);
  AddPasswordOptions(command, options);
  command
      ->add_option("--exclude", options->excluded,
                   "Leave these tables out of the run: not opened, listed, logged or counted "
                   "(file names, any letter case, .kvf may be left out)")
      ->type_name("A,B")
      ->delimiter(',');
}

void AddSalvageOptions(CLI::App* command, Options* options) {
  command->add_option("--out", options->out_dir, "Directory the new files go to (made if missing)")
      ->type_name("OUTDIR")
      ->required();
  command
      ->add_option("--template", options->template_file,
                   "An older copy of the table (a backup) whose header, field headers, password "
                   "marker and memo root stand in for lost ones")
      ->type_name("FILE");
  const CLI::Validator positive(
      [](const std::string& text) {
        // find_first_not_of('0') refuses text made only of zeros, such as "0" or "000", so the
        // range is 1 to 2^32 - 1; "007" is accepted.
        return IsDecimalBelow2To32(text) && text.find_first_not_of('0') != std::string::npos
                   ? std::string()
                   : std::string("expects decimal digits, 1 to 2^32 - 1");
      },
      "");
  command
      ->add_option("--record-length", options->record_length,
                   "The record length, where you know it and the records leave it open (tested "
                   "on the records, reported as given)")
      ->type_name("N")
      ->check(Unlabelled(positive));
  command
      ->add_option("--block-size", options->block_size,
                   "The memo files' block size, where you know it and the memo root is lost "
                   "(tested on the memo values, reported as given)")
      ->type_name("N")
      ->check(Unlabelled(positive));
  command->add_option("--log", options->log_file, "Log file (default: ./corvex.log; -: stderr)")
      ->type_name("FILE");
  CLI::Option* json = command->add_flag("--json", options->json, "Print the results as JSON");
  CLI::Option* quiet =
      command->add_flag("-q,--quiet", options->quiet, "Print only the tables not salvaged whole");
  CLI::Option* verbose = command->add_flag("-v,--verbose", options->verbose,
                                           "Give each table's details and a summary");
  quiet->excludes(verbose);
  quiet->excludes(json);
  AddPasswordOptions(command, options);
  command->add_option("SOURCE", options->sources, "Table files or directories")
      ->required()
      ->type_name("");
}

constexpr char kCheckCommand[] = "check";
constexpr char kFixCommand[] = "fix";
constexpr char kUndoCommand[] = "undo";
constexpr char kSalvageCommand[] = "salvage";
constexpr char kHelpCommand[] = "help";
// The order is the tie-break: Nearest keeps the first candidate at the smallest distance, so an
// earlier command wins a tie.
const std::vector<std::string> kCommands = {kCheckCommand, kFixCommand, kUndoCommand,
                                            kSalvageCommand, kHelpCommand};

bool IsCommand(const std::string& word) {
  return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end();
}

// The password notes are appended to the footers of both check and fix, after their exit status
// text.
constexpr char kPasswordNotes[] =
    "An encrypted table whose password is given neither by --password nor in a\n"
    "--password-file is asked for at the terminal, or skipped (ENCRYPTED) when\n"
    "stdin is not a terminal. In a password file, lines starting with # are\n"
    "comments; NAME may leave out .kvf.\n";

constexpr char kCheckFooter[] =
    "Exit status (bits OR-ed): 0 every table valid (or none), 4 some table needs\n"
    "fixing, 8 some table could not be judged, the log could not be created or\n"
    "written or the list could not be written, 16 usage error, 32 interrupted\n"
    "(Ctrl-C, SIGTERM, SIGHUP).\n";

constexpr char kCheckExamples[] =
    "\nEXAMPLES\n"
    "  corvex check /srv/data                        reasons on the terminal\n"
    "  corvex check -q --password-file pw /srv/data  for cron: only what is wrong\n"
    "  corvex check --log - /srv/data 2> check.log   the log on stderr\n";

constexpr char kFixFooter[] =
    "Exit status (bits OR-ed): 0 every table valid, 1 some table was fixed, 4 some\n"
    "table still needs fixing, 8 some table could not be judged, the log could\n"
    "not be created, reopened or written or the list could not be written, 16\n"
    "usage error, 32 interrupted (Ctrl-C, SIGTERM, SIGHUP).\n";

constexpr char kFixExamples[] =
    "\nAt a terminal fix asks 'Fix N tables? [y/N]' after the check's list; only -y\n"
    "answers it. Other options answer only the questions they name.\n"
    "\nEXAMPLES\n"
    "  corvex fix --backup-dir /srv/bak --truncate /srv/data\n"
    "  corvex fix -y --log /var/log/corvex-fix.log /srv/data\n"
    "  corvex fix --dry-run --no-truncate --changes - /srv/data\n"
    "  corvex fix --undo-file /srv/fix.undo --no-backup /srv/data\n";

constexpr char kUndoFooter[] =
    "Exit status: 0 the files are as before the fix, 8 it refused (nothing\n"
    "changed) or failed, 16 usage error.\n"
    "\nEXAMPLE\n"
    "  corvex fix --undo-file /srv/fix.undo --no-backup /srv/data\n"
    "  corvex undo /srv/fix.undo\n";

constexpr char kSalvageFooter[] =
    "Each SOURCE is a table file or a directory (its *.kvf). The sources are only\n"
    "read. Use salvage when fix cannot help: a table that check calls INVALID (its\n"
    "header destroyed) or that fix refuses; fix the new table afterwards.\n"
    "Exit status (bits OR-ed): 0 every table salvaged whole, 4 a trailing part of a\n"
    "record was left out or a memo value was lost, 8 a table could not be salvaged\n"
    "(or the log or list could not be written), 16 usage error (an output file\n"
    "that exists, OUTDIR among the sources), 32 interrupted.\n"
    "\nEXAMPLES\n"
    "  corvex salvage --out /srv/rescued /srv/data/Orders.kvf\n"
    "  corvex salvage --template /srv/bak/Orders.kvf.bak --out /srv/rescued /srv/data\n";

constexpr char kMainFooter[] =
    "'corvex help COMMAND' shows a command's options, exit status and examples.\n"
    "Without a command, or with a directory alone, corvex starts the window.\n";

}  // namespace

// `best` starts at 3, so only distances 0 to 2 can win, and the strict "<" keeps the earlier
// candidate on a tie. For example, "fxi" is one swap from "fix" and gets it.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string nearest;
  size_t best = 3;
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

bool WantsWindow(int argc, const char* const* argv) {
  // With no arguments the window opens; otherwise only a single word that is not an option and not
  // a command can open it.
  if (argc == 1) return true;
  if (argc != 2 || argv[1][0] == '-') return false;
  const std::string word = argv[1];
  if (IsCommand(word)) return false;
  // A mistyped command is told as such, unless a directory may have that
  // name.
  return Nearest(word, kCommands).empty() || PathEntryExists(word);
}

void PrintShortUsage(std::ostream& out) {
  out << "Usage: corvex check [OPTIONS] DIR\n"
         "       corvex fix [OPTIONS] DIR\n"
         "       corvex undo FILE\n"
         "       corvex salvage [OPTIONS] --out OUTDIR SOURCE...\n"
         "       corvex help [COMMAND]\n";
}

// Returns the status to exit with when the run ends here (0 after help, CLI11's code after --help
// or --version, kExitUsage on any usage error), or -1 once `options` holds what parsing stored in
// it and a command should run.
int ParseCommandLine(int argc, const char* const* argv, Options* options, std::ostream& out,
                     std::ostream& err) {
  CLI::App app{"Checks the table files (*.kvf) and memo files (*.KVB) of a directory.", "corvex"};
  app.set_version_flag("-V,--version", std::string("corvex ") + kProgramVersion);
  // Exactly one command is required; the cases without one are handled by WantsWindow or by the
  // unknown-command check below.
  app.require_subcommand(1);
  app.formatter(std::make_shared<PlainFormatter>());

  CLI::App* check = app.add_subcommand(kCheckCommand, "Check every table of DIR and write the log");
  AddCheckOptions(check, options);
  // --tables is added to check and fix separately because its meaning differs: check limits which
  // tables are checked, fix replaces the selection the check makes.
  check
      ->add_option("--tables", options->tables,
                   "Check only these tables (file names, any letter case, .kvf may be left out)")
      ->type_name("A,B")
      ->delimiter(',');
  CLI::App* fix = app.add_subcommand(
      kFixCommand, "Check every table of DIR, then fix the tables that need it (or --tables)");
  AddCheckOptions(fix, options);
  fix->add_option("--tables", options->tables,
                  "Fix exactly these tables (file names, any letter case, .kvf may be left out) "
                  "instead of those the check selects")
      ->type_name("A,B")
      ->delimiter(',');
  CLI::Option* backup_dir =
      fix->add_option("--backup-dir", options->backup_dir,
                      "Save a backup copy of each file before it is fixed, as D/NAME.bak (an "
                      "existing file is never replaced: NAME.bak.1, .2, ... are used)")
          ->type_name("D")
          ->check(Unlabelled(CLI::ExistingDirectory));
  CLI::Option* no_backup =
      fix->add_flag("--no-backup", options->no_backup, "Fix without backup copies");
  // --backup-dir and --no-backup cannot be given together, and neither can --truncate and
  // --no-truncate below.
  backup_dir->excludes(no_backup);
  CLI::Option* truncate =
      fix->add_flag("--truncate", options->truncate, "Cut off bytes after the last whole record");
  CLI::Option* no_truncate = fix->add_flag("--no-truncate", options->no_truncate,
                                           "Keep bytes after the last whole record");
  truncate->excludes(no_truncate);
  fix->add_flag("-y,--yes", options->yes,
                "Answer every yes/no question Yes, at a terminal or not: fix without asking "
                "'Fix N tables?', save each backup as DIR/NAME.bak (NAME in upper case; a file "
                "is never replaced: .bak.1, .2, ...) unless --backup-dir or --no-backup, cut "
                "extra bytes unless "
                "--no-truncate, go on without a log; a password is still asked");
  CLI::Option* dry_run = fix->add_flag(
      "--dry-run", options->dry_run,
      "Change nothing: run the whole fix against a copy in memory, write the log it would write "
      "and tell what would change (no backups are made or needed)");
  fix->add_option("--changes", options->changes_file,
                  "With --dry-run: write every byte that would change to FILE (-: stdout, after "
                  "the list)")
      ->type_name("FILE")
      ->needs(dry_run);
  fix->add_option("--undo-file", options->undo_file,
                  "Journal the old bytes of every change to FILE (a new file) before it is made, "
                  "for 'corvex undo FILE'")
      ->type_name("FILE")
      ->excludes(dry_run);
  CLI::App* undo = app.add_subcommand(
      kUndoCommand, "Give back the files a fix changed, byte for byte, from its --undo-file");
  undo->add_option("FILE", options->undo_journal, "The journal a fix wrote with --undo-file")
      ->required()
      ->type_name("");
  CLI::App* salvage = app.add_subcommand(
      kSalvageCommand,
      "Write new tables into OUTDIR from what survives of damaged ones, never changing them");
  AddSalvageOptions(salvage, options);
  std::string help_topic;
  CLI::App* help = app.add_subcommand(
      kHelpCommand, "Show this help, or that of check, fix, undo, salvage or help");
  help->add_option("COMMAND", help_topic, "check, fix, undo, salvage or help")->type_name("");

  app.footer(kMainFooter);
  check->footer(std::string(kCheckFooter) + kPasswordNotes + kCheckExamples);
  fix->footer(std::string(kFixFooter) + kPasswordNotes + kFixExamples);
  undo->footer(kUndoFooter);
  salvage->footer(kSalvageFooter);
  help->footer("");
  // Words no command takes are told with the nearest option they may mean.
  for (CLI::App* command : {check, fix, undo, salvage, help}) command->allow_extras();

  // A mistyped command would otherwise read as "a subcommand is required".
  if (argc >= 2 && argv[1][0] != '-' && !IsCommand(argv[1])) {
    err << "corvex: unknown command '" << argv[1] << "'" << Suggestion(argv[1], kCommands) << "\n"
        << "corvex: see 'corvex help'\n";
    return kExitUsage;
  }
  // A word the parsed command does not take: an unknown option is told with
  // the nearest one it may mean. Reported before any other error, which an
  // unknown option may have caused (its value taken for DIR).
  auto unexpected = [&]() -> bool {
    for (CLI::App* command : {check, fix, undo, salvage, help}) {
      if (!command->parsed()) continue;
      std::vector<std::string> words = command->remaining();
      // The first "--" is the mark that ends the options, kept among them.
      const auto mark = std::find(words.begin(), words.end(), "--");
      if (mark != words.end()) words.erase(mark);
      if (words.empty()) continue;
      const std::string word = words.front();
      const std::string name = command->get_name();
      // A lone "-" is reported as an argument, not an option. Text after '=' is dropped before the
      // suggestion, so "--pasword=x" is told as '--pasword' with 'did you mean '--password'?'.
      if (word.size() > 1 && word[0] == '-') {
        const std::string option = word.substr(0, word.find('='));
        err << "corvex: " << name << ": unknown option '" << option << "'"
            << Suggestion(option, LongOptionNames(command)) << "\n";
      } else {
        err << "corvex: " << name << ": unexpected argument '" << word << "'\n";
      }
      err << "corvex: see 'corvex help " << name << "'\n";
      return true;
    }
    return false;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI11 throws Success for --help and --version; app.exit prints the text and returns its
    // status.
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    // Unknown words are reported first, because an unknown option's value may have been taken for
    // DIR and caused the error that CLI11 threw.
    if (unexpected()) return kExitUsage;
    // One format for every error: "corvex: WHAT: problem".
    std::string what = "usage";
    // The last parsed command in the list names the error; when none was parsed the line reads
    // "corvex: usage: ..." and points to plain 'corvex help'.
    for (const CLI::App* command : {check, fix, undo, salvage, help}) {
      if (command->parsed()) what = command->get_name();
    }
    err << "corvex: " << what << ": " << e.what() << "\n"
        << "corvex: see 'corvex help" << (what == "usage" ? "" : " " + what) << "'\n";
    return kExitUsage;
  }
  if (unexpected()) return kExitUsage;
  if (help->parsed()) {
    if (help_topic.empty()) {
      out << app.help();
    } else if (IsCommand(help_topic)) {
      // The chosen command's own help, with its options and footer, prefixed by the program name.
      out << app.get_subcommand(help_topic)->help("corvex");
    } else {
      err << "corvex: help: unknown command '" << help_topic << "'"
          << Suggestion(help_topic, kCommands) << "\n"
          << "corvex: see 'corvex help'\n";
      return kExitUsage;
    }
    return 0;
  }
  // When none of these is set, the parsed command was check.
  options->fix = fix->parsed();
  options->undo = undo->parsed();
  options->salvage = salvage->parsed();
  return -1;
}

// `value` stays below 2^32 before each step, so value*10+9 stays below 2^36 and cannot overflow
// however many digits follow. Leading zeros are accepted: "0000000001" is 1.
bool IsDecimalBelow2To32(const std::string& text) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value >= (uint64_t{1} << 32)) return false;
  }
  return true;
}

std::string LogTargetProblem(const std::string& log_path, const std::string& dir) {
  return OutputTargetProblem("--log", log_path, dir);
}

// An empty result means no problem. The stderr log name is always accepted; a file name ending in
// .kvf or .kvb in any letter case is refused, and so is a path that FindSameFile matches to a
// table or memo file of `dir`, which the message then names.
std::string OutputTargetProblem(const std::string& option, const std::string& log_path,
                                const std::string& dir) {
  if (log_path == kStderrLogName) return "";
  if (EndsInTableOrMemoExtension(FileNameOf(log_path))) {
    return option + " '" + log_path + "' is named like a table or memo file";
  }
  const std::string same = FindSameFile(log_path, dir, EndsInTableOrMemoExtension);
  return same.empty() ? "" : option + " '" + log_path + "' is the same file as '" + same + "'";
}

// Backslashes are doubled so that every escape can be read back unambiguously. The named C escapes
// come first, then any other byte below 0x20 or DEL becomes three octal digits, e.g. 0x1B gives
// "\033". Bytes at or above 0x80 pass unchanged, so UTF-8 names stay readable.
std::string EscapeForTerminal(const std::string& name) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      // Five bytes hold the backslash, three octal digits and the terminating null; the largest
      // byte escaped here, 0x7F, is "177".
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsValidUtf8(const std::string& text) {
  uint32_t code_point = 0;
  for (size_t i = 0; i < text.size();) {
    // Utf8SequenceAt returns 0 for a sequence it rejects, which fails the whole text; empty text
    // is valid.
    const size_t n = Utf8SequenceAt(text, i, &code_point);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string HexBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Two lowercase digits per byte, high nibble first: 0xA5 gives "a5", so the output is always
    // twice the input's length.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace corvex::cli
