/*
 * Tests password entry parsing, file loading with its size and file-type limits, name matching,
 * no-echo terminal reading, CliFrontEnd's answers and ProgressLine's width. Each file case writes
 * to a fresh TempDir. Terminal opens a pseudo-terminal pair, and a helper thread types on the
 * master side once the code under test has turned echo off. Contents rewinds a tmpfile so the test
 * can compare the whole of what a prompt wrote.
 */
#include "cli/passwords.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_front_end.h"
#include "passes/password_steps.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex::cli {
namespace {

using Passwords = std::map<std::string, std::string>;
using corvex::testing::TempDir;

// "Odd=Name.kvf=a=b" splits at its first "=" into "ODD" and "Name.kvf=a=b". An empty password is
// accepted. An entry without "=", and the empty string, both fail and add nothing.
TEST(AddPasswordEntryTest, SplitsAtTheFirstEqualsSign) {
  Passwords passwords;
  EXPECT_TRUE(AddPasswordEntry("people.kvf=Kestrel-42", &passwords));
  EXPECT_TRUE(AddPasswordEntry("Odd=Name.kvf=a=b", &passwords));
  EXPECT_TRUE(AddPasswordEntry("EMPTY.KVF=", &passwords));
  EXPECT_TRUE(AddPasswordEntry("spaces.kvf= two words ", &passwords));
  EXPECT_FALSE(AddPasswordEntry("people.kvf", &passwords));
  EXPECT_FALSE(AddPasswordEntry("", &passwords));
  EXPECT_EQ(passwords, (Passwords{{"PEOPLE.KVF", "Kestrel-42"},
                                  {"ODD", "Name.kvf=a=b"},
                                  {"EMPTY.KVF", ""},
                                  {"SPACES.KVF", " two words "}}));
}

// Both spellings upper-case to "PEOPLE.KVF", so the second call overwrites the first.
TEST(AddPasswordEntryTest, LaterEntryForTheSameNameWins) {
  Passwords passwords;
  AddPasswordEntry("People.kvf=first", &passwords);
  AddPasswordEntry("PEOPLE.KVF=second", &passwords);
  EXPECT_EQ(passwords, (Passwords{{"PEOPLE.KVF", "second"}}));
}

// `error` holds only the text after "password file '<path>' ", because the path changes with each
// TempDir.
struct FileCase {
  const char* label;
  std::string content;
  bool ok;
  Passwords passwords;  // when ok
  std::string error;    // when not: the text after the path
};

// This makes gtest print a failing case by its label rather than as the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }

class LoadPasswordFileTest : public ::testing::TestWithParam<FileCase> {};

// Each case gets its own directory and file, so no case sees another's passwords.
TEST_P(LoadPasswordFileTest, ReadsLines) {
  const FileCase& c = GetParam();
  TempDir dir;
  std::string path = dir / "passwords";
  ASSERT_TRUE(corvex::testing::WriteBytes(path, {c.content.begin(), c.content.end()}));
  Passwords passwords;
  std::string error;
  EXPECT_EQ(LoadPasswordFile(path, &passwords, &error), c.ok);
  if (c.ok) {
    EXPECT_EQ(passwords, c.passwords);
  } else {
    EXPECT_EQ(error, "password file '" + path + "' " + c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadPasswordFileTest,
    ::testing::Values(
        FileCase{"empty", "", true, {}, ""},
        FileCase{
            "unixLines", "a.kvf=one\nb.kvf=two\n", true, {{"A.KVF", "one"}, {"B.KVF", "two"}}, ""},
        FileCase{"crLfAndNoFinalNewline",
                 "a.kvf=one\r\nb.kvf=t\rwo\r\nc.kvf=three",
                 true,
                 {{"A.KVF", "one"}, {"B.KVF", "t\rwo"}, {"C.KVF", "three"}},
                 ""},
        FileCase{"emptyLinesSkipped", "\n\r\na.kvf=one\n\n\n", true, {{"A.KVF", "one"}}, ""},
        FileCase{"laterLineWins", "a.kvf=one\nA.KVF=two\n", true, {{"A.KVF", "two"}}, ""},
        FileCase{"spacesKept", "a.kvf= one \n", true, {{"A.KVF", " one "}}, ""},
        FileCase{"lineWithoutEquals",
                 "a.kvf=one\n\njust a password\n",
                 false,
                 {},
                 "line 3: expected NAME=PW"},
        FileCase{"blankAndCommentLinesSkipped",
                 "# the tables of /srv\n \t \n#b.kvf=x\na.kvf=one\n",
                 true,
                 {{"A.KVF", "one"}},
                 ""},
        FileCase{
            "blanksAroundNameDropped", " \ta.kvf \t=\t one \n", true, {{"A.KVF", "\t one "}}, ""},
        FileCase{"hashInsideKept", "a.kvf=#one\n", true, {{"A.KVF", "#one"}}, ""},
        FileCase{"noName", " =one\n", false, {}, "line 1: expected NAME=PW"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.label); });

TEST(LoadPasswordFileTest, UnreadableFileFails) {
  TempDir dir;
  Passwords passwords;
  std::string error;
  // The expected text is the system's message for a missing file, passed through after "cannot
  // read password file '<path>': ".
  EXPECT_FALSE(LoadPasswordFile((dir / "missing"), &passwords, &error));
  EXPECT_EQ(error,
            "cannot read password file '" + (dir / "missing") + "': No such file or directory");
}

// Only a regular file of at most 1 MiB is read: a device or pipe could feed
// the reader without end.
TEST(LoadPasswordFileTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string line = "a.kvf=pw\n";
  std::string fits;
  while (fits.size() + line.size() <= kMaxPasswordFileSize) fits += line;
  // The rest is padded with "\n", which makes the file exactly kMaxPasswordFileSize bytes. The
  // padding lines are empty and skipped, so only A.KVF=pw remains.
  fits.resize(kMaxPasswordFileSize, '\n');
  ASSERT_TRUE(corvex::testing::WriteBytes(dir / "fits", {fits.begin(), fits.end()}));
  // One byte more makes "over" exceed the limit by exactly one, which shows the limit itself is
  // still read.
  fits.push_back('\n');
  ASSERT_TRUE(corvex::testing::WriteBytes(dir / "over", {fits.begin(), fits.end()}));
  struct Case {
    std::string path;
    const char* why;  // empty: read
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {dir / "fifo", "not a regular file"},
      {dir.path(), "not a regular file"},
      {dir / "over", "larger than 1048576 bytes"},
      {dir / "fits", ""},
  };
  // The cases cover a character device, a FIFO, a directory, a file one byte too large and a file
  // at the limit. Each gets a fresh map, so a success cannot be hidden by an earlier case's
  // entries.
  for (const Case& c : cases) {
    Passwords passwords;
    std::string error;
    EXPECT_EQ(LoadPasswordFile(c.path, &passwords, &error), c.why[0] == '\0') << c.path;
    if (c.why[0] != '\0') {
      EXPECT_EQ(error, "cannot read password file '" + c.path + "': " + c.why);
    } else {
      EXPECT_EQ(passwords, (Passwords{{"A.KVF", "pw"}}));
    }
  }
}

// A pseudo-terminal: the test types on `master`, the code reads `slave`.
class Terminal {
 public:
  Terminal() {
    // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // If any step fails, slave_ stays -1 and ok() is false. Each test asserts ok() before using
    // the terminal.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }

  bool EchoOn() const {
    termios mode;
    // This also returns false when the mode cannot be read, and TypeWhenQuiet then stops waiting.
    return ::tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  }

  // Types `text` once echo is off (input typed earlier would be flushed).
  std::thread TypeWhenQuiet(std::string text) {
    // The thread captures `this`, so the Terminal must outlive it. Each test joins the thread
    // before the Terminal goes out of scope.
    return std::thread([this, text] {
      // After 10 seconds the text is written anyway, so a reader that never turns echo off still
      // gets its line and the test ends.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (EchoOn() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ssize_t written = ::write(master_, text.data(), text.size());
      (void)written;
    });
  }

  // What the terminal showed, up to and including its first line end.
  std::string EchoedLine() {
    std::string shown;
    char c;
    pollfd p{master_, POLLIN, 0};
    // Bytes are read one at a time, each waiting up to 2 s. The loop stops at the first "\n", or
    // when nothing more is shown.
    while (::poll(&p, 1, 2000) > 0 && ::read(master_, &c, 1) == 1) {
      shown.push_back(c);
      if (c == '\n') break;
    }
    return shown;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

std::string Contents(std::FILE* file) {
  // Flushing before the rewind makes everything written through the FILE readable from its start.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

TEST(ReadPasswordFromTerminalTest, ReadsALineWithoutEcho) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Bytes outside ASCII and an inner space must come back exactly as typed.
  std::thread typist = terminal.TypeWhenQuiet("s\xC3\xA9same 1\n");
  std::string password;
  bool read = ReadPasswordFromTerminal(terminal.slave(), out, "Table 'X.KVF' ...", &password);
  typist.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(password, "s\xC3\xA9same 1");
  EXPECT_EQ(terminal.EchoedLine(), "\r\n");  // only the line end, never the password
  EXPECT_TRUE(terminal.EchoOn());            // echo is back
  // There is no extra "\n" after the prompt line, because input did not end and the typed line end
  // was not echoed.
  EXPECT_EQ(Contents(out), "Table 'X.KVF' ...\n" + kPasswordPromptLine);
  std::fclose(out);
}

TEST(ReadPasswordFromTerminalTest, EndOfInputIsCancel) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The typist writes only once echo is off, which ReadPasswordFromTerminal has turned off by
  // then.
  std::thread typist = terminal.TypeWhenQuiet("\x04");  // Ctrl-D on an empty line
  std::string password = "unchanged";
  EXPECT_FALSE(ReadPasswordFromTerminal(terminal.slave(), out, "prompt", &password));
  typist.join();
  // A cancel returns before assigning, so the caller's value is untouched.
  EXPECT_EQ(password, "unchanged");
  EXPECT_TRUE(terminal.EchoOn());
  // The last "\n" is written by ReadPasswordFromTerminal after input ended, since the terminal
  // echoed no line end.
  EXPECT_EQ(Contents(out), "prompt\n" + kPasswordPromptLine + "\n");
  std::fclose(out);
}

TEST(ReadPasswordFromTerminalTest, NoTerminalIsCancelWithoutPrompt) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  std::FILE* out = std::tmpfile();
  std::string password;
  // /dev/null is not a terminal. Contents being "" shows this is found before any prompt is
  // written.
  EXPECT_FALSE(ReadPasswordFromTerminal(null_fd, out, "prompt", &password));
  EXPECT_EQ(Contents(out), "");
  std::fclose(out);
  ::close(null_fd);
}

// Passwords given by name win over the terminal; names are matched in any
// letter case, also when they hold quotes.
TEST(CliFrontEndTest, AnswersFromGivenPasswordsThenTheTerminal) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  CliFrontEnd front_end;
  front_end.password_input = terminal.slave();
  front_end.prompt_output = out;
  // The entry is stored under "O'NEIL'S.KVF", the name AskPassword is given below.
  AddPasswordEntry("o'neil's.kvf=given", &front_end.passwords);

  std::string password;
  // A given password is answered without writing any prompt.
  EXPECT_TRUE(front_end.AskPassword("O'NEIL'S.KVF", PasswordPromptText("O'NEIL'S.KVF"), &password));
  EXPECT_EQ(password, "given");
  EXPECT_EQ(Contents(out), "");

  // OTHER.KVF was not given, so this answer comes from the terminal, after the full dialog text
  // and prompt line.
  std::thread typist = terminal.TypeWhenQuiet("typed\n");
  EXPECT_TRUE(front_end.AskPassword("OTHER.KVF", PasswordPromptText("OTHER.KVF"), &password));
  typist.join();
  EXPECT_EQ(password, "typed");
  EXPECT_EQ(Contents(out),
            "Table 'OTHER.KVF' must be decrypted before Corvex can analyze it.\n"
            "Enter the table password (Ctrl-D skips this table; it is not echoed): ");
  std::fclose(out);
}

TEST(CliFrontEndTest, NoPasswordAndNoTerminalIsCancel) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  CliFrontEnd front_end;
  front_end.password_input = null_fd;
  AddPasswordEntry("a.kvf=x", &front_end.passwords);
  std::string password;
  // B.KVF was not given and /dev/null is not a terminal, so neither source can answer.
  EXPECT_FALSE(front_end.AskPassword("B.KVF", PasswordPromptText("B.KVF"), &password));
  ::close(null_fd);
}

// A name without .kvf reaches NAME.KVF unless a table is named NAME exactly;
// a full name beside a short one wins; names matching nothing come back.
TEST(MatchPasswordsTest, ShortNamesFullNamesAndStrays) {
  struct Case {
    const char* label;
    Passwords given;
    std::vector<std::string> entries;
    Passwords matched;
    std::vector<std::string> unmatched;
  } cases[] = {
      {"full", {{"A.KVF", "1"}}, {"A.KVF"}, {{"A.KVF", "1"}}, {}},
      {"short", {{"A", "1"}}, {"A.KVF", "B.KVF"}, {{"A.KVF", "1"}}, {}},
      {"shortIsAnEntry", {{"A", "1"}}, {"A", "A.KVF"}, {{"A", "1"}}, {}},
      {"fullWinsOverShort",
       {{"A", "short"}, {"A.KVF", "full"}},
       {"A.KVF"},
       {{"A.KVF", "full"}},
       {}},
      {"stray", {{"NOSUCH", "1"}, {"B.KVF", "2"}}, {"B.KVF"}, {{"B.KVF", "2"}}, {"NOSUCH"}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty vector because MatchPasswords only appends to it.
    std::vector<std::string> unmatched;
    EXPECT_EQ(MatchPasswords(c.given, c.entries, &unmatched), c.matched) << c.label;
    EXPECT_EQ(unmatched, c.unmatched) << c.label;
  }
}

TEST(AddPasswordEntryTest, BlanksAroundTheNameOnly) {
  Passwords passwords;
  // Only the blanks around the name go; the password keeps its leading tab and trailing space.
  EXPECT_TRUE(AddPasswordEntry(" \ta.kvf\t =\tpw ", &passwords));
  // Trimming leaves no name before the "=", so the entry fails and adds nothing.
  EXPECT_FALSE(AddPasswordEntry(" \t=pw", &passwords));
  EXPECT_EQ(passwords, (Passwords{{"A.KVF", "\tpw "}}));
}

// The bar never reaches the terminal's last column, whatever the width and
// the name, and shows the table's place in the run.
TEST(ProgressLineTest, FitsTheTerminal) {
  const std::string long_name(300, 'N');
  // These widths include 0 and 1, which leave no room at all, and 400, where the long name could
  // still overflow.
  for (int columns : {0, 1, 10, 20, 30, 40, 80, 120, 400}) {
    for (const std::string& name : {std::string("BIG.KVF"), long_name}) {
      for (uint64_t position : {uint64_t{0}, uint64_t{500}, uint64_t{1000}, uint64_t{2000}}) {
        const std::string line = ProgressLine(name, 3, 12, position, 1000, columns);
        // The line must fit in columns - 1 characters, or in 0 when columns is 0 or 1.
        EXPECT_LE(line.size(), static_cast<size_t>(columns > 1 ? columns - 1 : 0))
            << columns << " " << name.size() << " " << position;
      }
    }
  }
  // A position of 500 of 1000 fills half of the 10-mark bar and shows 50%.
  EXPECT_EQ(ProgressLine("BIG.KVF", 3, 12, 500, 1000, 40),
            "table 3 of 12 BIG.KVF [#####.....]  50%");
  // A position of 2000 beyond the total of 1000 is shown as a full bar at 100%.
  EXPECT_EQ(ProgressLine("BIG.KVF", 1, 1, 2000, 1000, 40),
            "table 1 of 1 BIG.KVF [###########] 100%");
  // A long name gives way down to the shortest bar; a table of no records
  // shows an empty bar at 0%.
  EXPECT_EQ(ProgressLine(long_name, 1, 1, 0, 1000, 40), "table 1 of 1 NNNNNNNN [..........]   0%");
  // A total of 0 gives 0% with nothing filled, and the short name leaves room for a wider bar.
  EXPECT_EQ(ProgressLine("T.KVF", 1, 1, 0, 0, 40), "table 1 of 1 T.KVF [.............]   0%");
  const std::string wide = ProgressLine(long_name, 1, 1, 0, 1000, 120);
  // With 120 columns, the long name fills the line to exactly columns - 1.
  EXPECT_EQ(wide.size(), 119u);
  EXPECT_NE(wide.find("] "), std::string::npos) << "the bar gave way to the name";
}

}  // namespace
}  // namespace corvex::cli
