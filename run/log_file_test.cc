/*
 * Tests the log writer: the default log name, how the size box text is read, and how a size limit
 * cuts written text at exactly the limit. It also checks that batched reports leave what one
 * report per line leaves, and covers failed writes and creates, logs held by another program,
 * reopening a log with its count kept, and links standing at the log path. The LogLimitTest
 * fixture creates a log in a temporary directory and takes the header's size from LogBytesWritten.
 * It reads the file back after releasing the handle, so expectations can strip the header at that
 * offset.
 */
#include "run/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fault_file.h"
#include "testing/foreign_hold.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::ReadText;
using testing::TempDir;

TEST(LogFileName, AppendsNameWithItsOwnSeparator) {
  // The expected name is the directory, one separator and the file name, even when the directory
  // already ends in a separator, as "/" does.
  const std::string sep(1, kPathSeparator);
  EXPECT_EQ(DefaultLogFileName("/home/dba"), "/home/dba" + sep + "corvex.log");
  EXPECT_EQ(DefaultLogFileName("/"), "/" + sep + "corvex.log");
}

// The expectations match an unsigned 32-bit read that skips leading spaces, accepts a '+', stops
// at the first non-digit and wraps modulo 2^32: "-1" gives 4294967295 and "4294967296" gives 0,
// while empty or non-numeric text gives 0.
TEST(LogSizeText, ReadsLikeTheSizeBox) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"1000000", 1000000},
      {"", 0},
      {"0", 0},
      {"  42", 42},
      {"+7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"-1", 4294967295u},
      {"4294967296", 0},
      {"4294967295", 4294967295u},
  };
  // The quoted text is streamed on failure so that the empty case can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(ParseLogSizeText(c.text), c.value) << '"' << c.text << '"';
}

class LogLimitTest : public ::testing::Test {
 protected:
  // Creates the log with the limit box checked and `text` typed, writes the
  // header and `lines`, and returns the file's contents.
  std::string Run(bool limited, const std::string& text, const std::vector<std::string>& lines) {
    // Each call creates the same path, so every Run in a test replaces the log the previous one
    // left.
    state_.LogFileName = dir_ / "corvex.log";
    Log log = CreateLog(state_, LogLimitOption{limited, text}, RealFileSystem(), front_end_);
    WriteLogHeader(log);
    // The header's size is read from the count, so tests can set a limit a known number of bytes
    // past the header.
    header_size_ = state_.LogBytesWritten;
    for (const std::string& line : lines) WriteLog(log, line);
    // The handle is released before the file is read back, so the reading sees what the log wrote.
    log.handle.reset();
    return ReadText(state_.LogFileName);
  }

  TempDir dir_;
  LogState state_;
  testing::RecordingFrontEnd front_end_;
  uint32_t header_size_ = 0;
};

TEST_F(LogLimitTest, TenBytesKeepOnlyTheStartOfTheHeader) {
  // With a limit of 10 the header alone passes it, so only the header's first ten bytes reach the
  // file, the added line writes nothing, and the count stops at exactly 10.
  EXPECT_EQ(Run(true, "10", {"\r\n*** Begin KVF Check on: X ***\r\n"}), "Ovindrale ");
  EXPECT_EQ(state_.LogBytesWritten, 10u);
}

TEST_F(LogLimitTest, CutsTheCrossingTextAtExactlyTheLimit) {
  // This unlimited run only measures the header for the limit below.
  std::string header = Run(false, "", {});
  uint32_t limit = header_size_ + 5;  // five bytes into the first line
  std::string text = Run(true, std::to_string(limit), {"    first line\r\n", "    second\r\n"});
  EXPECT_EQ(text.size(), limit);
  // Five bytes past the header, the first line is cut after its first five bytes and the second
  // line is dropped entirely.
  EXPECT_EQ(text.substr(header_size_), "    f");
}

// Formatted lines, short and longer than any line buffer, go in whole; once
// the limit is reached nothing more is written.
TEST_F(LogLimitTest, FormattedLinesWholeUntilTheLimit) {
  // This run only sets header_size_; the log it leaves is replaced by the CreateLog below.
  Run(false, "", {});
  const std::string long_name(1000, 'n');
  state_.LogFileName = dir_ / "corvex.log";
  // Worked through: 14 bytes for record 7 and 1002 for the long line make 1016, leaving 4 bytes of
  // room, so record 8 writes "    " and returns 4, and record 9 returns 0.
  const uint32_t limit = header_size_ + 1020;
  Log log =
      CreateLog(state_, LogLimitOption{true, std::to_string(limit)}, RealFileSystem(), front_end_);
  WriteLogHeader(log);
  // "    record 7\r\n" is four spaces, six letters, a space, one digit and CR LF: 14 bytes.
  EXPECT_EQ(WriteLogF(log, "    record %u\r\n", 7u), 14);
  EXPECT_EQ(WriteLogF(log, "%s\r\n", long_name.c_str()), 1002);
  EXPECT_EQ(WriteLogF(log, "    record %u\r\n", 8u), 4);  // cut at the limit
  EXPECT_EQ(WriteLogF(log, "    record %u\r\n", 9u), 0);
  log.handle.reset();
  EXPECT_EQ(ReadText(state_.LogFileName).substr(header_size_),
            "    record 7\r\n" + long_name + "\r\n    ");
}

// Lines of many records, batched (each line added formatted or as pieces
// around its number, or counted only once nothing more is kept or
// written), leave the log, the reports kept and the
// counts as one ReportF per line does: with no limit, a limit in the first
// line, one before the first flush of waiting lines and one after it.
TEST_F(LogLimitTest, BatchedReportsLeaveWhatOneReportPerLineLeaves) {
  Run(false, "", {});
  // 1000 kept plus 500 gives 1500 lines, so the count runs past the reports kept and every mode's
  // kept list must stop at the same place.
  const uint32_t lines = static_cast<uint32_t>(kReportsKept) + 500;  // past the kept ones
  // A limit of 0 stands for the unchecked box (limit != 0 below), so the first case writes
  // everything.
  const uint32_t limits[] = {
      0, header_size_ + 20, header_size_ + 50'000,
      header_size_ + static_cast<uint32_t>(BatchedReports::kWaitingBytes) + 7'777};
  for (const uint32_t limit : limits) {
    std::string logs[4];
    Reports reports[4];
    // Mode 0 is the reference, one ReportF per line; mode 1 adds each line formatted; mode 2 does
    // the same until CountOnly takes the rest; mode 3 adds each line as pieces around its number.
    for (int batched = 0; batched < 4; ++batched) {
      state_.LogFileName = dir_ / "corvex.log";
      Log log = CreateLog(state_, LogLimitOption{limit != 0, std::to_string(limit)},
                          RealFileSystem(), front_end_);
      WriteLogHeader(log);
      log.reports = &reports[batched];
      {
        // The batch lives in its own block, so its lifetime ends before the handle is released and
        // the file read.
        BatchedReports batch(log);
        // Now and then a line longer than any line buffer.
        const std::string long_name(300, 'T');
        for (uint32_t n = 1; n <= lines; ++n) {
          // Records 100, 200 and so on up to 1500 carry a 300-character name: fifteen long lines
          // in all.
          const char* name = n % 100 == 0 ? long_name.c_str() : "T";
          // The count passed is the number of lines still to come, 1500 at n = 1; once CountOnly
          // returns true the loop stops, yet the total checked below must still be 1500.
          if (batched == 2 && batch.CountOnly(Problem::kRecordReset, lines - n + 1)) break;
          if (batched == 3) {
            batch.AddNumbered(Problem::kRecordReset, Where{n},
                              std::string("    reset in ") + name + ", record: ", n, "\r\n");
          } else if (batched != 0) {
            batch.AddF(Problem::kRecordReset, Where{n}, "    reset in %s, record: %u\r\n", name, n);
          } else {
            ReportF(log, Problem::kRecordReset, Where{n}, "    reset in %s, record: %u\r\n", name,
                    n);
          }
        }
      }
      log.handle.reset();
      // The header names the time the log was started, so only what follows it is compared.
      logs[batched] = ReadText(state_.LogFileName).substr(header_size_);
    }
    for (int batched = 1; batched < 4; ++batched) {
      SCOPED_TRACE("limit " + std::to_string(limit) +
                   (batched == 2   ? ", counted"
                    : batched == 3 ? ", numbered"
                                   : ""));
      EXPECT_EQ(logs[batched], logs[0]);
      // Even the smallest limit, 20 bytes past the header, leaves text, so the equality above
      // cannot pass on two empty logs.
      EXPECT_GT(logs[batched].size(), 0u);
      // Asserted so that the loop below never indexes past the shorter list.
      ASSERT_EQ(reports[batched].kept.size(), reports[0].kept.size());
      for (size_t k = 0; k < reports[0].kept.size(); ++k) {
        EXPECT_EQ(reports[batched].kept[k].text, reports[0].kept[k].text);
        EXPECT_EQ(reports[batched].kept[k].where.record, reports[0].kept[k].where.record);
      }
      EXPECT_EQ(reports[batched].Count(Problem::kRecordReset), lines);
    }
  }
}

TEST_F(LogLimitTest, ZeroOrEmptyOrUncheckedMeansNoLimit) {
  std::vector<std::string> lines(100, std::string(1000, 'x') + "\r\n");
  for (auto [limited, text] :
       std::vector<std::pair<bool, std::string>>{{true, "0"}, {true, ""}, {false, "10"}}) {
    std::string log = Run(limited, text, lines);
    // 100 lines of 1002 bytes: all 100,200 bytes must follow the header for a checked "0", an
    // empty box, and an unchecked box holding "10".
    EXPECT_EQ(log.size(), header_size_ + 100 * 1002u) << limited << " " << text;
  }
}

TEST_F(LogLimitTest, HeaderNamesVersionAndStart) {
  std::string text = Run(false, "", {});
  // rfind from position 0 can only match at the start, so this checks that the file begins with
  // the version line.
  EXPECT_EQ(text.rfind("Ovindrale Table Repair Utility ver 1.6\r\nStarted on ", 0), 0u) << text;
  EXPECT_NE(text.find(" at "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(LogLimitTest, CreateReplacesTheOldLog) {
  // The first run leaves a line, and the second creates the log again without it.
  Run(false, "", {"old line\r\n"});
  std::string text = Run(false, "", {});
  EXPECT_EQ(text.find("old line"), std::string::npos);
}

// A count near 2^32 plus the text must not wrap below the limit and let the
// whole text through.
TEST(LogFile, LimitHoldsWhenTheCountIsNear2To32) {
  TempDir dir;
  LogState state;
  state.LogFileName = dir / "corvex.log";
  // 0xFFFFFFF0 written against a limit of 0xFFFFFFFF leaves 15 bytes; 0xFFFFFFF0 + 32 in 32 bits
  // wraps to 16, below the limit, which is why the expected result is 15 and the count ends at
  // 0xFFFFFFFF.
  state.LogSizeLimit = 0xFFFFFFFFu;
  state.LogBytesWritten = 0xFFFFFFF0u;
  // The log is built by hand rather than by CreateLog, so no header is written and the preset
  // counts stand.
  Log log;
  log.state = &state;
  log.handle = RealFileSystem().Create(state.LogFileName);
  EXPECT_EQ(WriteLog(log, std::string(32, 'x')), 15);
  EXPECT_EQ(state.LogBytesWritten, 0xFFFFFFFFu);
  EXPECT_EQ(WriteLog(log, "more"), 0);
}

// The failure is kept so that the run can say the log is cut.
TEST(LogFile, FailedWriteDoesNotCountAndIsKept) {
  TempDir dir;
  testing::FaultFileSystem fs(RealFileSystem());
  // The fault is set so that the log's second write fails, as the expectations below show.
  fs.Add({testing::FaultOp::kWrite, "corvex.log", 2});
  LogState state;
  state.LogFileName = dir / "corvex.log";
  testing::RecordingFrontEnd front_end;
  Log log = CreateLog(state, LogLimitOption{}, fs, front_end);
  EXPECT_EQ(WriteLog(log, "one\r\n"), 5);
  EXPECT_FALSE(state.WriteFailed);
  EXPECT_EQ(WriteLog(log, "two\r\n"), -1);
  EXPECT_TRUE(state.WriteFailed);
  // The failed write is not counted: 5 for "one" plus 7 for "three" makes 12, and the file holds
  // only those two lines.
  EXPECT_EQ(WriteLog(log, "three\r\n"), 7);
  EXPECT_EQ(state.LogBytesWritten, 12u);
  log.handle.reset();
  EXPECT_EQ(ReadText(state.LogFileName), "one\r\nthree\r\n");
  // A new log starts without a failure.
  log = CreateLog(state, LogLimitOption{}, fs, front_end);
  EXPECT_FALSE(state.WriteFailed);
}

TEST(LogFile, CreateFailureIsAnnouncedAndWritesGoNowhere) {
  TempDir dir;
  LogState state;
  // The directory does not exist, so creation fails and exactly one notice is shown.
  state.LogFileName = dir / "missing-dir/corvex.log";
  testing::RecordingFrontEnd front_end;
  Log log = CreateLog(state, LogLimitOption{}, RealFileSystem(), front_end);
  ASSERT_EQ(front_end.notices.size(), 1u);
  EXPECT_EQ(front_end.notices[0], "Create logfile Failure: Unable to create logfile '" +
                                      state.LogFileName +
                                      "'.  Corvex will continue without logging information.");
  EXPECT_TRUE(state.CreateFailed);
  // With no file, a write returns -1 and the count stays at zero.
  EXPECT_EQ(WriteLog(log, "line\r\n"), -1);
  EXPECT_EQ(state.LogBytesWritten, 0u);
}

TEST(LogFile, ALogHeldByAnotherProgramIsNeitherReplacedNorReopened) {
  TempDir dir;
  LogState state;
  state.LogFileName = dir / "corvex.log";
  ASSERT_TRUE(testing::WriteBytes(state.LogFileName, {'k', 'e', 'p', 't'}));
  // The file stays held for the rest of the test, while the log is both created and reopened.
  const auto held = testing::HoldAsAnotherProgram(state.LogFileName, false);
  ASSERT_TRUE(held);
  testing::RecordingFrontEnd front_end;
  Log created = CreateLog(state, LogLimitOption{}, RealFileSystem(), front_end);
  EXPECT_EQ(front_end.notices.size(), 1u);
  // The notice is the only effect; the held file keeps its four bytes.
  EXPECT_EQ(ReadText(state.LogFileName), "kept");

  Log reopened;
  // Answering no to the question makes ReopenLog return false.
  front_end.yes = false;
  EXPECT_FALSE(ReopenLog(state, RealFileSystem(), front_end, &reopened));
  EXPECT_EQ(front_end.questions.size(), 1u);
}

TEST(LogFile, ReopenAppendsAndKeepsTheCount) {
  TempDir dir;
  LogState state;
  state.LogFileName = dir / "corvex.log";
  testing::RecordingFrontEnd front_end;
  {
    // The block closes the first log before it is reopened; its count of 7 bytes and its limit of
    // 12 stay in state.
    Log log = CreateLog(state, LogLimitOption{true, "12"}, RealFileSystem(), front_end);
    WriteLog(log, "check\r\n");
  }
  Log log;
  ASSERT_TRUE(ReopenLog(state, RealFileSystem(), front_end, &log));
  // An existing log with content is reopened without asking.
  EXPECT_TRUE(front_end.questions.empty());
  WriteLog(log, "fix line\r\n");
  log.handle.reset();
  // Reopening appends with the count kept: 7 of the 12 bytes are used, leaving 5, so "fix
  // line\r\n" is cut to "fix l".
  EXPECT_EQ(ReadText(state.LogFileName), "check\r\nfix l");
}

TEST(LogFile, ReopenOfAnEmptyOrMissingLogAsks) {
  TempDir dir;
  LogState state;
  state.LogFileName = dir / "corvex.log";
  testing::RecordingFrontEnd front_end;
  const std::string question =
      "Logfile failure: Corvex failed to open the logfile.\r\nDo you wish to continue with "
      "fixing the files without a log?";
  // The file is missing first, then empty; ReopenLog returns the answer, and a handle exists only
  // when the file exists and the answer is yes.
  for (bool exists : {false, true}) {
    if (exists) {
      // The empty file stays in place for both answers of this round.
      ASSERT_TRUE(testing::WriteBytes(state.LogFileName, {}));
    }
    for (bool yes : {false, true}) {
      front_end.questions.clear();
      front_end.yes = yes;
      Log log;
      EXPECT_EQ(ReopenLog(state, RealFileSystem(), front_end, &log), yes);
      ASSERT_EQ(front_end.questions.size(), 1u);
      EXPECT_EQ(front_end.questions[0], question);
      EXPECT_EQ(static_cast<bool>(log.handle), exists && yes);
    }
  }
}

// A link at the log path, dangling, looping or to another file, is removed
// like the old log it stands for: its target is neither created nor touched.
TEST(LogFile, ALinkAtTheLogPathIsReplacedByARegularLog) {
  // The targets give a dangling link, a link to an existing file and a link to itself.
  for (const char* target : {"elsewhere.txt", "victim.txt", "corvex.log"}) {
    TempDir dir;
    LogState state;
    state.LogFileName = dir / "corvex.log";
    ASSERT_TRUE(testing::WriteBytes(dir / "victim.txt", {'v'}));
    std::error_code no_links;
    std::filesystem::create_symlink(dir / target, state.LogFileName, no_links);
    // Where links cannot be made, the test is skipped rather than failed.
    if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
    testing::RecordingFrontEnd front_end;
    {
      Log log = CreateLog(state, LogLimitOption{}, RealFileSystem(), front_end);
      WriteLog(log, "line\r\n");
    }
    EXPECT_TRUE(front_end.notices.empty()) << target;
    EXPECT_FALSE(std::filesystem::is_symlink(state.LogFileName)) << target;
    EXPECT_EQ(ReadText(state.LogFileName), "line\r\n") << target;
    // The dangling link's target must not have been created, and the existing target must not have
    // been changed.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.txt")) << target;
    EXPECT_EQ(ReadText(dir / "victim.txt"), "v") << target;
  }
}

TEST(LogFile, ReopenRefusesALinkLikeALogThatCannotBeOpened) {
  TempDir dir;
  LogState state;
  state.LogFileName = dir / "corvex.log";
  ASSERT_TRUE(testing::WriteBytes(dir / "victim.txt", {'v'}));
  std::error_code no_links;
  std::filesystem::create_symlink(dir / "victim.txt", state.LogFileName, no_links);
  if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
  testing::RecordingFrontEnd front_end;
  front_end.yes = true;
  Log log;
  // Answering yes lets the run go on, but no handle is opened through the link, so the write below
  // goes nowhere and the target keeps its one byte.
  EXPECT_TRUE(ReopenLog(state, RealFileSystem(), front_end, &log));
  EXPECT_EQ(front_end.questions.size(), 1u);
  EXPECT_FALSE(log.handle);
  WriteLog(log, "fix\r\n");
  EXPECT_EQ(ReadText(dir / "victim.txt"), "v");
}

}  // namespace
}  // namespace corvex
