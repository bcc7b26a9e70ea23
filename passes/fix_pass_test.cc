#include "passes/fix_pass.h"

#include <gtest/gtest.h>

#include "run/silent_front_end.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "passes/backup_offer.h"
#include "safety/overlay_file_system.h"
#include "safety/undo_journal.h"
#include "testing/fault_file.h"
#include "testing/memo_fixture.h"
#include "testing/pass_fixture.h"

namespace corvex {
namespace {

using testing::AddMemoRecord;
using testing::Fault;
using testing::FaultFileSystem;
using testing::FaultOp;
using testing::MemoBuilder;
using testing::MemoTable;
using testing::PutU32;
using testing::ReadBytes;
using testing::TableBuilder;

// Four 20-byte records; record 2 has a transaction bit.
TableBuilder Pending() {
  TableBuilder t(20);
  t.AddField(4, 5);
  for (int n = 1; n <= 4; ++n) t.AddRecord(n == 2 ? 0x80 : 0);
  return t;
}

std::string Begin(const std::string& name) {
  return "\r\n*** Begin fixes for " + name + " ***\r\n";
}
std::string Finished(const std::string& name) { return "*** Finished fixes for " + name + ".\r\n"; }
const char kReset2[] = "    Successfully reset transaction bits in T.KVF, record: 2\r\n";
const char kHeaderWritten[] = "    Successfully wrote the new KVF table header.\r\n";

class FixPassTest : public testing::PassFixture {
 protected:
  // Writes T.KVF, checks, and selects it whatever the check found.
  void Prepare(const TableBuilder& t) {
    Write("T.KVF", t);
    Check();
    state_.FixFiles[Entry("T.KVF")].selected = true;
  }
  ListEntry& T() { return state_.FixFiles[Entry("T.KVF")]; }
  std::vector<uint8_t> Bytes() { return ReadBytes(PathOf("T.KVF")); }
};

TEST_F(FixPassTest, RepairsRecordsMarksTheEntryFixedAndClosesWithTheFixedNotice) {
  Prepare(Pending());
  ASSERT_TRUE(T().selected);
  Fix();
  EXPECT_EQ(FixLog(), Begin("T.KVF") + kReset2 + Finished("T.KVF"));
  EXPECT_EQ(T().text(), "FIXED       T.KVF");
  EXPECT_FALSE(T().selected);
  EXPECT_FALSE(state_.FixFilesEnabled);
  ASSERT_FALSE(front_end_.messages.empty());
  EXPECT_EQ(front_end_.messages.back().kind, Prompt::kFixed);
  EXPECT_EQ(front_end_.messages.back().title, "Fixed");
  EXPECT_EQ(front_end_.messages.back().icon, Icon::kInformation);
  // Backup offer (declined: `yes` is false), nothing else asked.
  ASSERT_EQ(front_end_.questions.size(), 1u);
  EXPECT_EQ(front_end_.questions[0],
            "Backup File: Corvex may make changes to 'T.KVF'. Would you like to save a backup "
            "copy?");
  // A second check finds nothing left to fix.
  Check();
  EXPECT_EQ(T().text(), "VALID     T.KVF");
}

// Stopped between records of the repair: what was repaired stays, the
// counters and the memo step are left, the entry stays selected, and no
// "Fixed" notice claims otherwise. A second fix finishes the table.
TEST_F(FixPassTest, InterruptStopsTheRecordRepairBetweenRecords) {
  TableBuilder t(24);
  t.AddField(4, 17).AddField(kFieldAutoinc, 5);
  for (uint32_t n = 1; n <= 6; ++n) PutU32(t.AddRecord(0x80), 5, n);
  t.header().SetNextAutoinc(1);
  Prepare(t);
  const size_t first = Bytes().size() - 6 * 24;
  // A fault that never fires keeps the records out of the read buffer's
  // batches, so the repair asks between every two records: once before the
  // table, then before records 1 and 2.
  front_end_.interrupt_polls = 0;
  front_end_.interrupt_after_polls = 3;
  FaultFileSystem fs(RealFileSystem());
  fs.Add({FaultOp::kRead, "T.KVF", 1000000});
  Fix(fs);
  EXPECT_TRUE(state_.Interrupted);
  EXPECT_TRUE(T().selected);
  EXPECT_EQ(T().text(), "T.KVF");
  EXPECT_EQ(T().reasons.back().text, "not fixed: interrupted");
  EXPECT_EQ(FixLog(), Begin("T.KVF") +
                          "    Successfully reset transaction bits in T.KVF, record: 1\r\n"
                          "    Successfully reset transaction bits in T.KVF, record: 2\r\n"
                          "\r\n*** Interrupted ***\r\n");
  const std::vector<uint8_t> after = Bytes();
  for (size_t n = 0; n < 6; ++n) EXPECT_EQ(after[first + 24 * n] & 0x80, n < 2 ? 0 : 0x80) << n;
  EXPECT_TRUE(front_end_.notices.empty());

  front_end_.interrupt_after_polls = -1;
  Check();
  EXPECT_TRUE(T().selected);
  Fix();
  EXPECT_EQ(T().text(), "FIXED       T.KVF");
  Check();
  EXPECT_EQ(T().text(), "VALID     T.KVF");
}

struct SizeCase {
  const char* what;
  int records;                           // whole records on disk
  std::optional<uint32_t> header_count;  // RecordCount as stored
  int extra_bytes;
  bool truncate;
  std::string log;            // between Begin and Finished
  uint64_t size_after_delta;  // bytes left after the whole records
  bool asked;

  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.what; }
};

class FixSizeTest : public FixPassTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FixSizeTest, RewritesTheCountAndOffersToCutExtraBytes) {
  const SizeCase& c = GetParam();
  TableBuilder t(20);
  t.AddField(4, 5);
  // A transaction bit in record 1, so that the check selects every case.
  for (int n = 0; n < c.records; ++n) t.AddRecord(n == 0 ? 0x80 : 0);
  t.record_count = c.header_count;
  t.trailing.assign(static_cast<size_t>(c.extra_bytes), 0xEE);
  Prepare(t);
  front_end_.answers[Prompt::kExtraBytes] = c.truncate;
  Fix();
  EXPECT_EQ(FixLog(), Begin("T.KVF") + c.log +
                          "    Successfully reset transaction bits in T.KVF, record: 1\r\n" +
                          Finished("T.KVF"));
  std::vector<uint8_t> bytes = Bytes();
  TableHeader header;
  std::copy(bytes.begin(), bytes.begin() + kTableHeaderSize, header.data());
  EXPECT_EQ(header.RecordCount(), static_cast<uint32_t>(c.records));
  EXPECT_EQ(bytes.size(), header.ExpectedFileSize() + c.size_after_delta);
  const std::string question =
      "File Seek Failure: The file 'T.KVF' has " + std::to_string(c.extra_bytes) +
      " extra bytes that cannot be attributed to a record.  Do you want to truncate those bytes?";
  EXPECT_EQ(std::count(front_end_.questions.begin(), front_end_.questions.end(), question),
            c.asked ? 1 : 0);
  // Kept bytes would be selected by the next check: the entry is not fixed.
  const bool kept = c.size_after_delta != 0;
  EXPECT_EQ(T().verdict, kept ? Verdict::kNone : Verdict::kFixed);
  EXPECT_EQ(T().selected, kept);
  EXPECT_EQ(ReasonTexts(T().reasons), kept ? std::vector<std::string>{"extra bytes kept (3 bytes)"}
                                           : std::vector<std::string>{});
  Check();
  EXPECT_EQ(T().selected, kept);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FixSizeTest,
    ::testing::Values(SizeCase{"sizeMatches", 3, std::nullopt, 0, true, "", 0, false},
                      SizeCase{"extraBytesCut", 3, std::nullopt, 3, true,
                               "    Successfully truncated T.KVF to 660 bytes.\r\n", 0, true},
                      SizeCase{"extraBytesKept", 3, std::nullopt, 3, false, "", 3, true},
                      SizeCase{"countTooLargeRewrittenThenRemainderCut", 3, 7, 5, true,
                               std::string(kHeaderWritten) +
                                   "    Successfully truncated T.KVF to 660 bytes.\r\n",
                               0, true},
                      SizeCase{"countTooSmallRewritten", 3, 1, 0, true, kHeaderWritten, 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(FixPassTest, HeadersThatDoNotFitTheFileAreRefusedUntouched) {
  const std::string refusal =
      "    The header of 'T.KVF' does not fit the file size; the table cannot be repaired.\r\n";
  struct Case {
    const char* what;
    std::function<void(TableHeader&)> damage;
  } cases[] = {
      {"recordLength0", [](TableHeader& h) { h.SetRecordLength(0); }},
      {"recordLength4", [](TableHeader& h) { h.SetRecordLength(4); }},
      {"fileShorterThanFirstRecord", [](TableHeader& h) { h.SetFirstRecordOffset(5000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = Pending().Build();
    TableHeader header;
    std::copy(bytes.begin(), bytes.begin() + kTableHeaderSize, header.data());
    c.damage(header);
    std::copy(header.data(), header.data() + kTableHeaderSize, bytes.begin());
    ASSERT_TRUE(testing::WriteBytes(PathOf("T.KVF"), bytes));
    Check();
    state_.FixFiles[Entry("T.KVF")].selected = true;
    Fix();
    EXPECT_EQ(FixLog(), Begin("T.KVF") + refusal);
    EXPECT_EQ(Bytes(), bytes);
    EXPECT_TRUE(T().selected);
    EXPECT_EQ(T().verdict, Verdict::kNone);
  }
}

TEST_F(FixPassTest, ACountBeyond32BitsIsRefused) {
  TableBuilder t(5);
  t.AddField(4, 1);
  t.AddRecord(0x80);
  Prepare(t);
  // Sparse: 2^32 + 1 records of 5 bytes.
  const uint64_t size = 2000 + 5 * ((uint64_t{1} << 32) + 1);
  std::error_code error;
  std::filesystem::resize_file(PathOf("T.KVF"), size, error);
  ASSERT_FALSE(error) << error.message();
  Fix();
  EXPECT_EQ(FixLog(), Begin("T.KVF") +
                          "    The header of 'T.KVF' does not fit the file size; the table "
                          "cannot be repaired.\r\n");
  EXPECT_TRUE(T().selected);
}

TEST_F(FixPassTest, AFileThatIsNoTableIsNeverRewritten) {
  Prepare(Pending());
  std::vector<uint8_t> garbage(1000, 'x');
  ASSERT_TRUE(testing::WriteBytes(PathOf("T.KVF"), garbage));
  Fix();
  EXPECT_EQ(
      FixLog(),
      Begin("T.KVF") + "     Table 'T.KVF' does not\r\n     appear to be an Ovindrale table.\r\n");
  EXPECT_EQ(Bytes(), garbage);
  EXPECT_EQ(T().text(), "INVALID KVF T.KVF");
  EXPECT_FALSE(T().selected);
}

TEST_F(FixPassTest, AWrongStoredPasswordLeavesTheTableEncryptedAndSelected) {
  TableBuilder t = Pending();
  t.Encrypt("Kestrel-42", true);
  Write("T.KVF", t);
  front_end_.passwords["T.KVF"] = "Kestrel-42";
  Check();
  ASSERT_TRUE(T().selected);
  const std::vector<uint8_t> before = Bytes();
  std::fill(std::begin(state_.TableCryptList[Entry("T.KVF")].Password),
            std::end(state_.TableCryptList[Entry("T.KVF")].Password), 0);
  std::copy_n("kestrel-42", 10, state_.TableCryptList[Entry("T.KVF")].Password);
  Fix();
  EXPECT_EQ(FixLog(), Begin("T.KVF") + "     Invalid password for table 'T.KVF'\r\n");
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(state_.FixFiles[0].text(), "ENCRYPTED T.KVF");
  EXPECT_TRUE(state_.FixFiles[0].selected);
}

TEST_F(FixPassTest, TheKeptPasswordOpensAnEncryptedTable) {
  TableBuilder t = Pending();
  t.Encrypt("Kestrel-42", true);
  t.records()[1][0] = 0x80 | kRecordEncrypted;
  Write("T.KVF", t);
  front_end_.passwords["T.KVF"] = "Kestrel-42";
  Check();
  Fix();
  EXPECT_EQ(FixLog(), Begin("T.KVF") + kReset2 + Finished("T.KVF"));
  Check();
  EXPECT_EQ(T().text(), "VALID     T.KVF");
}

TEST_F(FixPassTest, ASelectedEntryWithAVerdictNamesNoFile) {
  Write("T.KVF", Pending());
  Write("GOOD.KVF", [] {
    TableBuilder t(20);
    t.AddField(4, 5);
    t.AddRecord();
    return t;
  }());
  Check();
  state_.FixFiles[Entry("GOOD.KVF")].selected = true;
  state_.FixFiles[Entry("T.KVF")].selected = false;
  Fix();
  EXPECT_EQ(FixLog(), Begin("VALID     GOOD.KVF") + "    The file '" + tables_ + kPathSeparator +
                          "VALID     GOOD.KVF' could not be opened.\r\n    Make sure the table "
                          "is not opened in another application and that you have proper\r\n    "
                          "rights to modify it.\r\n");
  EXPECT_EQ(front_end_.questions[0],
            "Backup File: Corvex may make changes to 'VALID     GOOD.KVF'. Would you like to "
            "save a backup copy?");
  EXPECT_TRUE(state_.FixFiles[Entry("GOOD.KVF")].selected);
}

TEST_F(FixPassTest, NothingSelectedWritesNothingButStillSaysFixed) {
  Write("T.KVF", Pending());
  Check();
  state_.FixFiles[0].selected = false;
  const std::vector<uint8_t> before = Bytes();
  Fix();
  EXPECT_EQ(FixLog(), "");
  EXPECT_EQ(Bytes(), before);
  ASSERT_EQ(front_end_.messages.size(), 1u);
  EXPECT_EQ(front_end_.messages[0].kind, Prompt::kFixed);
}

TEST_F(FixPassTest, TheMemoFileIsRepairedAndOfferedForBackupAfterItsTable) {
  TableBuilder t = MemoTable();
  MemoBuilder m(0, 64);
  const uint32_t shared = m.Append(70, 'f');
  AddMemoRecord(t, shared, 70);
  AddMemoRecord(t, shared, 70);
  Write("T.KVF", t);
  ASSERT_TRUE(m.WriteTo(PathOf("t.kvb")));
  Check();
  ASSERT_TRUE(T().selected);
  Fix();
  EXPECT_EQ(front_end_.questions[0],
            "Backup File: Corvex may make changes to 'T.KVF'. Would you like to save a backup "
            "copy?");
  EXPECT_EQ(front_end_.questions[1],
            "Backup File: Corvex may make changes to 'T.KVB'. Would you like to save a backup "
            "copy?");
  EXPECT_EQ(FixLog(), Begin("T.KVF") + "    Memo file fix on: " + tables_ + kPathSeparator +
                          "T.KVB\r\n    Copied record 2's memo to avoid overlap.\r\n" +
                          Finished("T.KVF"));
  Check();
  EXPECT_EQ(T().text(), "VALID     T.KVF");
}

TEST_F(FixPassTest, BackupsAreCopiedOrTheirFailureDecidesTheTable) {
  struct Case {
    const char* what;
    std::string target;          // the save dialog's answer; empty: cancelled
    bool cancel_answer;          // to "Backup canceled" and to the copy failure
    std::optional<Fault> fault;  // on the copy of T.KVF
    bool fixed;
    std::vector<std::string> titles;  // of every message after the offer
  } cases[] = {
      {"copied", "T.KVF.bak", false, std::nullopt, true, {}},
      {"cancelledThenCancelFixes", "", true, std::nullopt, false, {"Backup File"}},
      {"cancelledThenFixAnyway", "", false, std::nullopt, true, {"Backup File"}},
      {"diskFullThenCancel",
       "T.KVF.bak",
       true,
       Fault{FaultOp::kCopy, "T.KVF", 1},
       false,
       {"Copy Error:", "Error 28"}},
      {"accessDeniedThenGoOn",
       "T.KVF.bak",
       false,
       Fault{FaultOp::kCopy, "T.KVF", 1, false, 13},
       true,
       {"Copy Error:", "Error 13"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepare(Pending());
    const std::vector<uint8_t> before = Bytes();
    front_end_ = {};
    front_end_.answers[Prompt::kBackupOffer] = true;
    front_end_.answers[Prompt::kSaveCancelled] = c.cancel_answer;
    front_end_.answers[Prompt::kCopyFailed] = c.cancel_answer;
    front_end_.save_target = c.target.empty() ? "" : dir_ / c.target;
    FaultFileSystem fs(RealFileSystem());
    if (c.fault) fs.Add(*c.fault);
    Fix(fs);
    EXPECT_EQ(front_end_.save_dialogs, std::vector<std::string>{tables_ + "|T.KVF.bak"});
    std::vector<std::string> titles;
    for (size_t i = 1; i + 1 < front_end_.messages.size(); ++i) {
      titles.push_back(front_end_.messages[i].title);
    }
    EXPECT_EQ(titles, c.titles);
    if (c.fault) {
      EXPECT_EQ(front_end_.messages[1].text, "copy " + PathOf("T.KVF") + " " + dir_ / "T.KVF.bak");
      EXPECT_EQ(front_end_.messages[1].icon, Icon::kNone);
      EXPECT_EQ(front_end_.messages[2].text, "Error backing up file '" + dir_ / "T.KVF.bak" +
                                                 "'.  Do you wish to cancel fixes for this file?");
    }
    if (!c.target.empty() && !c.fault) {
      EXPECT_EQ(ReadBytes(dir_ / c.target), before);
    }
    EXPECT_EQ(T().verdict, c.fixed ? Verdict::kFixed : Verdict::kNone);
    // A table whose fixes were cancelled has no log lines at all.
    if (!c.fixed) {
      EXPECT_EQ(FixLog(), "");
    }
    std::filesystem::remove(dir_ / "T.KVF.bak");
  }
}

TEST_F(FixPassTest, ACancelledMemoBackupSkipsTheWholeTable) {
  TableBuilder t = MemoTable();
  MemoBuilder m(0, 64);
  const uint32_t shared = m.Append(70, 'f');
  AddMemoRecord(t, shared, 70);
  AddMemoRecord(t, shared, 70, 0x80);
  Write("T.KVF", t);
  ASSERT_TRUE(m.WriteTo(PathOf("T.KVB")));
  Check();
  const std::vector<uint8_t> table_before = Bytes();
  const std::vector<uint8_t> memo_before = ReadBytes(PathOf("T.KVB"));
  front_end_.answers[Prompt::kBackupOffer] = true;
  front_end_.answers[Prompt::kCopyFailed] = true;  // cancel the fixes
  front_end_.save_target = "backup.bak";
  FaultFileSystem fs(RealFileSystem());
  fs.Add({FaultOp::kCopy, "T.KVB", 1});
  Fix(fs);
  // The table's own copy was made before the memo's failed.
  EXPECT_EQ(ReadBytes(tables_ + "/backup.bak"), table_before);
  EXPECT_EQ(FixLog(), "");
  EXPECT_EQ(Bytes(), table_before);
  EXPECT_EQ(ReadBytes(PathOf("T.KVB")), memo_before);
  EXPECT_TRUE(T().selected);
}

// A question left by the end of its input never leads to a change; one the
// user interrupted ends the run there, before the next table.
TEST_F(FixPassTest, AQuestionLeftWithoutAnAnswerChangesNothing) {
  constexpr auto kEnded = AnswerState::kInputEnded;
  constexpr auto kStopped = AnswerState::kInterrupted;
  struct Case {
    const char* what;
    std::optional<Prompt> question;  // the question left; none: the save dialog
    AnswerState left;
    bool answer;  // what the question returned all the same
    std::string log;
    bool t_changed;
    std::string reason;
  } cases[] = {
      {"backupOfferEnded", Prompt::kBackupOffer, kEnded, false, "", false, "cancelled"},
      {"backupOfferInterrupted", Prompt::kBackupOffer, kStopped, false,
       "\r\n*** Interrupted ***\r\n", false, "not fixed: interrupted"},
      {"saveDialogInterrupted", std::nullopt, kStopped, true, "\r\n*** Interrupted ***\r\n", false,
       "not fixed: interrupted"},
      {"saveCancelledEnded", Prompt::kSaveCancelled, kEnded, false, "", false, "cancelled"},
      {"extraBytesInterrupted", Prompt::kExtraBytes, kStopped, true,
       Begin("T.KVF") + "\r\n*** Interrupted ***\r\n", false, "not fixed: interrupted"},
      {"extraBytesEnded", Prompt::kExtraBytes, kEnded, false,
       Begin("T.KVF") + kReset2 + Finished("T.KVF") + Begin("U.KVF") +
           "    Successfully reset transaction bits in U.KVF, record: 2\r\n" + Finished("U.KVF"),
       true, "extra bytes kept (3 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableBuilder t = Pending();
    t.trailing = {1, 2, 3};
    Write("T.KVF", t);
    Write("U.KVF", Pending());
    Check();
    const std::vector<uint8_t> t_before = Bytes();
    const std::vector<uint8_t> u_before = ReadBytes(PathOf("U.KVF"));
    front_end_ = {};
    // The save dialog and the question after it come only once the offer is
    // taken. U.KVF has no extra bytes: that question is T.KVF's alone.
    front_end_.answers[Prompt::kBackupOffer] =
        c.question != Prompt::kBackupOffer && c.question != Prompt::kExtraBytes;
    front_end_.answers[Prompt::kExtraBytes] = true;
    if (c.question) {
      front_end_.answers[*c.question] = c.answer;
      front_end_.left_unanswered[*c.question] = c.left;
    } else {
      front_end_.save_left = c.left;
    }
    Fix();
    const bool stopped = c.left == kStopped;
    EXPECT_EQ(state_.Interrupted, stopped);
    if (c.question == Prompt::kExtraBytes) {
      EXPECT_EQ(FixLog(), c.log);
    } else {
      // Nothing is logged for a table whose fixes were cancelled.
      EXPECT_EQ(FixLog().find("T.KVF"), std::string::npos) << FixLog();
      EXPECT_EQ(FixLog().rfind("\r\n*** Interrupted ***\r\n", 0) == 0, stopped) << FixLog();
    }
    EXPECT_EQ(Bytes() != t_before, c.t_changed);
    if (c.t_changed) {
      EXPECT_EQ(Bytes().size(), t_before.size());
    }
    EXPECT_TRUE(T().selected);
    EXPECT_EQ(T().verdict, Verdict::kNone);
    ASSERT_FALSE(T().reasons.empty());
    EXPECT_EQ(T().reasons.back().text, c.reason);
    // The run ends at an interrupted question: the next table is not begun.
    if (stopped) {
      EXPECT_EQ(ReadBytes(PathOf("U.KVF")), u_before);
      EXPECT_TRUE(state_.FixFiles[Entry("U.KVF")].selected);
      EXPECT_TRUE(front_end_.notices.empty());
    }
  }
}

// A table whose memo records share blocks, with a transaction bit left:
// both files need writing.
void WriteTableAndMemo(const std::string& table, const std::string& memo) {
  TableBuilder t = MemoTable();
  MemoBuilder m(0, 64);
  const uint32_t shared = m.Append(70, 'f');
  AddMemoRecord(t, shared, 70);
  AddMemoRecord(t, shared, 70, 0x80);
  ASSERT_TRUE(t.WriteTo(table));
  ASSERT_TRUE(m.WriteTo(memo));
}

// Links as a POSIX system makes them; the Windows build's tests run under
// Wine, which makes neither kind.
#ifndef _WIN32

TEST_F(FixPassTest, ALinkedTableOrMemoFileIsNeitherWrittenNorBackedUp) {
  const std::string outside = dir_ / "outside";
  struct Case {
    const char* what;
    const char* linked;
    bool symbolic;
    const char* cause;  // the log's cause line and the reason's words
    const char* code;
  } cases[] = {
      {"tableSymlink", "T.KVF", true, "the table is a symbolic link", "symbolic-link"},
      {"memoSymlink", "T.KVB", true, "the memo file is a symbolic link", "symbolic-link"},
      {"tableHardLink", "T.KVF", false, "the table has another hard link", "hard-link"},
      {"memoHardLink", "T.KVB", false, "the memo file has another hard link", "hard-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tables_);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directory(tables_);
    std::filesystem::create_directory(outside);
    WriteTableAndMemo(PathOf("T.KVF"), PathOf("T.KVB"));
    const std::string target = outside + "/" + c.linked;
    std::filesystem::rename(PathOf(c.linked), target);
    if (c.symbolic) {
      std::filesystem::create_symlink(target, PathOf(c.linked));
    } else {
      std::filesystem::create_hard_link(target, PathOf(c.linked));
    }
    // The check reads through the link.
    Check();
    ASSERT_TRUE(T().selected);
    const std::vector<uint8_t> table_before = Bytes();
    const std::vector<uint8_t> memo_before = ReadBytes(PathOf("T.KVB"));
    front_end_ = {};
    front_end_.answers[Prompt::kBackupOffer] = true;
    front_end_.save_target = "backup.bak";
    Fix();
    EXPECT_TRUE(front_end_.questions.empty());
    EXPECT_TRUE(front_end_.save_dialogs.empty());
    // Said as a failed open is, with its cause.
    const std::string lines = "    The file '" + PathOf(c.linked) +
                              "' could not be opened.\r\n    Make sure the table is not opened "
                              "in another application and that you have proper\r\n    rights "
                              "to modify it.\r\n    Cause: " +
                              c.cause + ".\r\n";
    EXPECT_EQ(FixLog(), "\r\n*** Begin fixes for T.KVF ***\r\n" + lines);
    ASSERT_EQ(T().actions.kept.size(), 1u);
    EXPECT_STREQ(Describe(T().actions.kept[0].problem).code, c.code);
    EXPECT_EQ(T().actions.kept[0].text, lines);
    EXPECT_EQ(Bytes(), table_before);
    EXPECT_EQ(ReadBytes(PathOf("T.KVB")), memo_before);
    EXPECT_TRUE(T().selected);
    EXPECT_EQ(T().verdict, Verdict::kNone);
    EXPECT_EQ(T().reasons.back().text.rfind("not fixed: " + std::string(c.cause), 0), 0u)
        << T().reasons.back().text;
  }
}

TEST_F(FixPassTest, ADirectoryReachedThroughALinkIsFixed) {
  WriteTableAndMemo(PathOf("T.KVF"), PathOf("T.KVB"));
  const std::string via = dir_ / "via";
  std::filesystem::create_directory_symlink(tables_, via);
  state_.SelectDir = via;
  Check();
  ASSERT_TRUE(T().selected);
  Fix();
  EXPECT_EQ(T().verdict, Verdict::kFixed);
}
#endif  // _WIN32

// After a failed journal write every change is refused: the tables left
// say so, not that they could not be opened or were locked.
TEST_F(FixPassTest, TablesRefusedAfterAFailedUndoFileWriteSaySo) {
  Write("A.KVF", Pending());
  Write("B.KVF", Pending());
  Check();
  FaultFileSystem faults(RealFileSystem());
  // The first write is the journal's header; the second the first record.
  faults.Add({FaultOp::kWrite, "fix.undo", 2});
  JournalFileSystem journal(faults, dir_ / "fix.undo");
  std::string error;
  ASSERT_TRUE(journal.Start(&error)) << error;
  Fix(journal);
  EXPECT_FALSE(journal.Finish(&error));
  for (const char* name : {"A.KVF", "B.KVF"}) {
    SCOPED_TRACE(name);
    const ListEntry& entry = state_.FixFiles[Entry(name)];
    EXPECT_TRUE(entry.selected);
    ASSERT_FALSE(entry.reasons.empty());
    EXPECT_EQ(entry.reasons.back().text,
              "not fixed: the undo file could not be written: No space left on device");
  }
  // The log keeps its lines about an open that failed, and says what
  // failed instead of leaving the user to look for access rights.
  EXPECT_NE(FixLog().find("rights to modify it.\r\n    Cause: the undo file could not be written: "
                          "No space left on device.\r\n"),
            std::string::npos)
      << FixLog();
}

// A memo file whose disk is full: through an undo file the write fails
// only when the held writes are made, but the table's reason names the file
// that failed, not the undo file, and the next table is fixed as it is
// without one. The undo file is whole, and closed with its end record.
TEST_F(FixPassTest, AFailedWriteThroughTheUndoFileNamesTheFileThatFailed) {
  WriteTableAndMemo(PathOf("A.KVF"), PathOf("A.KVB"));
  Write("B.KVF", Pending());
  const std::vector<uint8_t> originals[] = {ReadBytes(PathOf("A.KVF")), ReadBytes(PathOf("A.KVB")),
                                            ReadBytes(PathOf("B.KVF"))};
  for (const bool journalled : {false, true}) {
    SCOPED_TRACE(journalled ? "with an undo file" : "without");
    ASSERT_TRUE(testing::WriteBytes(PathOf("A.KVF"), originals[0]));
    ASSERT_TRUE(testing::WriteBytes(PathOf("A.KVB"), originals[1]));
    ASSERT_TRUE(testing::WriteBytes(PathOf("B.KVF"), originals[2]));
    std::filesystem::remove(dir_ / "fix.undo");
    Check();
    front_end_.answers[Prompt::kBackupOffer] = false;
    FaultFileSystem faults(RealFileSystem());
    faults.Add({FaultOp::kWrite, "A.KVB", 1});
    std::optional<JournalFileSystem> journal;
    if (journalled) {
      journal.emplace(faults, dir_ / "fix.undo");
      std::string error;
      ASSERT_TRUE(journal->Start(&error)) << error;
    }
    Fix(journalled ? static_cast<FileSystem&>(*journal) : faults);
    const ListEntry& a = state_.FixFiles[Entry("A.KVF")];
    const ListEntry& b = state_.FixFiles[Entry("B.KVF")];
    EXPECT_TRUE(a.selected);
    ASSERT_FALSE(a.reasons.empty());
    EXPECT_EQ(a.reasons.back().text, journalled
                                         ? "not fixed: A.KVB could not be written: No space left "
                                           "on device"
                                         : "not fixed: the memo file could not be repaired");
    EXPECT_EQ(b.verdict, Verdict::kFixed);
    if (journalled) {
      std::string error;
      EXPECT_TRUE(journal->Finish(&error)) << error;
      journal.reset();
      std::string message;
      EXPECT_EQ(UndoJournal(RealFileSystem(), dir_ / "fix.undo", &message), UndoStatus::kRestored)
          << message;
      EXPECT_EQ(ReadBytes(PathOf("A.KVF")), originals[0]);
      EXPECT_EQ(ReadBytes(PathOf("A.KVB")), originals[1]);
      EXPECT_EQ(ReadBytes(PathOf("B.KVF")), originals[2]);
    }
  }
}

#ifndef _WIN32
// A dry run whose own storage fails (TMPDIR missing, here with no memory
// for pages at all) says so: the table left says why, and the log gives
// the cause after the step's line instead of leaving the table blamed.
TEST_F(FixPassTest, ADryRunThatCannotHoldItsChangesSaysSo) {
  Prepare(Pending());
  const std::vector<uint8_t> before = Bytes();
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string kept = tmpdir != nullptr ? tmpdir : "";
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  const std::string why = "dry run could not hold its changes: No such file or directory";
  {
    OverlayFileSystem overlay(RealFileSystem(), 0);
    Fix(overlay);
    EXPECT_EQ(overlay.WriteRefusal(), why);
  }
  if (tmpdir != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(T().selected);
  EXPECT_EQ(T().reasons.back().text, "not fixed: " + why);
  EXPECT_NE(FixLog().find("    Cause: " + why + ".\r\n"), std::string::npos) << FixLog();
  EXPECT_EQ(Bytes(), before);
}
#endif

#if defined(__linux__)
// Whether `dir`'s file system grants leases (local disks and tmpfs do; some
// network and overlay file systems do not).
bool LeasesIn(const std::string& dir) {
  const std::string probe = dir + "/lease.probe";
  if (!testing::WriteBytes(probe, {1})) return false;
  const int fd = ::open(probe.c_str(), O_RDWR);
  const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  if (granted) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  if (fd >= 0) ::close(fd);
  std::filesystem::remove(probe);
  return granted;
}

// A table or memo file another program holds open, without any lock,
// before the fix is left alone: no backup offered, nothing written, the
// lines of a failed open with their cause in the log.
TEST_F(FixPassTest, ATableInUseBeforeTheFixIsNotChanged) {
  if (!LeasesIn(tables_)) GTEST_SKIP() << "no leases on this file system";
  const struct {
    const char* open;
    const char* cause;
  } cases[] = {{"T.KVF", "the table is in use by another program"},
               {"T.KVB", "the memo file is in use by another program"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    WriteTableAndMemo(PathOf("T.KVF"), PathOf("T.KVB"));
    Check();
    ASSERT_TRUE(T().selected);
    const std::vector<uint8_t> table_before = Bytes();
    const std::vector<uint8_t> memo_before = ReadBytes(PathOf("T.KVB"));
    front_end_ = {};
    front_end_.answers[Prompt::kBackupOffer] = true;
    front_end_.save_target = "backup.bak";
    const int other = ::open(PathOf(c.open).c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    Fix();
    ::close(other);
    EXPECT_TRUE(front_end_.questions.empty());
    const std::string lines = "    The file '" + PathOf(c.open) +
                              "' could not be opened.\r\n    Make sure the table is not opened "
                              "in another application and that you have proper\r\n    rights "
                              "to modify it.\r\n    Cause: " +
                              c.cause + ".\r\n";
    EXPECT_EQ(FixLog(), Begin("T.KVF") + lines);
    ASSERT_EQ(T().actions.kept.size(), 1u);
    EXPECT_STREQ(Describe(T().actions.kept[0].problem).code, "in-use");
    EXPECT_EQ(Bytes(), table_before);
    EXPECT_EQ(ReadBytes(PathOf("T.KVB")), memo_before);
    EXPECT_TRUE(T().selected);
    EXPECT_EQ(T().reasons.back().text, "not fixed: in use by another program");
  }
}

// Answers No to every question; once the record repair has stepped, lets
// another thread open the table (as another program would) and waits until
// the kernel has told the fix, so the repair stops at its next batch.
class OpenDuringFix final : public SilentFrontEnd {
 public:
  explicit OpenDuringFix(std::string path) : path_(std::move(path)) {}
  ~OpenDuringFix() override {
    if (opener_.joinable()) opener_.join();
  }
  void StepProgress(uint64_t) override {
    if (opener_.joinable()) return;
    opener_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      const int fd = ::open(path_.c_str(), O_RDONLY);
      waited_ = std::chrono::steady_clock::now() - start;
      opened_ = fd >= 0;
      if (fd >= 0) ::close(fd);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!RealFileSystem().HoldBroken() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Join() { opener_.join(); }

  std::atomic<bool> opened_{false};
  std::chrono::steady_clock::duration waited_{};

 private:
  std::string path_;
  std::thread opener_;
};

// Another program that opens a table during its fix waits only until the
// fix stops that table, at the next point an interrupt would stop it; the
// table stays selected with its reason, and the next table is fixed.
TEST_F(FixPassTest, ATableOpenedDuringTheFixIsLetGoAndTheRunGoesOn) {
  if (!LeasesIn(tables_)) GTEST_SKIP() << "no leases on this file system";
  TableBuilder big(20);
  big.AddField(4, 5);
  ASSERT_TRUE(big.StreamTo(PathOf("A.KVF"), 200000,
                           [](uint32_t, uint8_t* record) { record[0] = kRecordTransaction; }));
  Write("B.KVF", Pending());
  Check();
  OpenDuringFix opener(PathOf("A.KVF"));
  RunFixPass(state_, RealFileSystem(), opener);
  opener.Join();
  EXPECT_TRUE(opener.opened_);
  EXPECT_LT(opener.waited_, std::chrono::seconds(10));
  const ListEntry& a = state_.FixFiles[Entry("A.KVF")];
  EXPECT_TRUE(a.selected);
  ASSERT_FALSE(a.reasons.empty());
  EXPECT_EQ(a.reasons.back().text, "not fixed: another program opened it during the fix");
  EXPECT_NE(FixLog().find("    The fix of 'A.KVF' was stopped: another program opened it.\r\n"),
            std::string::npos)
      << FixLog();
  EXPECT_EQ(state_.FixFiles[Entry("B.KVF")].verdict, Verdict::kFixed);
  EXPECT_FALSE(state_.Interrupted);
  EXPECT_FALSE(RealFileSystem().HoldBroken());
}
#endif

TEST(BackupOfferTest, SourcePathKeepsTheSeparatorTheUserTyped) {
  const std::string sep(1, kPathSeparator);
  EXPECT_EQ(BackupSourcePath("/data", "T.KVF"), "/data" + sep + "T.KVF");
  EXPECT_EQ(BackupSourcePath("/data" + sep, "T.KVF"), "/data" + sep + sep + "T.KVF");
  EXPECT_EQ(BackupSourcePath("", "T.KVF"), "T.KVF");
}

TEST_F(FixPassTest, EveryFailureLineEndsTheTableAsDescribed) {
  // Calls on T.KVF during the fix pass: opens 1 fix, 2 truncation, 3 record
  // repair; reads 1 header; seeks 1 size, 2 header rewrite, 3 size again;
  // writes 1 header. The table has a count that is too large and 3 extra
  // bytes.
  const std::string begin = Begin("T.KVF");
  struct Case {
    const char* what;
    Fault fault;
    std::string log;
    bool fixed;
  } cases[] = {
      {"open",
       {FaultOp::kOpen, "T.KVF", 1},
       "    The file '" + tables_ + kPathSeparator +
           "T.KVF' could not be opened.\r\n    Make sure the table is not opened in another "
           "application and that you have proper\r\n    rights to modify it.\r\n",
       false},
      {"headerRead",
       {FaultOp::kRead, "T.KVF", 1, true},
       "    Failure reading from file 'T.KVF'.\r\n",
       false},
      {"sizeSeek",
       {FaultOp::kSeek, "T.KVF", 1},
       "    Failure retrieving the file size for the file 'T.KVF'.\r\n",
       false},
      {"headerSeek",
       {FaultOp::kSeek, "T.KVF", 2, true},
       "    Failure seeking to the beginning of the file 'T.KVF'.\r\n",
       false},
      {"headerWrite",
       {FaultOp::kWrite, "T.KVF", 1, true},
       "    Failure writing to file 'T.KVF'.\r\n",
       false},
      {"truncationOpen",
       {FaultOp::kOpen, "T.KVF", 2},
       std::string(kHeaderWritten) + "    Failed to open T.KVF for truncation.\r\n",
       false},
      // The steps finish, but the bytes are still there.
      {"setLength",
       {FaultOp::kSetLength, "T.KVF", 1},
       std::string(kHeaderWritten) + "    ERROR: Could not truncate T.KVF.\r\n" + kReset2 +
           Finished("T.KVF"),
       false},
      {"sync",
       {FaultOp::kSync, "T.KVF", 1},
       std::string(kHeaderWritten) + "    Successfully truncated T.KVF to 680 bytes.\r\n" +
           kReset2 + "    Failure writing to file 'T.KVF'.\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableBuilder t = Pending();
    t.record_count = 9;
    t.trailing = {1, 2, 3};
    Prepare(t);
    front_end_.answers[Prompt::kExtraBytes] = true;
    FaultFileSystem fs(RealFileSystem());
    fs.Add(c.fault);
    Fix(fs);
    EXPECT_EQ(FixLog(), begin + c.log);
    EXPECT_EQ(T().verdict, c.fixed ? Verdict::kFixed : Verdict::kNone);
    EXPECT_EQ(T().selected, !c.fixed);
    if (c.fault.op == FaultOp::kSetLength) {
      EXPECT_EQ(ReasonTexts(T().reasons), std::vector<std::string>{"truncation failed"});
    }
  }
}

// 0xFFFFFFFF + 1 wraps the header's counter to 0, which a check selects
// again: the steps finish but the table is not called fixed.
TEST_F(FixPassTest, AnAutoincrementAtItsLimitLeavesTheTableSelected) {
  for (const uint32_t largest : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(largest);
    TableBuilder t(24);
    t.AddField(4, 17).AddField(kFieldAutoinc, 5);
    PutU32(t.AddRecord(), 5, 7);
    PutU32(t.AddRecord(), 5, largest);
    t.header().SetNextAutoinc(1);
    Prepare(t);
    Fix();
    EXPECT_EQ(FixLog(),
              Begin("T.KVF") +
                  "    Successfully fixed the autoinc value in the KVF table header.\r\n" +
                  Finished("T.KVF"));
    const bool at_limit = largest == 0xFFFFFFFFu;
    EXPECT_EQ(T().verdict, at_limit ? Verdict::kNone : Verdict::kFixed);
    EXPECT_EQ(T().selected, at_limit);
    EXPECT_EQ(ReasonTexts(T().reasons), at_limit
                                            ? std::vector<std::string>{"autoincrement at its limit"}
                                            : std::vector<std::string>{});
    Check();
    EXPECT_EQ(T().selected, at_limit);
  }
}

TEST_F(FixPassTest, AMemoFileThatFailsLeavesTheTableUnfixed) {
  TableBuilder t = MemoTable();
  MemoBuilder m(0, 64);
  const uint32_t shared = m.Append(70, 'f');
  AddMemoRecord(t, shared, 70);
  AddMemoRecord(t, shared, 70);
  Write("T.KVF", t);
  ASSERT_TRUE(m.WriteTo(PathOf("T.KVB")));
  Check();
  FaultFileSystem fs(RealFileSystem());
  // The first sync is the root's claim on the copy's blocks.
  fs.Add({FaultOp::kSync, "T.KVB", 2});
  Fix(fs);
  EXPECT_EQ(FixLog(), Begin("T.KVF") + "    Memo file fix on: " + tables_ + kPathSeparator +
                          "T.KVB\r\n    Copied record 2's memo to avoid overlap.\r\n    Failure "
                          "writing to file 'T.KVB'.\r\n");
  EXPECT_TRUE(T().selected);
  EXPECT_EQ(T().verdict, Verdict::kNone);
}

TEST_F(FixPassTest, ALogThatCannotBeReopenedEndsTheRunOnNo) {
  Prepare(Pending());
  std::filesystem::remove(state_.LogInfo.LogFileName);
  const std::vector<uint8_t> before = Bytes();
  front_end_.answers[Prompt::kLogFailure] = false;
  Fix();
  EXPECT_EQ(Bytes(), before);
  EXPECT_TRUE(state_.LogInfo.ReopenFailed);
  ASSERT_EQ(front_end_.messages.size(), 1u);
  EXPECT_EQ(front_end_.messages[0].kind, Prompt::kLogFailure);

  front_end_.answers[Prompt::kLogFailure] = true;
  Fix();
  EXPECT_EQ(T().verdict, Verdict::kFixed);
}

TEST_F(FixPassTest, WithoutACheckPassTheRunStopsWithInternalErrorMinus10) {
  Write("T.KVF", Pending());
  Check();
  state_.TableCryptList.clear();
  state_.FixFilesEnabled = true;
  Fix();
  EXPECT_EQ(FixLog(),
            "     Internal Corvex error, code: -10. Please report this error to Ovindrale "
            "Support.\r\n");
  ASSERT_EQ(front_end_.messages.size(), 1u);
  EXPECT_EQ(front_end_.messages[0].title, "Internal Error");
  EXPECT_EQ(front_end_.messages[0].icon, Icon::kStop);
  EXPECT_TRUE(state_.FixFilesEnabled);
}

}  // namespace
}  // namespace corvex
