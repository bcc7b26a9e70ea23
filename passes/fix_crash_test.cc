// A fix stopped at any write (as by kill -9 or a power cut after the
// written bytes reached the disk), then a second fix: no live record loses
// its memo value, and the table then checks valid. The memo blocks the
// first fix copied to and no record uses any more may stay behind.

#include <gtest/gtest.h>

#include <string>

#include "testing/change_watch_file_system.h"
#include "testing/fix_journal_run.h"
#include "testing/stopped_run.h"

namespace corvex {
namespace {

using testing::ChangeWatchFileSystem;
using testing::FixJournalRun;
using testing::FixtureKind;

struct Fixture {
  FixtureKind kind;
  uint32_t seed;         // 0: the shared value's table
  const char* shows[2];  // lines of the fix log: the repairs the fixture is for
};

std::ostream& operator<<(std::ostream& out, const Fixture& f) {
  if (f.seed == 0) return out << "a value shared by 41 records";
  return out << testing::FixtureKindName(f.kind) << " seed " << f.seed;
}

const Fixture kFixtures[] = {
    {FixtureKind::kMemoV0, 155, {"Copied record", "Cleared free list entry"}},
    {FixtureKind::kMemoV1, 125, {"Copied record", "Cleared free list entry"}},
    {FixtureKind::kMemoV1, 44, {"Copied record", "Successfully truncated"}},
    {FixtureKind::kMemoV0, 50, {"Copied record", "Reset record"}},
    {FixtureKind::kMemoV1, 107, {"Copied record", "Cleared free list entry"}},
    {FixtureKind::kMemoV0, 0, {"Copied record 40's memo", "Copied record 2's memo"}},
};

using Values = std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>>;

class FixCrashTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixCrashTest, ASecondFixAfterAFixStoppedAtAnyWriteLosesNoMemoValue) {
  FixJournalRun run = GetParam().seed == 0 ? FixJournalRun(testing::SharedMemoValue(40))
                                           : FixJournalRun(GetParam().kind, GetParam().seed);
  ASSERT_TRUE(run.selected());
  ChangeWatchFileSystem counting(RealFileSystem(), run.journal());
  run.Fix(counting);
  ASSERT_TRUE(run.fixed()) << run.log();
  for (const char* line : GetParam().shows) {
    ASSERT_NE(run.log().find(line), std::string::npos) << run.log();
  }
  const auto values = run.MemoValues();
  ASSERT_FALSE(values.empty());
  ASSERT_EQ(run.Verdict(), Verdict::kValid);
  const int writes = counting.changes();

  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("stopped at write " + std::to_string(k) + " of " + std::to_string(writes));
    run.Restore();
    ASSERT_EQ(testing::RunStoppedAt(k, run.journal(),
                                    [&run](FileSystem& fs) {
                                      run.Fix(fs);
                                      return 0;
                                    }),
              testing::kStoppedExit);
    run.Fix(RealFileSystem());
    ASSERT_TRUE(run.fixed()) << run.log();
    ASSERT_EQ(testing::MemoValueDifferences(run.MemoValues(), values), "");
    ASSERT_EQ(run.Verdict(), Verdict::kValid);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixCrashTest, ::testing::ValuesIn(kFixtures));

}  // namespace
}  // namespace corvex
