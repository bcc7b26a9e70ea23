/*
 * Tests of command-line parsing and its helper functions. The helper Parse runs ParseCommandLine
 * with fresh Options and string streams, and returns the status together with the text printed to
 * out and err. Most tests are tables of cases checked in a loop: the status, the first line of the
 * error, help text that must or must not appear, or one helper's result. Tests that need files
 * create a TempDir and put files, hard links and symlinks in it, because LogTargetProblem and the
 * directory checks look at the real file system.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex::cli {
namespace {

using corvex::testing::TempDir;

// What `corvex ARGS...` parses to: its status, and what it printed.
struct Parsed {
  // -1 when the command is to run; otherwise the exit status ParseCommandLine returned.
  int status;
  std::string out;
  std::string err;
};

// argv[0] is always "corvex", so the args are what the user typed after the program name; the
// pointers borrow from `args`, which outlives the call.
Parsed Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"corvex"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  Options options;
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, out, err);
  return {status, out.str(), err.str()};
}

// 4294967295 is 2^32 - 1 and passes, while 4294967296 fails. "0004294967295" also passes at 13
// characters, so the check goes by value, not by length. The 23-digit case must fail too, so the
// value may not wrap while it is read.
TEST(CommandLine, LogLimitIsDecimalBelow2To32WhateverItsLeadingZeros) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0", true},           {"00000000010", true},
      {"4294967295", true},  {"0004294967295", true},
      {"4294967296", false}, {"99999999999999999999999", false},
      {"", false},           {"12x", false},
      {"-1", false},         {" 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDecimalBelow2To32(c.text), c.ok) << '"' << c.text << '"';
}

TEST(CommandLine, ParsesTheOptionsOfCheck) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"check", dir.path()}, -1},
      {{"check", "--log-limit", "00000000010", dir.path()}, -1},
      {{"check", "--log-limit", "4294967296", dir.path()}, 16},
      {{"check", dir / "missing"}, 16},
      {{"check"}, 16},
      {{}, 16},
      {{"--version"}, 0},
  };
  // Only the status is checked; err is streamed so that a failing case shows the parser's message.
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.status, c.status) << (c.args.empty() ? "" : c.args[0]) << " " << parsed.err;
  }
}

// "--" ends the options: a directory named like an option can be given.
TEST(CommandLine, TwoDashesEndTheOptions) {
  // A directory named "-y" must exist, because a DIR that is not an existing directory is a usage
  // error (the "missing" case above).
  TempDir dir;
  const std::string dashed = dir / "-y";
  ASSERT_EQ(mkdir(dashed.c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string dir;
    bool yes;
  } cases[] = {
      {{"check", "--", dir.path()}, -1, dir.path(), false},
      {{"fix", "-y", "--", dashed}, -1, dashed, true},
      {{"fix", "--", dashed}, -1, dashed, false},
      {{"check", dir.path(), "--"}, -1, dir.path(), false},
      {{"check", "--", "--log", dir.path()}, 16, "", false},
  };
  // The parse is inlined here instead of calling Parse because the test also reads the filled
  // Options.
  for (const Case& c : cases) {
    std::vector<const char*> argv{"corvex"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    Options options;
    std::ostringstream out;
    std::ostringstream err;
    // Every case has at least two arguments, so c.args[1] is always in range.
    EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, out, err),
              c.status)
        << c.args[1] << " " << err.str();
    // Options are only meaningful after a successful parse, so failing cases stop here.
    if (c.status != -1) continue;
    EXPECT_EQ(options.dir, c.dir);
    EXPECT_EQ(options.yes, c.yes);
  }
}

// A mistyped command or option is named with the nearest one it may mean.
TEST(CommandLine, MistypedWordsAreToldWithWhatTheyMayMean) {
  // The expected first lines show the format "corvex: [COMMAND: ]unknown ...", with the suggestion
  // from Nearest appended only when one lies within two edits. For example, "fx" is one insertion
  // from "fix", while "frobnicate" is near no command and gets no suggestion.
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_first_line;
  } cases[] = {
      {{"chek", dir.path()}, 16, "corvex: unknown command 'chek'; did you mean 'check'?"},
      {{"fx", dir.path()}, 16, "corvex: unknown command 'fx'; did you mean 'fix'?"},
      {{"udno", "j"}, 16, "corvex: unknown command 'udno'; did you mean 'undo'?"},
      {{"frobnicate", dir.path()}, 16, "corvex: unknown command 'frobnicate'"},
      // Two edits from both fix and help: the first in help order.
      {{"hex", dir.path()}, 16, "corvex: unknown command 'hex'; did you mean 'fix'?"},
      // Two edits from check, one from help: the nearest, not the first.
      {{"chelp", dir.path()}, 16, "corvex: unknown command 'chelp'; did you mean 'help'?"},
      // The option's value is not taken for DIR first.
      {{"check", "--lgo", "x", dir.path()},
       16,
       "corvex: check: unknown option '--lgo'; did you mean '--log'?"},
      {{"fix", "--dryrun", dir.path()},
       16,
       "corvex: fix: unknown option '--dryrun'; did you mean '--dry-run'?"},
      {{"fix", "--undo-flie=u", dir.path()},
       16,
       "corvex: fix: unknown option '--undo-flie'; did you mean '--undo-file'?"},
      // --dry-run is fix's alone; nearest first, ties in help order.
      {{"check", "--dry-run", dir.path()}, 16, "corvex: check: unknown option '--dry-run'"},
      {{"check", "--lo", dir.path()},
       16,
       "corvex: check: unknown option '--lo'; did you mean '--log'?"},
      {{"check", "-x", dir.path()}, 16, "corvex: check: unknown option '-x'"},
      {{"check", dir.path(), "extra"}, 16, "corvex: check: unexpected argument 'extra'"},
      {{"help", "bogus"}, 16, "corvex: help: unknown command 'bogus'"},
      {{"help", "fxi"}, 16, "corvex: help: unknown command 'fxi'; did you mean 'fix'?"},
      {{"help", "help"}, 0, ""},
  };
  // Each case is run through the full parse, so every one also has to give status 16, or 0 for
  // "help help".
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.status, c.status) << c.args[0] << " " << parsed.err;
    // When err has no newline, find gives npos and substr keeps all of err; an empty err (help
    // help) therefore compares equal to "".
    EXPECT_EQ(parsed.err.substr(0, parsed.err.find('\n')), c.err_first_line) << c.args[0];
  }
}

// Each command's help tells only what applies to it, in lines of at most 80
// columns.
TEST(CommandLine, HelpFitsItsCommand) {
  // `has` and `lacks` are plain substrings searched in out; the loop at 271 checks every line
  // against the 80-column limit by byte count.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {{"--help"}, {"corvex help COMMAND"}, {"Exit status"}},
      {{"help", "check"},
       {"--log FILE", "4 some table needs", "password file"},
       {"--backup-dir", "undo"}},
      {{"help", "fix"}, {"--tables", "1 some table was fixed", "password file"}, {"undo /srv"}},
      {{"help", "undo"}, {"corvex undo /srv/fix.undo"}, {"password", "some table", "--log"}},
      {{"help", "help"}, {"Usage: corvex help"}, {"Exit status", "EXAMPLE"}},
  };
  for (const Case& c : cases) {
    // Help goes to out with status 0. ASSERT stops the case, because the searches would be
    // meaningless on error output.
    const Parsed parsed = Parse(c.args);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    const std::string& help = parsed.out;
    for (const std::string& text : c.has) EXPECT_NE(help.find(text), std::string::npos) << text;
    for (const std::string& text : c.lacks) EXPECT_EQ(help.find(text), std::string::npos) << text;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  }
}

// "chek" is taken as a mistyped command rather than as a directory to open, while a word near no
// command is the window's directory.
TEST(CommandLine, AMistypedCommandAloneIsNoDirectoryForTheWindow) {
  const char* mistyped[] = {"corvex", "chek"};
  const char* other[] = {"corvex", "tables-of-2026"};
  EXPECT_FALSE(WantsWindow(2, mistyped));
  EXPECT_TRUE(WantsWindow(2, other));
}

// The log may not overwrite or delete a table or memo file: not by its name
// (the case-insensitive lookup would find one) nor as another name of one.
TEST(CommandLine, TheLogMayNotBeATableOrMemoFile) {
  // a.kvf and Orders.KvB have two extra names each: hard.log and memo.log are hard links with the
  // same device and inode, and soft.log is a symlink. Only the file's identity can show that these
  // are table or memo files.
  TempDir dir;
  ASSERT_TRUE(corvex::testing::WriteBytes(dir / "a.kvf", {1}));
  ASSERT_TRUE(corvex::testing::WriteBytes(dir / "Orders.KvB", {2}));
  ASSERT_TRUE(corvex::testing::WriteBytes(dir / "other.log", {3}));
  ASSERT_EQ(::link((dir / "a.kvf").c_str(), (dir / "hard.log").c_str()), 0);
  ASSERT_EQ(::link((dir / "Orders.KvB").c_str(), (dir / "memo.log").c_str()), 0);
  std::filesystem::create_symlink(dir / "a.kvf", dir / "soft.log");
  struct Case {
    std::string log;
    std::string problem;
  } cases[] = {
      {dir / "A.KVF", "is named like a table or memo file"},
      {dir / "new.Kvf", "is named like a table or memo file"},
      {"/elsewhere/x.kvb", "is named like a table or memo file"},
      {dir / "hard.log", "is the same file as '" + (dir / "a.kvf") + "'"},
      {dir / "memo.log", "is the same file as '" + (dir / "Orders.KvB") + "'"},
      {dir / "soft.log", "is the same file as '" + (dir / "a.kvf") + "'"},
      {dir / "other.log", ""},
      {dir / "missing.log", ""},
      {dir / "kvf", ""},
  };
  // A problem reads "--log '<path>' " followed by the reason. The "same file" reason names the
  // file in the directory as spelled on disk, such as Orders.KvB. "/elsewhere/x.kvb" fails on its
  // name alone, though it is outside the directory and does not exist; "kvf" without a dot passes.
  for (const Case& c : cases) {
    const std::string problem = LogTargetProblem(c.log, dir.path());
    EXPECT_EQ(problem, c.problem.empty() ? "" : "--log '" + c.log + "' " + c.problem) << c.log;
  }
}

TEST(CommandLine, ControlCharactersAreEscapedForTheTerminal) {
  // Bytes at or above 0x80 pass through unchanged, even when they are not valid UTF-8. ESC becomes
  // "\033" and DEL "\177", three octal digits each. A space is not escaped.
  EXPECT_EQ(EscapeForTerminal("plain.kvf"), "plain.kvf");
  EXPECT_EQ(EscapeForTerminal("a\nb\tc\rd\\e\x1b[2Jf\x7fg\x01.kvf"),
            "a\\nb\\tc\\rd\\\\e\\033[2Jf\\177g\\001.kvf");
  EXPECT_EQ(EscapeForTerminal("\a\b\f\v\x1f "), "\\a\\b\\f\\v\\037 ");
  EXPECT_EQ(EscapeForTerminal("\xc3\xa9t\xe9.kvf"), "\xc3\xa9t\xe9.kvf");  // high bytes kept
}

// Cases marked false must be rejected whether their bytes are truncated or malformed sequences.
TEST(CommandLine, Utf8IsCheckedAndBytesShownInHex) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"A.KVF", true},
      {"\xc3\xa9.kvf", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xe9.kvf", false},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << HexBytes(c.text);
  // The string is built with an explicit length so the NUL byte is kept. Each byte gives two
  // lower-case digits, with 'Z' shown as 5a.
  EXPECT_EQ(HexBytes(std::string("\xe9\x00Z", 3)), "e9005a");
}

}  // namespace
}  // namespace corvex::cli
