// The memo check as the check pass runs it: a faulty memo file selects its
// table for fixing, a sound one leaves the table valid.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "passes/check_pass.h"
#include "run/run_state.h"
#include "run/verdict.h"
#include "testing/memo_fixture.h"

namespace corvex {
namespace {

using testing::AddMemoRecord;
using testing::MemoBuilder;
using testing::MemoTable;
using testing::ReadText;
using testing::RecordingFrontEnd;
using testing::TableBuilder;
using testing::TempDir;

// Three tables share one directory. Faulty has two records pointing at the same value. Orders has
// a version 1 memo file holding two separate values. plain has no memo file. The check pass runs
// over all three. Each table's memo file is found whatever the case of its name on disk, and the
// log names each one by the upper-case path the pass builds.
TEST(MemoCheckPassTest, AFaultyMemoFileSelectsItsTableAndASoundOneLeavesItValid) {
  TempDir dir;
  {
    TableBuilder t = MemoTable();
    MemoBuilder m(0, 64);
    // A 70-byte value in 64-byte blocks takes blocks 16 and 17, since the 1024-byte root fills
    // blocks 0 to 15. Two records sharing it give four overlap lines: each record once per block.
    const uint32_t shared = m.Append(70, 'f');
    AddMemoRecord(t, shared, 70);
    AddMemoRecord(t, shared, 70);
    ASSERT_TRUE(t.WriteTo(dir / "Faulty.kvf"));
    ASSERT_TRUE(m.WriteTo(dir / "FAULTY.KVB"));
  }
  {
    TableBuilder t = MemoTable();
    MemoBuilder m(1, 64);
    AddMemoRecord(t, m.Append(70, 'o'), 70);
    AddMemoRecord(t, m.Append(10, 'p'), 10);
    ASSERT_TRUE(t.WriteTo(dir / "Orders.kvf"));
    ASSERT_TRUE(m.WriteTo(dir / "orders.kvb"));
  }
  {
    TableBuilder t = MemoTable();
    // A pointer of 0 with a length of 0 is the null value. With no memo file, the log for plain
    // has no memo line at all, only the table's own passed line.
    AddMemoRecord(t, 0, 0);
    ASSERT_TRUE(t.WriteTo(dir / "plain.kvf"));  // no memo file
  }

  RunState state;
  state.SelectDir = dir.path();
  state.FileList = {"Faulty.kvf", "Orders.kvf", "plain.kvf"};
  state.LogInfo.LogFileName = dir / "corvex.log";
  RecordingFrontEnd front_end;
  RunCheckPass(state, RealFileSystem(), front_end);

  // Entries keep the order of FileList. A table found faulty is selected and shows only its
  // upper-case name. A sound one is left unselected and carries the ten-column prefix "VALID
  // ".
  ASSERT_EQ(state.FixFiles.size(), 3u);
  EXPECT_EQ(state.FixFiles[0].text(), "FAULTY.KVF");
  EXPECT_TRUE(state.FixFiles[0].selected);
  EXPECT_EQ(state.FixFiles[1].text(), "VALID     ORDERS.KVF");
  EXPECT_FALSE(state.FixFiles[1].selected);
  EXPECT_EQ(state.FixFiles[2].text(), "VALID     PLAIN.KVF");

  const std::string log = ReadText(dir / "corvex.log");
  const std::string d = dir.path();
  // The comparison starts at the first begin banner, so whatever the pass writes to the log before
  // it does not matter.
  const size_t begin = log.find("\r\n*** Begin");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(log.substr(begin),
            "\r\n*** Begin KVF Check on: " + d + kPathSeparator + "FAULTY.KVF ***\r\n" +
                "    Memo file check on: " + d + kPathSeparator + "FAULTY.KVB\r\n" +
                "    OVERLAP ERROR: Record 1 points to overlapped block 16\r\n"
                "    OVERLAP ERROR: Record 1 points to overlapped block 17\r\n"
                "    OVERLAP ERROR: Record 2 points to overlapped block 16\r\n"
                "    OVERLAP ERROR: Record 2 points to overlapped block 17\r\n" +
                "\r\n*** Begin KVF Check on: " + d + kPathSeparator + "ORDERS.KVF ***\r\n" +
                "    Memo file check on: " + d + kPathSeparator + "ORDERS.KVB\r\n" +
                "    ORDERS.KVB passed KVB check.\r\n"
                "    ORDERS.KVF passed KVF check.\r\n" +
                "\r\n*** Begin KVF Check on: " + d + kPathSeparator + "PLAIN.KVF ***\r\n" +
                "    PLAIN.KVF passed KVF check.\r\n");
}

// The reason under a table's entry counts each kind of memo damage the check
// found, so a person sees what is wrong without opening the log.
TEST(MemoCheckPassTest, TheReasonCountsTheMemoDamageByKind) {
  // A case gives a name for the trace, a build step that damages a fresh version 0 memo file with
  // 64-byte blocks, and the reasons expected under the table's entry.
  struct Case {
    const char* name;
    std::function<void(TableBuilder&, MemoBuilder&)> build;
    std::vector<std::string> reasons;
  } cases[] = {
      {"one pointer into the header",
       [](TableBuilder& t, MemoBuilder& m) {
         // N = 40, so any block from 40 on is past the end. With B = 64, the 1024-byte root spans
         // blocks 0 to 15.
         m.root().SetNextBlock(40);
         AddMemoRecord(t, 3, 10);  // the header holds blocks 0 to 15
       },
       {"memo: 1 pointer into the header"}},
      {"pointers past the end and into the header",
       [](TableBuilder& t, MemoBuilder& m) {
         m.root().SetNextBlock(40);
         AddMemoRecord(t, 0, 10);
         // Block 0 with a length of 10 counts as a pointer into the header, as does block 15. Only
         // block 200 lies past N = 40, so the reason reads one past the end and two into the
         // header.
         AddMemoRecord(t, 200, 10);
         AddMemoRecord(t, 15, 10);
       },
       {"memo: 1 pointer past the end, 2 pointers into the header"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TableBuilder t = MemoTable();
    MemoBuilder m(0, 64);
    c.build(t, m);
    ASSERT_TRUE(t.WriteTo(dir / "t.kvf"));
    ASSERT_TRUE(m.WriteTo(dir / "T.KVB"));
    RunState state;
    state.SelectDir = dir.path();
    state.FileList = {"t.kvf"};
    state.LogInfo.LogFileName = dir / "corvex.log";
    RecordingFrontEnd front_end;
    RunCheckPass(state, RealFileSystem(), front_end);
    ASSERT_EQ(state.FixFiles.size(), 1u);
    // Any memo damage selects the table for fixing. Its reason groups the counts by kind in one
    // line.
    EXPECT_TRUE(state.FixFiles[0].selected);
    EXPECT_EQ(ReasonTexts(state.FixFiles[0].reasons), c.reasons);
  }
}

}  // namespace
}  // namespace corvex
