/*
 * Tests the check pass on tables that are not encrypted, from the verdict and log lines each kind
 * of fault gives to how tables are listed, named and read. Builders such as Counted, Plain,
 * RowVersions and Flagged make tables in memory, the fixture writes them into its tables
 * directory, Run relists that directory and calls RunCheckPass, and Body reads back the log
 * without its two header lines. One RunState is shared by every Run within a test, so a second run
 * shows what the pass rebuilds or resets, such as the list, its selection and the crypt list. Each
 * verdict case is checked whole, again with the scan split into halves, and, when selected, fixed
 * and checked once more. Other tests swap in in-memory or failing file systems and an interrupting
 * front end.
 */
#include "passes/check_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "table/table_files.h"
#include "testing/counter_layouts.h"
#include "testing/fault_file.h"
#include "testing/foreign_hold.h"
#include "testing/memo_fixture.h"
#include "testing/memory_file_system.h"
#include "testing/pass_fixture.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::PutU32;
using testing::PutU64;
using testing::TableBuilder;
using testing::TempDir;

// A table with an autoincrement id at 5 and a rowversion at 9, counters
// consistent with `records` records.
TableBuilder Counted(int records) {
  // Every record is 24 bytes: byte 0 is the flag byte that Flagged sets, a 4-byte autoincrement at
  // 5 and an 8-byte rowversion at 9 end at 17, where the third field begins.
  TableBuilder t(24);
  t.AddField(4, 17).AddField(kFieldAutoinc, 5).AddField(kFieldRowVersion, 9);
  for (int i = 1; i <= records; ++i) {
    auto& r = t.AddRecord();
    PutU32(r, 5, static_cast<uint32_t>(i));
    // Record i holds autoincrement i and rowversion 100 + i, so with 3 records the largest values
    // are 3 and 103.
    PutU64(r, 9, 100u + static_cast<uint64_t>(i));
  }
  // The header's next autoincrement is one past the largest (4 for 3 records) and its rowversion
  // equals the largest (103), so both are at or above what the scan finds and the table passes.
  t.header().SetNextAutoinc(static_cast<uint32_t>(records + 1));
  t.header().SetRowVersion(100u + static_cast<uint64_t>(records));
  return t;
}

// A table with no counter fields: the scan only reads record prefixes.
TableBuilder Plain(int records) {
  // Records are 20 bytes with one field at 5 and no counter fields; the verdict cases show such a
  // table passes when no test changes its flag bytes.
  TableBuilder t(20);
  t.AddField(4, 5);
  for (int i = 0; i < records; ++i) t.AddRecord();
  return t;
}

// Two counted records, the second's rowversion and the header's as given.
TableBuilder RowVersions(uint64_t in_record, uint64_t in_header) {
  TableBuilder t = Counted(2);
  // records()[1] is the second record; its rowversion replaces 102, while the first keeps 101, so
  // in_record is the largest value unless it is below 101.
  PutU64(t.records()[1], 9, in_record);
  t.header().SetRowVersion(in_header);
  return t;
}

// `t` with the flag byte of record `index` (from 0) set to `flags`.
TableBuilder Flagged(TableBuilder t, size_t index, uint8_t flags) {
  // Index counts from 0 while the log counts records from 1, so index 2 is reported as record 3.
  t.records()[index][0] = flags;
  return t;
}

class CheckPassTest : public testing::PassFixture {
 protected:
  // The file list is rebuilt from the directory on every call, so tables written or removed
  // between runs are seen; by default the real disk and a default ScanTuning are used.
  void Run(FileSystem& fs = RealFileSystem(), const ScanTuning& tuning = {}) {
    state_.FileList = ListTableFiles(tables_);
    RunCheckPass(state_, fs, front_end_, tuning);
  }

  // The log without its two header lines.
  std::string Body() {
    std::string text = testing::ReadText(state_.LogInfo.LogFileName);
    // The first two CRLF-ended lines are the log's header; if either is missing, the whole text is
    // returned unchanged.
    size_t first = text.find("\r\n");
    size_t second = first == std::string::npos ? first : text.find("\r\n", first + 2);
    return second == std::string::npos ? text : text.substr(second + 2);
  }

  // The Begin line as the log writes it: tables_ joined to the entry's upper-cased name with the
  // platform separator.
  std::string Begin(const std::string& name) {
    return "\r\n*** Begin KVF Check on: " + tables_ + kPathSeparator + name + " ***\r\n";
  }
};

// table is a factory so each run gets a freshly built table; fix and again are only compared when
// selected is true.
struct VerdictCase {
  const char* what;
  std::function<TableBuilder()> table;
  bool archive_option;
  const char* entry;  // expected entry text
  bool selected;
  std::string lines;  // expected log lines after the Begin line
  // For a selected table: the fix's log lines between its Begin and
  // Finished lines, and the entry text a check after the fix gives.
  std::string fix = {};
  const char* again = "";

  friend void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.what; }
};

class CheckVerdictTest : public CheckPassTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(CheckVerdictTest, GivesVerdictAndLogLines) {
  const VerdictCase& c = GetParam();
  Write("t.kvf", c.table());
  // The archive option decides whether archive bits are reported: flag 0x04 without it passes,
  // 0x05 with it is selected.
  state_.ClearOptionBits = c.archive_option;
  Run();
  ASSERT_EQ(state_.FixFiles.size(), 1u);
  EXPECT_EQ(state_.FixFiles[0].text(), c.entry);
  EXPECT_EQ(state_.FixFiles[0].selected, c.selected);
  // The list's fix control is enabled exactly when this single entry is selected.
  EXPECT_EQ(state_.FixFilesEnabled, c.selected);
  EXPECT_EQ(Body(), Begin("T.KVF") + c.lines);
  EXPECT_TRUE(state_.ViewLogfileVisible);
  // Both scan buffers must be empty after the pass, so nothing read from the table stays held in
  // RunState.
  EXPECT_TRUE(state_.RecordBuffer.empty());
  EXPECT_TRUE(state_.FieldHeaderBuffer.empty());
  // However small, a table scanned in two halves at once is judged alike.
  Run(RealFileSystem(), ScanTuning{0, 2, 1});
  // The split run must give the same entry, selection and log as the whole run, so splitting the
  // scan never changes a verdict, even for tables of a few records.
  EXPECT_EQ(state_.FixFiles[0].text(), c.entry);
  EXPECT_EQ(state_.FixFiles[0].selected, c.selected);
  EXPECT_EQ(Body(), Begin("T.KVF") + c.lines) << "in halves";
  // Unselected tables are offered no fix, so the case ends here.
  if (!c.selected) return;
  // Fixed (every question answered no), then checked again.
  check_log_size_ = testing::ReadText(state_.LogInfo.LogFileName).size();
  Fix();
  EXPECT_EQ(FixLog(),
            "\r\n*** Begin fixes for T.KVF ***\r\n" + c.fix + "*** Finished fixes for T.KVF.\r\n");
  // After the fix the table is checked again: again is VALID when the fix repaired it, or the bare
  // name when the fault remains, as with trailing bytes, whose fix writes nothing.
  Run();
  EXPECT_EQ(state_.FixFiles[0].text(), c.again);
}

const char kTransaction[] = "    Detected transaction bits in records that can be cleared.\r\n";
const char kArchive[] =
    "    Detected archive bits in records that could be cleared.\r\n"
    "    This is not corruption, but they can be cleared to avoid\r\n"
    "    errors if the table is opened by an older server.\r\n";
const char kHeaderWritten[] = "    Successfully wrote the new KVF table header.\r\n";
// Record numbers in this line count from 1.
std::string Reset(int n) {
  return "    Successfully reset transaction bits in T.KVF, record: " + std::to_string(n) + "\r\n";
}
const char kAutoinc[] =
    "    Autoincrement value in header is less than the largest autoincrement\r\n"
    "    value found in the table.\r\n";
const char kRowversion[] =
    "    Rowversion value in header is less than the largest rowversion\r\n"
    "    value found in the table.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CheckVerdictTest,
    ::testing::Values(
        VerdictCase{"valid with counters", [] { return Counted(5); }, false, "VALID     T.KVF",
                    false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"valid without counters", [] { return Plain(5); }, false, "VALID     T.KVF",
                    false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"no records", [] { return Plain(0); }, false, "VALID     T.KVF", false,
                    "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"records of no bytes",
                    [] {
                      // With a record length of 0, five records add no bytes, so the record count
                      // must not lead the scan into reading or faulting.
                      TableBuilder t = Plain(0);
                      t.header().SetRecordLength(0);
                      t.record_count = 5;
                      t.trailing.assign(100, 0);  // to the size the header gives
                      return t;
                    },
                    false, "VALID     T.KVF", false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"not a table",
                    [] {
                      TableBuilder t = Plain(2);
                      // Changing only the first header byte is enough for the file not to be taken
                      // as a table; it gets INVALID KVF and is never selected.
                      t.header().data()[0] = 'o';
                      return t;
                    },
                    false, "INVALID KVF T.KVF", false,
                    "     Table 'T.KVF' does not\r\n     appear to be an Ovindrale table.\r\n"},
        VerdictCase{"shorter than a header",
                    [] {
                      TableBuilder t = Plain(0);
                      // Judged the same as a file that is not a table: same entry text and same
                      // log line.
                      t.header().data()[0] = 0;
                      return t;
                    },
                    false, "INVALID KVF T.KVF", false,
                    "     Table 'T.KVF' does not\r\n     appear to be an Ovindrale table.\r\n"},
        VerdictCase{"trailing bytes",
                    [] {
                      // Counted(3) has 1000 bytes before its records plus 3 x 24, so the header
                      // says 1072; three trailing bytes make the file 1075.
                      TableBuilder t = Counted(3);
                      t.trailing = {1, 2, 3};
                      return t;
                    },
                    false, "T.KVF", true,
                    "    Filesize in header does not match actual file size.\r\n"
                    "    Header.filesize: 1072 Actual filesize: 1075.\r\n",
                    "", "T.KVF"},
        VerdictCase{"count overflowing 32 bits, transaction bits not reached",
                    [] {
                      // In 64 bits the count gives 0x80000003 x 24 = 51539607624, so the header
                      // size is 51539608624, the value the log shows against 1072.
                      TableBuilder t = Counted(3);
                      // Record 1's flag is set to 0x80, yet only the size lines are logged; the
                      // fix still rewrites the header and then resets record 1.
                      t.records()[0][0] = 0x80;
                      // 1000 + 0x80000003 x 24 wraps to 1072, the real size, in 32 bits.
                      t.record_count = 0x80000003;
                      return t;
                    },
                    false, "T.KVF", true,
                    "    Filesize in header does not match actual file size.\r\n"
                    "    Header.filesize: 51539608624 Actual filesize: 1072.\r\n",
                    std::string(kHeaderWritten) + Reset(1), "VALID     T.KVF"},
        VerdictCase{"transaction bit 0x10", [] { return Flagged(Counted(4), 2, 0x10); }, false,
                    "T.KVF", true, kTransaction, Reset(3), "VALID     T.KVF"},
        VerdictCase{"transaction and archive bits give only the transaction line",
                    [] { return Flagged(Plain(4), 1, 0x84); }, true, "T.KVF", true, kTransaction,
                    Reset(2), "VALID     T.KVF"},
        VerdictCase{"archive bit without the option", [] { return Flagged(Plain(4), 1, 0x04); },
                    false, "VALID     T.KVF", false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"archive bit with the option", [] { return Flagged(Plain(4), 1, 0x05); }, true,
                    "T.KVF", true, kArchive, Reset(2), "VALID     T.KVF"},
        VerdictCase{"deleted records are scanned too", [] { return Flagged(Counted(4), 3, 0x91); },
                    false, "T.KVF", true, kTransaction, Reset(4), "VALID     T.KVF"},
        VerdictCase{
            "counters below the largest values",
            [] {
              // Counted(6) holds largest values 6 and 106; header counters 5 and 105 are each one
              // below, so both lines appear and one fix message names both.
              TableBuilder t = Counted(6);
              t.header().SetNextAutoinc(5);
              t.header().SetRowVersion(105);
              return t;
            },
            false, "T.KVF", true, std::string(kAutoinc) + kRowversion,
            "    Successfully fixed the rowversion and autoinc values in the KVF table header.\r\n",
            "VALID     T.KVF"},
        VerdictCase{"autoincrement equal to the largest value passes",
                    [] {
                      // 6 equals the largest autoincrement and passes, so only a header value
                      // strictly below the largest is a fault, although Counted itself stores one
                      // more.
                      TableBuilder t = Counted(6);
                      t.header().SetNextAutoinc(6);
                      return t;
                    },
                    false, "VALID     T.KVF", false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"rowversion compares all 64 bits",
                    [] { return RowVersions(0x00000001FFFFFFFFull, 0x0000000200000000ull); }, false,
                    "VALID     T.KVF", false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"rowversion high word lower fails",
                    [] { return RowVersions(0x0000000200000000ull, 0x00000001FFFFFFFFull); }, false,
                    "T.KVF", true, kRowversion,
                    "    Successfully fixed the rowversion value in the KVF table header.\r\n",
                    "VALID     T.KVF"},
        VerdictCase{"the last autoincrement field wins",
                    [] {
                      // The autoincrement at 5 holds 1 to 3, but a second autoincrement field of
                      // zeros at 17 (17 + 4 = 21 fits the 24 bytes) is the one read: its largest,
                      // 0, is not above the header's 0, so the table passes.
                      TableBuilder t = Counted(3);
                      t.AddField(kFieldAutoinc, 17);  // holds zeros
                      t.header().SetNextAutoinc(0);
                      return t;
                    },
                    false, "VALID     T.KVF", false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"counter fields outside the record are ignored",
                    [] {
                      // The last field of each counter kind ends at byte 25, past the 24-byte
                      // record, and with header counters of 0 the table still passes: neither
                      // counter is checked, and the in-record fields at 5 and 9 are not used
                      // instead.
                      TableBuilder t = Counted(3);
                      t.AddField(kFieldAutoinc, 21);     // 21 + 4 > 24
                      t.AddField(kFieldRowVersion, 17);  // 17 + 8 > 24
                      t.header().SetNextAutoinc(0);
                      t.header().SetRowVersion(0);
                      return t;
                    },
                    false, "VALID     T.KVF", false, "    T.KVF passed KVF check.\r\n"},
        VerdictCase{"no field headers",
                    [] {
                      // With no AddField the table has no field headers, which the pass logs as a
                      // memory failure and leaves unselected.
                      TableBuilder t(20);
                      t.AddRecord();
                      return t;
                    },
                    false, "T.KVF", false, "    Unable to allocate memory.\r\n"},
        VerdictCase{"field headers past the end of the file",
                    [] {
                      TableBuilder t = Plain(0);
                      // The header claims 3 field headers where only 1 was written, so reading
                      // them runs past the end of the file.
                      t.field_count = 3;
                      return t;
                    },
                    false, "T.KVF", false, "    Error reading field headers.\r\n"},
        VerdictCase{"a record marked encrypted in a plain table is never valid",
                    [] { return Flagged(Counted(3), 1, kRecordEncrypted); }, false, "T.KVF", false,
                    "    Record 2 is encrypted, but the table is not encrypted. Skipping "
                    "record.\r\n"},
        VerdictCase{"a torn record is a size fault, not a read failure",
                    [] {
                      // A fourth record is counted but not written: 1000 + 4 x 24 = 1096 against
                      // the 1072 on disk, reported as a size fault and repaired by rewriting the
                      // header.
                      TableBuilder t = Counted(3);
                      t.record_count = 4;
                      return t;
                    },
                    false, "T.KVF", true,
                    "    Filesize in header does not match actual file size.\r\n"
                    "    Header.filesize: 1096 Actual filesize: 1072.\r\n",
                    kHeaderWritten, "VALID     T.KVF"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) {
      std::string name;
      // gtest names allow only letters, digits and underscores, so every other character of the
      // description becomes an underscore.
      for (char c : std::string(info.param.what)) name += std::isalnum(c) ? c : '_';
      return name;
    });

// Each layout twice: header counters equal to the largest values (valid),
// then one below them, which only the counters the scan must read reveal.
class CounterLayoutTest : public CheckPassTest,
                          public ::testing::WithParamInterface<testing::CounterLayout> {};

TEST_P(CounterLayoutTest, ReadsExactlyTheCountersThatFitTheRecord) {
  const testing::CounterLayout& layout = GetParam();
  for (uint32_t shortfall : {0u, 1u}) {
    // The directory is emptied and recreated each round, so the second run sees only the new
    // table.
    std::filesystem::remove_all(tables_);
    std::filesystem::create_directory(tables_);
    Write("t.kvf", testing::CounterTable(layout, 3, shortfall));
    Run();
    std::string lines;
    // A zero offset marks a layout without that counter, so its shortfall adds no line; a layout
    // with neither counter passes both rounds.
    if (shortfall != 0 && layout.autoinc_offset != 0) lines += kAutoinc;
    if (shortfall != 0 && layout.rowversion_offset != 0) lines += kRowversion;
    const bool valid = lines.empty();
    if (valid) lines = "    T.KVF passed KVF check.\r\n";
    EXPECT_EQ(Body(), Begin("T.KVF") + lines) << "shortfall " << shortfall;
    EXPECT_EQ(state_.FixFiles[0].text(), valid ? "VALID     T.KVF" : "T.KVF");
    EXPECT_EQ(state_.FixFiles[0].selected, !valid);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CounterLayoutTest, ::testing::ValuesIn(testing::CounterLayouts()),
                         [](const ::testing::TestParamInfo<testing::CounterLayout>& info) {
                           return std::string(info.param.name);
                         });

// The entry's reason names the counters that are low, one or both.
TEST_F(CheckPassTest, TheReasonNamesTheLowCounters) {
  // Each case lowers one or both header counters below Counted(6)'s largest values 6 and 106: 5
  // and 105 are below them, while 7 and 106 are not.
  const struct {
    uint32_t next_autoinc;
    uint64_t rowversion;
    const char* reason;
  } cases[] = {
      {5, 106, "autoincrement counter below the largest value"},
      {7, 105, "rowversion counter below the largest value"},
      {5, 105, "autoincrement and rowversion counters below the largest values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TableBuilder t = Counted(6);
    t.header().SetNextAutoinc(c.next_autoinc);
    t.header().SetRowVersion(c.rowversion);
    Write("t.kvf", t);
    Run();
    // Each round writes the same t.kvf, so exactly one entry with exactly one reason is expected.
    ASSERT_EQ(state_.FixFiles.size(), 1u);
    EXPECT_EQ(ReasonTexts(state_.FixFiles[0].reasons), std::vector<std::string>{c.reason});
  }
}

TEST_F(CheckPassTest, ListsTablesInCaseFoldedOrderUpperCased) {
  if (dir_.FoldsLetterCase()) GTEST_SKIP() << "A.KVF and a.kvf cannot both exist here";
  for (const char* name : {"b.kvf", "A.KVF", "c.KvF", "a.kvf", "B2.Kvf"}) Write(name, Plain(1));
  // notes.txt, .hidden.kvf and the directory dir.kvf are left out of the list, while link.kvf, a
  // symbolic link to b.kvf, is listed as LINK.KVF.
  ASSERT_TRUE(testing::WriteBytes(tables_ + "/notes.txt", {1}));
  ASSERT_TRUE(testing::WriteBytes(tables_ + "/.hidden.kvf", {1}));
  std::filesystem::create_directory(tables_ + "/dir.kvf");
  std::filesystem::create_symlink(tables_ + "/b.kvf", tables_ + "/link.kvf");
  Run();
  std::vector<std::string> texts;
  for (const ListEntry& e : state_.FixFiles) texts.push_back(e.text());
  // Entries are upper-cased and sorted without regard to case; a.kvf stays as written, since its
  // upper-case form would spell the same as A.KVF.
  EXPECT_EQ(texts, (std::vector<std::string>{"VALID     A.KVF", "VALID     a.kvf",
                                             "VALID     B.KVF", "VALID     B2.KVF",
                                             "VALID     C.KVF", "VALID     LINK.KVF"}));
  // One crypt entry per listed table, six here.
  EXPECT_EQ(state_.TableCryptList.size(), 6u);
  // Each block names the path as built from the entry.
  std::string body = Body();
  // The body starts with A.KVF's block, and a.kvf's block uses its own spelling in the path.
  EXPECT_EQ(body.find(Begin("A.KVF")), 0u);
  EXPECT_NE(body.find(Begin("a.kvf")), std::string::npos);
  EXPECT_NE(body.find(Begin("LINK.KVF") + "    LINK.KVF passed KVF check.\r\n"), std::string::npos);
}

// Two tables one upper-case form apart, each with its memo file of the same
// spelling: each is checked against its own memo, and only a.kvf's is faulty.
TEST_F(CheckPassTest, NamesDifferingOnlyInCaseAreEachCheckedWithTheirOwnMemo) {
  if (dir_.FoldsLetterCase()) GTEST_SKIP() << "A.KVF and a.kvf cannot both exist here";
  for (const char* stem : {"A", "a"}) {
    // Only a.kvf's record points to block 9999, past the end of its memo; A.KVF's points at the
    // block just appended.
    const bool faulty = stem[0] == 'a';
    testing::MemoBuilder memo(0, 64);
    const uint32_t first = memo.Append(100, 'm');
    TableBuilder t = testing::MemoTable();
    testing::AddMemoRecord(t, faulty ? 9999 : first, 100);
    Write(std::string(stem) + (faulty ? ".kvf" : ".KVF"), t);
    // Each memo is spelled like its table: .KVB beside A.KVF and .kvb beside a.kvf.
    ASSERT_TRUE(memo.WriteTo(tables_ + "/" + stem + (faulty ? ".kvb" : ".KVB")));
  }
  Run();
  ASSERT_EQ(state_.FixFiles.size(), 2u);
  EXPECT_EQ(state_.FixFiles[0].text(), "VALID     A.KVF");
  EXPECT_EQ(state_.FixFiles[1].text(), "a.kvf");
  EXPECT_TRUE(state_.FixFiles[1].selected);
  const std::string body = Body();
  // The memo path in the log is the entry's stem with .KVB, giving a.KVB, although the file on
  // disk is a.kvb.
  EXPECT_NE(body.find("    Memo file check on: " + tables_ + kPathSeparator + "a.KVB\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("points to block 9999 which is past the end"), std::string::npos);
}

// Upper-case entries of lower-case files, with and without memo files: the
// pass resolves all their names from one listing of the directory.
TEST_F(CheckPassTest, NamesAreResolvedFromOneListingPerPass) {
  if (dir_.FoldsLetterCase()) GTEST_SKIP() << "names need no resolving here";
  // 40 one-record tables, the even ones with an empty memo file, so many names need resolving
  // within one pass.
  for (int i = 0; i < 40; ++i) {
    const std::string stem = "t" + std::to_string(i);
    Write(stem + ".kvf", Plain(1));
    if (i % 2 == 0) {
      ASSERT_TRUE(testing::MemoBuilder(0, 64).WriteTo(tables_ + "/" + stem + ".kvb"));
    }
  }
  // Settled, as a directory is that nobody has just written to.
  std::filesystem::last_write_time(
      tables_, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // Only the difference in the counter across the pass is checked, so reads by earlier steps do
  // not count.
  const uint64_t before = DirectoryReadsForResolving();
  Run();
  // The tables' listing, and the log's directory for its delete and create.
  EXPECT_EQ(DirectoryReadsForResolving() - before, 3u);
  ASSERT_EQ(state_.FixFiles.size(), 40u);
  for (const ListEntry& e : state_.FixFiles) EXPECT_EQ(e.verdict, Verdict::kValid) << e.name;
  // T0.KVF's block starts the body and checks its memo under the name T0.KVB, while the file was
  // written as t0.kvb.
  EXPECT_EQ(Body().find(Begin("T0.KVF") + "    Memo file check on: " + tables_ + kPathSeparator +
                        "T0.KVB\r\n"),
            0u);
}

// The in-memory file system resolves names as the real one does: the same
// two tables one upper-case form apart, each with its own memo, in memory.
TEST(CheckPassInMemory, NamesDifferingOnlyInCaseAreEachCheckedWithTheirOwnMemo) {
  testing::MemoryFileSystem fs;
  // The directory ends with kPathSeparator so its paths match those the pass joins from SelectDir
  // and the entry names.
  const std::string dir = std::string("/t") + kPathSeparator;
  for (const char* stem : {"A", "a"}) {
    const bool faulty = stem[0] == 'a';
    testing::MemoBuilder memo(0, 64);
    const uint32_t first = memo.Append(100, 'm');
    TableBuilder t = testing::MemoTable();
    testing::AddMemoRecord(t, faulty ? 9999 : first, 100);
    const std::vector<uint8_t> table = t.Build();
    const std::vector<uint8_t> memo_bytes = memo.Build();
    fs.Put(dir + stem + (faulty ? ".kvf" : ".KVF"), table.data(), table.size());
    fs.Put(dir + stem + (faulty ? ".kvb" : ".KVB"), memo_bytes.data(), memo_bytes.size());
  }
  RunState state;
  state.SelectDir = "/t";
  // FileList is set by hand here, since ListTableFiles reads the real disk.
  state.FileList = {"A.KVF", "a.kvf"};
  state.LogInfo.LogFileName = "/corvex.log";
  testing::RecordingFrontEnd front_end;
  RunCheckPass(state, fs, front_end);
  ASSERT_EQ(state.FixFiles.size(), 2u);
  EXPECT_EQ(state.FixFiles[0].text(), "VALID     A.KVF");
  EXPECT_EQ(state.FixFiles[1].text(), "a.kvf");
  EXPECT_TRUE(state.FixFiles[1].selected);
  // The log is written into the same in-memory file system, at /corvex.log.
  const std::vector<uint8_t>* log = fs.Find("/corvex.log");
  ASSERT_NE(log, nullptr);
  const std::string text(log->begin(), log->end());
  // The memo check line is followed by the error naming record 1 and block 9999, as on the real
  // disk.
  EXPECT_NE(text.find("    Memo file check on: " + dir +
                      "a.KVB\r\n    ERROR:  Record 1 points to block "
                      "9999 which is past the end of the file.\r\n"),
            std::string::npos)
      << text;
}

// A file that offers no view of its read buffer has every record read on
// its own: the finding still names the record it was found in, with and
// without counter fields.
TEST(CheckPassInMemory, RecordsReadSinglyAreNumberedInTheirFindings) {
  // Both builders are tried, with and without counter fields, since the finding must carry its
  // record number either way.
  for (auto table : {Plain, Counted}) {
    testing::MemoryFileSystem fs;
    // Index 2 with flag 0x10 is the third record, so the finding must name record 3.
    const std::vector<uint8_t> bytes = Flagged(table(4), 2, 0x10).Build();
    fs.Put(std::string("/t") + kPathSeparator + "T.KVF", bytes.data(), bytes.size());
    RunState state;
    state.SelectDir = "/t";
    state.FileList = {"T.KVF"};
    state.LogInfo.LogFileName = "/corvex.log";
    testing::RecordingFrontEnd front_end;
    RunCheckPass(state, fs, front_end);
    ASSERT_EQ(state.FixFiles.size(), 1u);
    const Reports& findings = state.FixFiles[0].findings;
    ASSERT_EQ(findings.kept.size(), 1u);
    EXPECT_EQ(findings.kept[0].problem, Problem::kTransactionBits);
    EXPECT_EQ(findings.kept[0].where.record, 3);
  }
}

TEST_F(CheckPassTest, EmptyDirectoryGivesAnEmptyListAndJustTheHeader) {
  // With no tables the list stays empty and the fix control disabled, but the log, holding only
  // its header, can still be viewed.
  Run();
  EXPECT_TRUE(state_.FixFiles.empty());
  EXPECT_EQ(Body(), "");
  EXPECT_TRUE(state_.ViewLogfileVisible);
  EXPECT_FALSE(state_.FixFilesEnabled);
}

TEST_F(CheckPassTest, TableHeldByAnotherProgramCannotBeOpened) {
  Write("Held.kvf", Plain(2));
  {
    // The hold lasts only for this scope; the pass runs while it is held, and the checks after the
    // scope look at that run's state.
    const auto held = testing::HoldAsAnotherProgram(tables_ + kPathSeparator + "Held.kvf",
                                                    true);  // even a reader
    ASSERT_TRUE(held);
    Run();
  }
  // The entry is the upper-cased name with no verdict word and one reason about the lock; a table
  // that cannot be opened is not offered for fixing.
  EXPECT_EQ(state_.FixFiles[0].text(), "HELD.KVF");
  EXPECT_FALSE(state_.FixFiles[0].selected);
  EXPECT_EQ(ReasonTexts(state_.FixFiles[0].reasons),
            std::vector<std::string>{"could not be opened: locked by another program"});
  EXPECT_EQ(Body(), Begin("HELD.KVF") + "    The file 'HELD.KVF' could not be opened.\r\n");
}

// Stopped between records: the table in hand and those after it are left
// unjudged and marked so, and the log says the run was interrupted.
TEST_F(CheckPassTest, InterruptStopsBetweenRecordsAndTables) {
  // Two tables of 50 records, so the interrupt lands inside the first.
  Write("a.kvf", Counted(50));
  Write("b.kvf", Counted(50));
  // One record a batch, so that the pass asks between every two records:
  // once before the first table, then before each of its first 10 records.
  front_end_.interrupt_after_polls = 11;
  state_.FileList = ListTableFiles(tables_);
  // The eleventh poll interrupts: one poll before A.KVF and ten before its first ten records, so
  // exactly 10 steps are counted.
  RunCheckPass(state_, RealFileSystem(), front_end_, ScanTuning{1, 1});
  ASSERT_EQ(state_.FixFiles.size(), 2u);
  EXPECT_TRUE(state_.Interrupted);
  for (const ListEntry& entry : state_.FixFiles) {
    // Neither table gets a verdict or a selection: A.KVF was cut short and B.KVF never started, as
    // their different reasons tell.
    EXPECT_EQ(entry.verdict, Verdict::kNone) << entry.name;
    EXPECT_FALSE(entry.selected) << entry.name;
    EXPECT_TRUE(entry.interrupted) << entry.name;
  }
  EXPECT_EQ(ReasonTexts(state_.FixFiles[0].reasons),
            std::vector<std::string>{"not checked to the end: interrupted"});
  EXPECT_EQ(ReasonTexts(state_.FixFiles[1].reasons),
            std::vector<std::string>{"not checked: interrupted"});
  EXPECT_EQ(front_end_.steps, 10);
  EXPECT_EQ(front_end_.tables_started, std::vector<std::string>{"A.KVF 1/2"});
  // The log holds A.KVF's Begin line and then the interrupt line, with no verdict line.
  EXPECT_EQ(Body(), Begin("A.KVF") + "\r\n*** Interrupted ***\r\n");

  // -1 turns interrupting off; the next run clears Interrupted, drops the old reasons and reaches
  // B.KVF as the second of two tables.
  front_end_.interrupt_after_polls = -1;
  Run();
  EXPECT_FALSE(state_.Interrupted);
  EXPECT_EQ(state_.FixFiles[1].text(), "VALID     B.KVF");
  EXPECT_TRUE(state_.FixFiles[1].reasons.empty());
  EXPECT_EQ(front_end_.tables_started.back(), "B.KVF 2/2");
}

TEST_F(CheckPassTest, IoFailuresLeaveTheEntryBareAndUnselected) {
  // Each case fails one read or seek on T.KVF; every failure leaves the entry with its bare name,
  // unselected, and one log line naming the step that failed.
  struct Case {
    testing::Fault fault;
    bool counters;
    const char* lines;
  } cases[] = {
      {{testing::FaultOp::kRead, "T.KVF", 1, true},
       false,
       "    Failure reading from file 'T.KVF'.\r\n"},
      {{testing::FaultOp::kSeek, "T.KVF", 1},
       false,
       "    Failure retrieving the file size for the file 'T.KVF'.\r\n"},
      {{testing::FaultOp::kSeek, "T.KVF", 3},
       false,
       "    Failure seeking to first record in file 'T.KVF'.\r\n"},
      {{testing::FaultOp::kRead, "T.KVF", 4},
       false,  // header, field header, 2 prefixes
       "    Failure reading record header from file 'T.KVF'.\r\n"},
      {{testing::FaultOp::kSeek, "T.KVF", 5},
       false,
       "    Failure seeking within file 'T.KVF'.\r\n"},
      {{testing::FaultOp::kRead, "T.KVF", 6, true},
       true,  // header, 3 field headers, prefix
       "    Error reading record 1\r\n"},
  };
  for (const Case& c : cases) {
    // The directory is rebuilt each round, so each case checks a single freshly written table.
    std::filesystem::remove_all(tables_);
    std::filesystem::create_directory(tables_);
    Write("t.kvf", c.counters ? Counted(3) : Plain(3));
    // The fault file system wraps the real one and fails only the call the case adds.
    testing::FaultFileSystem fs(RealFileSystem());
    fs.Add(c.fault);
    Run(fs);
    EXPECT_EQ(state_.FixFiles[0].text(), "T.KVF") << c.lines;
    EXPECT_FALSE(state_.FixFiles[0].selected) << c.lines;
    // Only the case with counter fields logs a record number instead of a file message.
    EXPECT_EQ(Body(), Begin("T.KVF") + c.lines);
  }
}

TEST_F(CheckPassTest, EachTableIsJudgedOnItsOwnRecords) {
  // a.kvf has its first record marked encrypted, b.kvf a header autoincrement of 2 below its
  // largest 4, and c.kvf nothing wrong, so each verdict must come from that table alone.
  TableBuilder broken = Counted(4);
  broken.records()[0][0] = kRecordEncrypted;
  Write("a.kvf", broken);
  TableBuilder low = Counted(4);
  low.header().SetNextAutoinc(2);
  Write("b.kvf", low);
  Write("c.kvf", Counted(2));
  Run();
  EXPECT_EQ(state_.FixFiles[0].text(), "A.KVF");
  EXPECT_FALSE(state_.FixFiles[0].selected);
  EXPECT_EQ(state_.FixFiles[1].text(), "B.KVF");
  EXPECT_TRUE(state_.FixFiles[1].selected);
  EXPECT_EQ(state_.FixFiles[2].text(), "VALID     C.KVF");
  EXPECT_EQ(Body(), Begin("A.KVF") +
                        "    Record 1 is encrypted, but the table is not encrypted. Skipping "
                        "record.\r\n" +
                        Begin("B.KVF") + kAutoinc + Begin("C.KVF") +
                        "    C.KVF passed KVF check.\r\n");
}

TEST_F(CheckPassTest, RunningAgainRebuildsTheListWithoutSelection) {
  TableBuilder pending = Plain(2);
  pending.records()[0][0] = 0x10;
  Write("p.kvf", pending);
  Run();
  ASSERT_TRUE(state_.FixFiles[0].selected);
  // Encrypted is set by hand so the next run shows the crypt list being reset rather than kept.
  state_.TableCryptList[0].Encrypted = 1;
  std::filesystem::remove(tables_ + "/p.kvf");
  // The faulty table is replaced by a clean one of the same name.
  Write("p.kvf", Plain(2));
  Run();
  EXPECT_EQ(state_.FixFiles[0].text(), "VALID     P.KVF");
  // The rebuilt entry is valid and carries no selection over from the first run.
  EXPECT_FALSE(state_.FixFiles[0].selected);
  EXPECT_EQ(state_.TableCryptList[0].Encrypted, 0);
}

TEST_F(CheckPassTest, ProgressEndsAtTwiceTheRecordCount) {
  Write("t.kvf", Counted(7));
  Run();
  // Seven records give a bar maximum of 14, and the bar ends full at 14.
  EXPECT_EQ(front_end_.progress_max, 14u);
  EXPECT_EQ(front_end_.progress, 14u);
}

// The bar reaches the same position, but through a few batches of steps,
// and pending events are handled once per batch, not once per record.
TEST_F(CheckPassTest, ProgressStepsInBatches) {
  // Both builders are run; the front end is replaced after each so its counters cover one run
  // only.
  for (auto table : {Plain, Counted}) {
    Write("t.kvf", table(10000));
    Run();
    EXPECT_EQ(front_end_.steps, 10000);
    // 10000 steps arrive in at most 10 step calls and 12 rounds of pending events, far fewer than
    // one per record.
    EXPECT_LE(front_end_.step_calls, 10);
    EXPECT_LE(front_end_.message_rounds, 12);
    front_end_ = testing::RecordingFrontEnd{};
  }
}

// Records beyond 2 and 4 GiB are reached: positions are 64-bit. The file is
// sparse, so it costs no disk space.
TEST_F(CheckPassTest, ScansRecordsPastFourGibibytes) {
  // Records are 0x10000000 bytes (268435456); the last of 18 starts at 600 + 17 x 268435456 =
  // 4563403352, past 4 GiB.
  TableBuilder t(0x10000000);  // 256 MiB records
  t.AddField(4, 5);
  t.record_count = 18;
  ASSERT_TRUE(t.WriteTo(tables_ + "/big.kvf"));
  std::string path = tables_ + "/big.kvf";
  uint64_t size = 600 + 18ull * 0x10000000;
  // The file is stretched to 600 plus 18 full records so the header size and the file size agree;
  // the unwritten bytes read as zeros.
  std::filesystem::resize_file(path, size);
  {
    auto file = RealFileSystem().OpenShared(path);
    ASSERT_TRUE(file);
    // Only the last record's flag byte is set, to 0x80, so the transaction line can only come from
    // reading past 4 GiB.
    const uint8_t transaction = 0x80;
    ASSERT_TRUE(SeekTo(*file, 600 + 17ull * 0x10000000));
    ASSERT_EQ(file->Write(&transaction, 1), 1);
  }
  Run();
  // The table is selected and its log holds nothing but the transaction line.
  EXPECT_TRUE(state_.FixFiles[0].selected);
  EXPECT_EQ(Body(), Begin("BIG.KVF") + kTransaction);
}

}  // namespace
}  // namespace corvex
