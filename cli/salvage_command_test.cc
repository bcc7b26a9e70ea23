/*
 * Tests MakeOutputDirectory on a real temporary directory and on an in-memory disk wrapped to
 * simulate a power cut. They check that every missing level is created, that an existing directory
 * is accepted, that a path under a file is refused, and that the new name is durable.
 */
#include "cli/salvage_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/crash_file_system.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"

namespace corvex::cli {
namespace {

TEST(MakeOutputDirectory, MakesEveryMissingLevelAcceptsOneThatStandsAndRefusesAFile) {
  testing::TempDir dir;
  std::string error;
  const std::string deep = dir / "a/b/out/";
  ASSERT_TRUE(MakeOutputDirectory(RealFileSystem(), deep, &error)) << error;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/out"));
  EXPECT_TRUE(MakeOutputDirectory(RealFileSystem(), dir / "a/b/out", &error)) << error;
  ASSERT_TRUE(RealFileSystem().Create(dir / "file"));
  // A path below a regular file can never become a directory, so the call fails and must leave a
  // non-empty reason.
  EXPECT_FALSE(MakeOutputDirectory(RealFileSystem(), dir / "file/out", &error));
  EXPECT_NE(error, "");
}

TEST(MakeOutputDirectory, ItsNameOutlastsAPowerCutOnceItIsMade) {
  testing::MemoryFileSystem disk;
  testing::CrashFileSystem crash(disk);
  std::string error;
  ASSERT_TRUE(MakeOutputDirectory(crash, "/disk/out", &error)) << error;
  // The salvage's files go in next: whatever else a power cut takes, the
  // directory that holds them stays.
  EXPECT_EQ(crash.Crash(testing::Survivors::kNone).directories.count("/disk/out"), 1u);
}

}  // namespace
}  // namespace corvex::cli
