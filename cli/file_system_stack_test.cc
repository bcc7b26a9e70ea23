// The file systems the command line stacks over the real one pass a held
// directory listing down: a decorator that dropped it would make every name
// a pass resolves read the whole directory again (minutes for a directory of
// thousands of tables).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "cli/stderr_log.h"
#include "safety/overlay_file_system.h"
#include "safety/undo_journal.h"
#include "testing/temp_dir.h"

namespace corvex::cli {
namespace {

struct Stack {
  const char* name;
  std::function<std::unique_ptr<FileSystem>(FileSystem&, const std::string& dir)> make;
};

const Stack kStacks[] = {
    {"stderr_log", [](FileSystem& base,
                      const std::string&) { return std::make_unique<StderrLogFileSystem>(base); }},
    {"overlay", [](FileSystem& base,
                   const std::string&) { return std::make_unique<OverlayFileSystem>(base); }},
    {"journal",
     [](FileSystem& base, const std::string& dir) {
       return std::make_unique<JournalFileSystem>(base, dir + "/../fix.undo");
     }},
};

class FileSystemStackTest : public ::testing::TestWithParam<Stack> {};

TEST_P(FileSystemStackTest, AHeldListingResolvesEveryNameFromOneRead) {
  testing::TempDir root;
  const std::string dir = root / "tables";
  std::filesystem::create_directory(dir);
  for (int i = 0; i < 20; ++i) std::ofstream(dir + "/t" + std::to_string(i) + ".kvf") << "x";
  // A directory changed moments ago is read again for names it lacks.
  std::filesystem::last_write_time(
      dir, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  std::unique_ptr<FileSystem> fs = GetParam().make(RealFileSystem(), dir);
  const uint64_t before = DirectoryReadsForResolving();
  {
    ListingHold hold(*fs, dir);
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(fs->Exists(dir + "/T" + std::to_string(i) + ".KVF")) << i;
      EXPECT_FALSE(fs->Exists(dir + "/T" + std::to_string(i) + ".KVB")) << i;
    }
  }
  EXPECT_LE(DirectoryReadsForResolving() - before, 1u);
}

INSTANTIATE_TEST_SUITE_P(Decorators, FileSystemStackTest, ::testing::ValuesIn(kStacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex::cli
