// The fix pass through the undo journal, on damaged tables and memo files:
// the journal changes nothing the fix writes; undo gives every file back
// byte for byte after a complete fix and after a fix stopped at any write
// (its own journal writes included); and after a later change to a file it
// refuses and changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "safety/undo_journal.h"
#include "testing/change_watch_file_system.h"
#include "testing/fix_journal_run.h"
#include "testing/stopped_run.h"

namespace corvex {
namespace {

using testing::ChangeWatchFileSystem;
using testing::DirBytes;
using testing::FixJournalRun;
using testing::FixtureKind;
using testing::ReadDirBytes;

// Runs the fix through a journal over `base`; false when the journal could
// not be started or finished.
bool JournalledFix(FixJournalRun& run, FileSystem& base) {
  JournalFileSystem fs(base, run.journal());
  std::string error;
  if (!fs.Start(&error)) return false;
  run.Fix(fs);
  return fs.Finish(&error);
}

struct Fixture {
  FixtureKind kind;
  uint32_t seed;
  const char* shows;  // a line of the fix log: the repair the fixture is for
};

std::ostream& operator<<(std::ostream& out, const Fixture& f) {
  if (f.seed == 0) return out << "a value shared by 11 records";
  return out << testing::FixtureKindName(f.kind) << " seed " << f.seed;
}

const Fixture kFixtures[] = {
    {FixtureKind::kMemoV1, 327744, "Copied record"},  // and a truncation
    {FixtureKind::kMemoV0, 262158, "Successfully reset transaction bits"},
    {FixtureKind::kEncrypted, 196686, "Successfully truncated"},
    {FixtureKind::kMemoV0, 262168, "Copied record"},
    {FixtureKind::kMemoV0, 155, "Cleared free list entry"},
    {FixtureKind::kMemoV1, 44, "Successfully truncated"},
    {FixtureKind::kMemoV0, 0, "Copied record 10's memo"},
};

class FixUndoTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixUndoTest, UndoGivesBackEveryFileAfterTheFix) {
  FixJournalRun run = GetParam().seed == 0 ? FixJournalRun(testing::SharedMemoValue(10))
                                           : FixJournalRun(GetParam().kind, GetParam().seed);
  ASSERT_TRUE(run.selected());
  run.Fix(RealFileSystem());
  const DirBytes fixed = ReadDirBytes(run.tables());
  ASSERT_TRUE(run.fixed()) << run.log();
  ASSERT_NE(run.log().find(GetParam().shows), std::string::npos) << run.log();
  ASSERT_TRUE(fixed != run.original());

  run.Restore();
  ASSERT_TRUE(JournalledFix(run, RealFileSystem()));
  EXPECT_TRUE(run.fixed());
  EXPECT_TRUE(ReadDirBytes(run.tables()) == fixed) << "the journal changed what the fix wrote";

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "second undo" : "first undo");
    std::string message;
    std::vector<UndoneFile> files;
    ASSERT_EQ(UndoJournal(RealFileSystem(), run.journal(), &message, &files), UndoStatus::kRestored)
        << message;
    EXPECT_TRUE(ReadDirBytes(run.tables()) == run.original());
    ASSERT_FALSE(files.empty());
    for (const UndoneFile& f : files) EXPECT_EQ(f.changed, !again) << f.path;
  }
}

// For each k, a fix stopped at its k-th write or length change (of a table,
// a memo file or the journal), then undo; and the same after a complete fix.
TEST_P(FixUndoTest, UndoGivesBackEveryFileAfterAFixStoppedAtAnyWrite) {
  FixJournalRun run = GetParam().seed == 0 ? FixJournalRun(testing::SharedMemoValue(10))
                                           : FixJournalRun(GetParam().kind, GetParam().seed);
  ASSERT_TRUE(run.selected());
  ChangeWatchFileSystem counting(RealFileSystem(), run.journal());
  ASSERT_TRUE(JournalledFix(run, counting));
  const int writes = counting.changes() + counting.journal_changes();
  ASSERT_GT(counting.journal_changes(), 1);
  ASSERT_GT(counting.changes(), 0);
  ASSERT_EQ(counting.changes_ahead_of_journal(), 0);

  for (int k = 1; k <= writes + 1; ++k) {
    SCOPED_TRACE("stopped at write " + std::to_string(k) + " of " + std::to_string(writes));
    run.Restore();
    ASSERT_EQ(
        testing::RunStoppedAt(k, run.journal(),
                              [&run](FileSystem& fs) { return JournalledFix(run, fs) ? 0 : 1; }),
        k <= writes ? testing::kStoppedExit : 0);
    std::string message;
    const UndoStatus undone = UndoJournal(RealFileSystem(), run.journal(), &message);
    ASSERT_TRUE(ReadDirBytes(run.tables()) == run.original()) << message;
    // Stopped before its journal named a file, the fix changed none; the
    // undo cannot tell that from a journal that lost its records.
    if (undone == UndoStatus::kRefused &&
        (message.find("is not an undo file") != std::string::npos ||
         message.find("did not finish; no change is recorded in it") != std::string::npos)) {
      continue;
    }
    ASSERT_EQ(undone, UndoStatus::kRestored) << message;
  }
}

// For each k, an undo stopped at its k-th write or length change, then
// undo again: the original files, and a third undo changes nothing.
TEST_P(FixUndoTest, AnUndoStoppedAtAnyWriteIsFinishedByTheNext) {
  FixJournalRun run = GetParam().seed == 0 ? FixJournalRun(testing::SharedMemoValue(10))
                                           : FixJournalRun(GetParam().kind, GetParam().seed);
  ASSERT_TRUE(run.selected());
  ASSERT_TRUE(JournalledFix(run, RealFileSystem()));
  const DirBytes fixed = ReadDirBytes(run.tables());
  std::string message;
  ChangeWatchFileSystem counting(RealFileSystem(), run.journal());
  ASSERT_EQ(UndoJournal(counting, run.journal(), &message), UndoStatus::kRestored) << message;
  const int writes = counting.changes();
  ASSERT_GT(writes, 1);

  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("undo stopped at write " + std::to_string(k) + " of " + std::to_string(writes));
    for (const auto& [name, bytes] : fixed) testing::WriteBytes(run.tables() + "/" + name, bytes);
    ASSERT_EQ(testing::RunStoppedAt(k, run.journal(),
                                    [&run](FileSystem& fs) {
                                      std::string ignored;
                                      UndoJournal(fs, run.journal(), &ignored);
                                      return 0;
                                    }),
              testing::kStoppedExit);
    for (const bool again : {false, true}) {
      std::vector<UndoneFile> files;
      ASSERT_EQ(UndoJournal(RealFileSystem(), run.journal(), &message, &files),
                UndoStatus::kRestored)
          << message;
      ASSERT_TRUE(ReadDirBytes(run.tables()) == run.original());
      if (again) {
        for (const UndoneFile& f : files) EXPECT_FALSE(f.changed) << f.path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixUndoTest, ::testing::ValuesIn(kFixtures));

// Each memo copy extends the memo file; the journal takes them in batches,
// not a sync each, and undo still gives the files back.
TEST(FixUndoBatchTest, MemoCopiesAreJournalledManyToASync) {
  constexpr uint32_t kCopies = 200;
  FixJournalRun run(testing::SharedMemoValue(kCopies));
  ASSERT_TRUE(run.selected());
  ChangeWatchFileSystem counting(RealFileSystem(), run.journal());
  ASSERT_TRUE(JournalledFix(run, counting));
  ASSERT_TRUE(run.fixed()) << run.log();
  ASSERT_NE(run.log().find("Copied record 200's memo"), std::string::npos) << run.log();
  EXPECT_EQ(counting.changes_ahead_of_journal(), 0);
  // The syncs of the root's claims on the copies' blocks, a few in all, and
  // the fix's own.
  EXPECT_LT(counting.journal_syncs(), 20);
  std::string message;
  ASSERT_EQ(UndoJournal(RealFileSystem(), run.journal(), &message), UndoStatus::kRestored)
      << message;
  EXPECT_TRUE(ReadDirBytes(run.tables()) == run.original());
}

// After the fix, another program changes a table; undo then refuses and
// changes no file, the journal included.
TEST(FixUndoRefusalTest, ALaterChangeToATableRefusesTheUndo) {
  const struct {
    const char* name;
    void (*change)(const std::string& table, const std::vector<uint8_t>& original);
    const char* says;
  } cases[] = {
      {"a byte the fix left as it was, changed",
       [](const std::string& table, const std::vector<uint8_t>& original) {
         std::vector<uint8_t> bytes = testing::ReadBytes(table);
         size_t at = std::min(bytes.size(), original.size());
         while (at > 0 && bytes[at - 1] != original[at - 1]) --at;
         ASSERT_GT(at, 0u);
         bytes[at - 1] ^= 0x20;
         ASSERT_TRUE(testing::WriteBytes(table, bytes));
       },
       "has changed since the fix: undone, it would not be the file it was before the fix"},
      {"the table replaced by a copy of itself",
       [](const std::string& table, const std::vector<uint8_t>&) {
         ASSERT_TRUE(testing::WriteBytes(table + ".new", testing::ReadBytes(table)));
         std::filesystem::rename(table + ".new", table);
       },
       "is not the file the fix changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixJournalRun run(FixtureKind::kMemoV1, 327744);
    ASSERT_TRUE(JournalledFix(run, RealFileSystem()));
    ASSERT_TRUE(run.fixed());
    c.change(run.table_path(),
             run.original().at(std::filesystem::path(run.table_path()).filename()));
    const DirBytes before = ReadDirBytes(run.tables());
    const std::vector<uint8_t> journal = testing::ReadBytes(run.journal());
    std::string message;
    EXPECT_EQ(UndoJournal(RealFileSystem(), run.journal(), &message), UndoStatus::kRefused);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find("nothing was changed"), std::string::npos) << message;
    EXPECT_TRUE(ReadDirBytes(run.tables()) == before);
    EXPECT_TRUE(testing::ReadBytes(run.journal()) == journal);
  }
}

}  // namespace
}  // namespace corvex
