/*
 * Checks CrashFileSystem over a MemoryFileSystem that holds /d/old, 1024 bytes of 'o'. The tests
 * cover synced bytes surviving every crash, and unsynced writes surviving whole, not at all, or
 * torn by sector. They also check that new, renamed and copied names last only once their
 * directory is synced, and that files under a lost directory are lost. Last, after a power cut
 * later changes are refused, and the crash world installs over the files as they were before the
 * run.
 */
#include "testing/crash_file_system.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/memory_file_system.h"

namespace corvex::testing {
namespace {

std::vector<uint8_t> Filled(size_t size, uint8_t byte) { return std::vector<uint8_t>(size, byte); }

// Seeks, then writes. Fails if the seek fails or if fewer bytes are written than asked.
bool WriteAt(File& file, uint64_t at, const std::vector<uint8_t>& bytes) {
  return SeekTo(file, at) &&
         file.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
}

class CrashFileSystemTest : public ::testing::Test {
 protected:
  CrashFileSystemTest() { memory_.Put("/d/old", Filled(1024, 'o').data(), 1024); }
  MemoryFileSystem memory_;
};

// kNone keeps only the 10 synced bytes. kAll also replays the unsynced write at 1000, which grows
// the file from 1024 to 1100 bytes.
TEST_F(CrashFileSystemTest, UnsyncedWritesSurviveAllOrNoneAndSyncedOnesAlways) {
  CrashFileSystem crash(memory_);
  auto file = crash.Open("/d/old", OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  ASSERT_TRUE(WriteAt(*file, 0, Filled(10, 's')));
  ASSERT_TRUE(file->Sync());
  ASSERT_TRUE(WriteAt(*file, 1000, Filled(100, 'u')));

  std::vector<uint8_t> synced = Filled(1024, 'o');
  std::fill(synced.begin(), synced.begin() + 10, 's');
  EXPECT_EQ(crash.Crash(Survivors::kNone).files.at("/d/old").bytes, synced);
  std::vector<uint8_t> all = synced;
  all.resize(1100);
  std::fill(all.begin() + 1000, all.end(), 'u');
  EXPECT_EQ(crash.Crash(Survivors::kAll).files.at("/d/old").bytes, all);
}

// The 1800-byte write at 100 covers sectors 0 to 3. A torn write counts whole in the length, so
// the file is 1024 bytes only when the write is dropped, and 1900 bytes otherwise.
TEST_F(CrashFileSystemTest, ADrawnWriteIsKeptDroppedOrTornAtSectorsOnly) {
  CrashFileSystem crash(memory_);
  auto file = crash.Open("/d/old", OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  // Four sectors' worth, starting inside the first.
  ASSERT_TRUE(WriteAt(*file, 100, Filled(1800, 'n')));
  std::set<std::vector<bool>> seen;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const std::vector<uint8_t> bytes =
        crash.Crash(Survivors::kDrawn, seed).files.at("/d/old").bytes;
    ASSERT_TRUE(bytes.size() == 1024 || bytes.size() == 1900) << bytes.size();
    std::vector<bool> kept;
    for (uint64_t sector = 0; sector * kSectorSize < 1900; ++sector) {
      const uint64_t from = std::max<uint64_t>(100, sector * kSectorSize);
      const uint64_t to = std::min<uint64_t>(1900, (sector + 1) * kSectorSize);
      // Each sector of the write is new or old as a whole.
      const bool fresh = from < bytes.size() && bytes[from] == 'n';
      for (uint64_t i = from; i < to && i < bytes.size(); ++i) {
        // A lost sector reads as 'o' below the old end of 1024 and as zero past it.
        ASSERT_EQ(bytes[i], fresh ? 'n' : (i < 1024 ? 'o' : 0)) << "seed " << seed << " at " << i;
      }
      kept.push_back(fresh);
    }
    seen.insert(kept);
  }
  // Kept, dropped, and torn in more than one way.
  EXPECT_TRUE(seen.count(std::vector<bool>(4, true)));
  EXPECT_TRUE(seen.count(std::vector<bool>(4, false)));
  // At least five patterns: all kept, all dropped, and three or more torn ones.
  EXPECT_GE(seen.size(), 5u);
}

// A created file starts as a new state of its name. Syncing /e trims only names in /e, and a
// file's own sync leaves its name unsynced.
TEST_F(CrashFileSystemTest, ANewNameLastsOnlyOnceItsDirectoryIsSynced) {
  struct Case {
    const char* what;
    bool sync_file;
    const char* synced_dir;  // nullptr: none
    bool kept;
  } const cases[] = {
      {"file and directory synced", true, "/d", true},
      {"only the file synced", true, nullptr, false},
      {"another directory synced", true, "/e", false},
      {"only the directory synced", false, "/d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem memory;
    CrashFileSystem crash(memory);
    auto file = crash.Create("/d/new");
    ASSERT_TRUE(file);
    ASSERT_TRUE(WriteAt(*file, 0, Filled(600, 'x')));
    if (c.sync_file) {
      ASSERT_TRUE(file->Sync());
    }
    if (c.synced_dir != nullptr) {
      ASSERT_TRUE(crash.SyncDirectory(c.synced_dir));
    }
    const CrashWorld world = crash.Crash(Survivors::kNone);
    EXPECT_EQ(world.files.count("/d/new"), c.kept ? 1u : 0u);
    if (c.kept) {
      // A name without its file's sync holds none of the unsynced bytes.
      EXPECT_EQ(world.files.at("/d/new").bytes.size(), c.sync_file ? 600u : 0u);
    }
    // Whatever was synced, kAll takes the live name with all 600 bytes.
    EXPECT_EQ(crash.Crash(Survivors::kAll).files.at("/d/new").bytes, Filled(600, 'x'));
  }
}

// Before the directory sync, kNone shows only the old name, and 50 drawn crashes give all four
// combinations. After it, the old name is gone and the moved one holds the bytes.
TEST_F(CrashFileSystemTest, RenamesAndRemovalsMayBeLostTillTheDirectorySync) {
  CrashFileSystem crash(memory_);
  ASSERT_TRUE(crash.Rename("/d/old", "/d/moved"));
  CrashWorld none = crash.Crash(Survivors::kNone);
  EXPECT_EQ(none.files.count("/d/old"), 1u);
  EXPECT_EQ(none.files.count("/d/moved"), 0u);
  std::set<std::pair<bool, bool>> seen;
  for (uint64_t seed = 0; seed < 50; ++seed) {
    const CrashWorld world = crash.Crash(Survivors::kDrawn, seed);
    seen.insert({world.files.count("/d/old") == 1, world.files.count("/d/moved") == 1});
  }
  // Both names, either, or neither: each lasts or not on its own.
  EXPECT_EQ(seen.size(), 4u);
  ASSERT_TRUE(crash.SyncDirectory("/d"));
  none = crash.Crash(Survivors::kNone);
  EXPECT_EQ(none.files.count("/d/old"), 0u);
  EXPECT_EQ(none.files.at("/d/moved").bytes, Filled(1024, 'o'));
  EXPECT_TRUE(none.gone.count("/d/old"));
}

// Syncing /d/out makes f's name durable, but not the name /d/out, which lives in /d. With kNone,
// /d/out falls back to absent and takes f with it until /d is synced.
TEST_F(CrashFileSystemTest, FilesInADirectoryWhoseNameIsLostAreLostWithIt) {
  CrashFileSystem crash(memory_);
  ASSERT_TRUE(crash.MakeDirectory("/d/out"));
  auto file = crash.Create("/d/out/f");
  ASSERT_TRUE(file && file->Sync());
  ASSERT_TRUE(crash.SyncDirectory("/d/out"));
  EXPECT_EQ(crash.Crash(Survivors::kNone).files.count("/d/out/f"), 0u);
  ASSERT_TRUE(crash.SyncDirectory("/d"));
  const CrashWorld world = crash.Crash(Survivors::kNone);
  EXPECT_EQ(world.files.count("/d/out/f"), 1u);
  EXPECT_TRUE(world.directories.count("/d/out"));
}

// /b is only ever synced here, so the copy's name lasts once /b is.
TEST_F(CrashFileSystemTest, TheCopyIsFlushedButItsNameIsNot) {
  CrashFileSystem crash(memory_);
  ASSERT_TRUE(crash.Copy("/d/old", "/b/old.bak"));
  EXPECT_EQ(crash.Crash(Survivors::kNone).files.count("/b/old.bak"), 0u);
  ASSERT_TRUE(crash.SyncDirectory("/b"));
  EXPECT_EQ(crash.Crash(Survivors::kNone).files.at("/b/old.bak").bytes, Filled(1024, 'o'));
}

// With a power-off point of 3, the write and the sync are changes 1 and 2. Every later call fails
// and leaves memory_ alone.
TEST_F(CrashFileSystemTest, FromThePowerCutOnNothingChangesBelowAndTheWorldIsInstalled) {
  CrashFileSystem crash(memory_, 3);
  auto file = crash.Open("/d/old", OpenMode::kReadWrite);
  ASSERT_TRUE(file);
  ASSERT_TRUE(WriteAt(*file, 0, Filled(4, 'a')));  // change 1
  ASSERT_TRUE(file->Sync());                       // change 2
  EXPECT_FALSE(WriteAt(*file, 0, Filled(4, 'b')));
  EXPECT_FALSE(file->Sync());
  EXPECT_FALSE(crash.Create("/d/new"));
  EXPECT_FALSE(crash.Delete("/d/old"));
  EXPECT_TRUE(crash.powered_off());
  EXPECT_EQ(crash.changes(), 2u);
  EXPECT_EQ(crash.sync_points(), std::vector<uint64_t>{2});
  file.reset();

  MemoryFileSystem next;
  next.Put("/d/old", Filled(1024, 'o').data(), 1024);
  // The sync left /d/old with nothing unsynced, so any seed gives its synced bytes. The refused
  // Create still touched /d/new, so that name is gone in the world, and removing it leaves only
  // /d/old.
  InstallCrashWorld(next, crash.Crash(Survivors::kDrawn, 7));
  std::vector<uint8_t> want = Filled(1024, 'o');
  std::fill(want.begin(), want.begin() + 4, 'a');
  EXPECT_TRUE(next.Same("/d/old", want.data(), want.size()));
  EXPECT_EQ(next.Paths(), std::vector<std::string>{"/d/old"});
}

}  // namespace
}  // namespace corvex::testing
