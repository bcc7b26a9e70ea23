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
  for (const Case& c : cases) {
    std::vector<const char*> argv{"corvex"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    Options options;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, out, err),
              c.status)
        << (c.args.empty() ? "" : c.args[0]) << " " << err.str();
  }
}

// The log may not overwrite or delete a table or memo file: not by its name
// (the case-insensitive lookup would find one) nor as another name of one.
TEST(CommandLine, TheLogMayNotBeATableOrMemoFile) {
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
  for (const Case& c : cases) {
    const std::string problem = LogTargetProblem(c.log, dir.path());
    EXPECT_EQ(problem, c.problem.empty() ? "" : "--log '" + c.log + "' " + c.problem) << c.log;
  }
}

TEST(CommandLine, ControlCharactersAreEscapedForTheTerminal) {
  EXPECT_EQ(EscapeForTerminal("plain.kvf"), "plain.kvf");
  EXPECT_EQ(EscapeForTerminal("a\nb\tc\rd\\e\x1b[2Jf\x7fg\x01.kvf"),
            "a\\nb\\tc\\rd\\\\e\\033[2Jf\\177g\\001.kvf");
  EXPECT_EQ(EscapeForTerminal("\a\b\f\v\x1f "), "\\a\\b\\f\\v\\037 ");
  EXPECT_EQ(EscapeForTerminal("\xc3\xa9t\xe9.kvf"), "\xc3\xa9t\xe9.kvf");  // high bytes kept
}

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
  EXPECT_EQ(HexBytes(std::string("\xe9\x00Z", 3)), "e9005a");
}

}  // namespace
}  // namespace corvex::cli
