// Power cuts during `corvex fix --backup-dir --truncate --undo-file` and
// during the undo: at every sync, right after it and at drawn changes, with
// the unsynced writes kept all, none or in drawn subsets (some torn), and
// the unsynced names kept or lost. After each cut the backups are whole or
// absent (never absent while the fix they were taken for survives), no
// leftover stands among the tables, and the undo gives back every file byte
// for byte (a torn, unsynced end of the undo file included), refusing only
// a journal cut before any change; an undo cut short is finished by the
// next.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "passes/backup_offer.h"
#include "testing/fix_journal_run.h"
#include "testing/power_loss_run.h"

namespace corvex {
namespace {

using testing::CrashFileSystem;
using testing::CrashWorld;
using testing::FixtureKind;
using testing::InstallCrashWorld;
using testing::MemoryFileSystem;
using testing::PowerLossRun;

struct Fixture {
  FixtureKind kind;
  uint32_t seed;      // 0: a value shared by 41 records, copied 8 times
  const char* shows;  // a line of the fix log: the repair the fixture is for
};

std::ostream& operator<<(std::ostream& out, const Fixture& f) {
  if (f.seed == 0) return out << "a value shared by 41 records";
  return out << testing::FixtureKindName(f.kind) << " seed " << f.seed;
}

const Fixture kFixtures[] = {
    {FixtureKind::kMemoV1, 44, "Successfully truncated"},
    {FixtureKind::kMemoV0, 155, "Copied record"},
    {FixtureKind::kMemoV0, 0, "Copied record"},
};

testing::TableFiles FilesOf(const Fixture& f) {
  return f.seed == 0 ? testing::SharedMemoValue(40) : testing::DamageFiles(f.kind, f.seed).files;
}

std::string Text(MemoryFileSystem& fs, const std::string& path) {
  const std::vector<uint8_t>* bytes = fs.Find(path);
  return bytes == nullptr ? "" : std::string(bytes->begin(), bytes->end());
}

using Values = testing::MemoValueMap;

struct Counts {
  uint64_t points = 0;
  uint64_t states = 0;
  uint64_t restored = 0;
  uint64_t refused_unchanged = 0;
  uint64_t without_journal = 0;
};

void Say(const std::string& what, const Counts& c) {
  std::cout << what << ": " << c.points << " crash points, " << c.states << " states; undo "
            << c.restored << " restored, " << c.refused_unchanged
            << " refused with nothing changed, " << c.without_journal
            << " with no undo file and nothing changed\n";
}

class FixPowerLossTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixPowerLossTest, AfterAPowerCutBackupsAreWholeAndUndoRestoresEveryFile) {
  PowerLossRun run(FilesOf(GetParam()));
  ASSERT_TRUE(run.selected());
  MemoryFileSystem whole;
  run.Lay(whole);
  CrashFileSystem counting(whole);
  run.Introduce(counting);
  ASSERT_TRUE(run.Fix(counting)) << Text(whole, testing::kPowerLog);
  ASSERT_NE(Text(whole, testing::kPowerLog).find(GetParam().shows), std::string::npos)
      << Text(whole, testing::kPowerLog);

  const testing::CrashBudget budget = testing::CrashRunBudget(128, 12);
  Counts counts;
  for (const uint64_t k : testing::CrashPoints(counting.changes(), counting.sync_points(),
                                               budget.random_points, budget.seed)) {
    MemoryFileSystem disk;
    run.Lay(disk);
    CrashFileSystem crash(disk, k);
    run.Introduce(crash);
    run.Fix(crash);
    ++counts.points;
    for (const testing::SurvivorDraw& draw :
         testing::SurvivorDraws(budget.draws, budget.seed + k)) {
      SCOPED_TRACE("power cut at change " + std::to_string(k) + " of " +
                   std::to_string(counting.changes()) + ", survivors " +
                   std::to_string(static_cast<int>(draw.survivors)) + " seed " +
                   std::to_string(draw.seed));
      MemoryFileSystem next;
      run.Lay(next);
      InstallCrashWorld(next, crash.Crash(draw.survivors, draw.seed));
      ++counts.states;
      EXPECT_EQ(run.Leftovers(next), std::vector<std::string>{});
      EXPECT_EQ(run.BackupFault(next), "");
      if (next.Find(testing::kPowerJournal) == nullptr) {
        EXPECT_TRUE(run.Untouched(next)) << "the tables changed and their undo file is gone";
        ++counts.without_journal;
        continue;
      }
      // Nothing is lost: the tables come back whole. The undo refuses only
      // a journal cut before the fix changed anything (its header lost, or
      // no file named and no end record), saying why and writing nothing.
      const bool untouched = run.Untouched(next);
      std::string message;
      if (UndoJournal(next, testing::kPowerJournal, &message) == UndoStatus::kRestored) {
        ++counts.restored;
      } else {
        EXPECT_TRUE(untouched) << "refused while the tables hold the fix's changes: " << message;
        EXPECT_NE(message, "");
        ++counts.refused_unchanged;
      }
      EXPECT_TRUE(run.Untouched(next)) << message;
    }
  }
  std::ostringstream name;
  name << GetParam();
  Say("fix of " + name.str(), counts);
}

TEST_P(FixPowerLossTest, AnUndoCutShortByAPowerCutIsFinishedByTheNext) {
  PowerLossRun run(FilesOf(GetParam()));
  ASSERT_TRUE(run.selected());
  MemoryFileSystem fixed;
  run.Lay(fixed);
  ASSERT_TRUE(run.Fix(fixed));
  // Finished, the fix left every byte synced: this is what any later run finds.
  const CrashWorld after_fix = testing::SnapshotOf(fixed);
  ASSERT_FALSE(run.Untouched(fixed));

  MemoryFileSystem whole;
  InstallCrashWorld(whole, after_fix);
  CrashFileSystem counting(whole);
  run.Introduce(counting);
  std::string message;
  ASSERT_EQ(UndoJournal(counting, testing::kPowerJournal, &message), UndoStatus::kRestored)
      << message;
  ASSERT_TRUE(run.Untouched(whole));

  const testing::CrashBudget budget = testing::CrashRunBudget(32, 12);
  Counts counts;
  for (const uint64_t k : testing::CrashPoints(counting.changes(), counting.sync_points(),
                                               budget.random_points, budget.seed)) {
    MemoryFileSystem disk;
    InstallCrashWorld(disk, after_fix);
    CrashFileSystem crash(disk, k);
    run.Introduce(crash);
    UndoJournal(crash, testing::kPowerJournal, &message);
    ++counts.points;
    for (const testing::SurvivorDraw& draw :
         testing::SurvivorDraws(budget.draws, budget.seed + k)) {
      SCOPED_TRACE("power cut at change " + std::to_string(k) + " of " +
                   std::to_string(counting.changes()) + ", seed " + std::to_string(draw.seed));
      MemoryFileSystem next;
      InstallCrashWorld(next, after_fix);
      InstallCrashWorld(next, crash.Crash(draw.survivors, draw.seed));
      ++counts.states;
      EXPECT_EQ(UndoJournal(next, testing::kPowerJournal, &message), UndoStatus::kRestored)
          << message;
      EXPECT_TRUE(run.Untouched(next));
      ++counts.restored;
    }
  }
  std::ostringstream name;
  name << GetParam();
  Say("undo of " + name.str(), counts);
}

// Without an undo file nothing orders the fix's writes on the way to the
// disk: a second fix after the power cut must still leave every memo value
// as the first fix alone would have.
TEST_P(FixPowerLossTest, AfterAPowerCutASecondFixLosesNoMemoValue) {
  const PowerLossRun run(FilesOf(GetParam()));
  MemoryFileSystem whole;
  run.Lay(whole);
  CrashFileSystem counting(whole);
  run.Introduce(counting);
  ASSERT_TRUE(run.PlainFix(counting));
  const testing::MemoValueMap values =
      testing::MemoValuesOf(*whole.Find(run.table_path()), *whole.Find(run.memo_path()));
  ASSERT_FALSE(values.empty());

  const testing::CrashBudget budget = testing::CrashRunBudget(128, 12);
  Counts counts;
  for (const uint64_t k : testing::CrashPoints(counting.changes(), counting.sync_points(),
                                               budget.random_points, budget.seed)) {
    MemoryFileSystem disk;
    run.Lay(disk);
    CrashFileSystem crash(disk, k);
    run.Introduce(crash);
    run.PlainFix(crash);
    ++counts.points;
    for (const testing::SurvivorDraw& draw :
         testing::SurvivorDraws(budget.draws, budget.seed + k)) {
      SCOPED_TRACE("power cut at change " + std::to_string(k) + " of " +
                   std::to_string(counting.changes()) + ", seed " + std::to_string(draw.seed));
      MemoryFileSystem next;
      run.Lay(next);
      InstallCrashWorld(next, crash.Crash(draw.survivors, draw.seed));
      ++counts.states;
      run.PlainFix(next);
      EXPECT_EQ(testing::MemoValueDifferences(testing::MemoValuesOf(*next.Find(run.table_path()),
                                                                    *next.Find(run.memo_path())),
                                              values),
                "");
      EXPECT_EQ(run.Recheck(next), Verdict::kValid);
    }
  }
  std::cout << "fix without an undo file, then a second, of " << GetParam() << ": " << counts.points
            << " crash points, " << counts.states << " states, every memo value kept\n";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixPowerLossTest, ::testing::ValuesIn(kFixtures));

TEST(BackupPowerLossTest, ABackupsNameOutlastsAPowerCutOnceTheOfferReturns) {
  MemoryFileSystem disk;
  const std::vector<uint8_t> table(1000, 't');
  disk.Put("/disk/tables" + std::string(1, kPathSeparator) + "T.KVF", table.data(), table.size());
  CrashFileSystem crash(disk);
  testing::PowerFrontEnd front_end;
  ASSERT_EQ(OfferBackup(front_end, crash, "T.KVF", "/disk/tables"), StepOutcome::kOk);
  // The fix may change the table from here on: whatever else a power cut
  // takes, the backup stays, whole.
  const CrashWorld world = crash.Crash(testing::Survivors::kNone);
  ASSERT_EQ(world.files.count("/disk/backup/T.KVF.bak"), 1u);
  EXPECT_EQ(world.files.at("/disk/backup/T.KVF.bak").bytes, table);
}

}  // namespace
}  // namespace corvex
