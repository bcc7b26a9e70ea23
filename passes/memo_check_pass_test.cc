// The memo check as the check pass runs it: a faulty memo file selects its
// table for fixing, a sound one leaves the table valid.

#include <gtest/gtest.h>

#include <string>

#include "passes/check_pass.h"
#include "run/run_state.h"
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

TEST(MemoCheckPassTest, AFaultyMemoFileSelectsItsTableAndASoundOneLeavesItValid) {
  TempDir dir;
  {
    TableBuilder t = MemoTable();
    MemoBuilder m(0, 64);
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
    AddMemoRecord(t, 0, 0);
    ASSERT_TRUE(t.WriteTo(dir / "plain.kvf"));  // no memo file
  }

  RunState state;
  state.SelectDir = dir.path();
  state.FileList = {"Faulty.kvf", "Orders.kvf", "plain.kvf"};
  state.LogInfo.LogFileName = dir / "corvex.log";
  RecordingFrontEnd front_end;
  RunCheckPass(state, RealFileSystem(), front_end);

  ASSERT_EQ(state.FixFiles.size(), 3u);
  EXPECT_EQ(state.FixFiles[0].text(), "FAULTY.KVF");
  EXPECT_TRUE(state.FixFiles[0].selected);
  EXPECT_EQ(state.FixFiles[1].text(), "VALID     ORDERS.KVF");
  EXPECT_FALSE(state.FixFiles[1].selected);
  EXPECT_EQ(state.FixFiles[2].text(), "VALID     PLAIN.KVF");

  const std::string log = ReadText(dir / "corvex.log");
  const std::string d = dir.path();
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

}  // namespace
}  // namespace corvex
