#include <gtest/gtest.h>

#include <string>

#include "safety/undo_journal.h"
#include "safety/undo_journal_format.h"
#include "testing/crash_file_system.h"
#include "testing/memory_file_system.h"

namespace corvex {
namespace {

using testing::CrashFileSystem;
using testing::MemoryFileSystem;
using testing::Survivors;

TEST(UndoJournalPowerLossTest, TheJournalsNameOutlastsAPowerCutOnceItIsStarted) {
  MemoryFileSystem disk;
  CrashFileSystem crash(disk);
  JournalFileSystem journal(crash, "/disk/undo/fix.undo");
  std::string error;
  ASSERT_TRUE(journal.Start(&error)) << error;
  // The first change it covers may follow at once: whatever else a power
  // cut takes, the journal stays, with its header.
  const testing::CrashWorld world = crash.Crash(Survivors::kNone);
  ASSERT_EQ(world.files.count("/disk/undo/fix.undo"), 1u);
  EXPECT_EQ(world.files.at("/disk/undo/fix.undo").bytes.size(), journal::kHeaderSize);
}

}  // namespace
}  // namespace corvex
