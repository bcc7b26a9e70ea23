// The file systems stacked over the real one pass a held directory listing
// down: a layer that dropped it would make every name a pass resolves read
// the whole directory again (minutes for a directory of thousands of
// tables).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/stderr_log.h"
#include "platform/file_system_wrapper.h"
#include "safety/overlay_file_system.h"
#include "safety/undo_journal.h"
#include "testing/change_watch_file_system.h"
#include "testing/fault_file.h"
#include "testing/memory_file_system.h"
#include "testing/readable_file_system.h"
#include "testing/stop_file_system.h"
#include "testing/temp_dir.h"

namespace corvex::cli {
namespace {

// The layers of a stack, the lowest first; each is made over the one before.
using Layer = std::function<std::unique_ptr<FileSystem>(FileSystem&, const std::string& dir)>;

std::unique_ptr<FileSystem> MakeStderrLog(FileSystem& base, const std::string&) {
  return std::make_unique<StderrLogFileSystem>(base);
}
std::unique_ptr<FileSystem> MakeOverlay(FileSystem& base, const std::string&) {
  return std::make_unique<OverlayFileSystem>(base);
}
std::unique_ptr<FileSystem> MakeJournal(FileSystem& base, const std::string& dir) {
  return std::make_unique<JournalFileSystem>(base, dir + "/../fix.undo");
}
std::unique_ptr<FileSystem> MakeFault(FileSystem& base, const std::string&) {
  return std::make_unique<testing::FaultFileSystem>(base);
}
std::unique_ptr<FileSystem> MakeChangeWatch(FileSystem& base, const std::string& dir) {
  return std::make_unique<testing::ChangeWatchFileSystem>(base, dir + "/../fix.undo");
}
std::unique_ptr<FileSystem> MakeStop(FileSystem& base, const std::string&) {
  return std::make_unique<testing::StopFileSystem>(base, 0);
}
std::unique_ptr<FileSystem> MakeReadable(FileSystem& base, const std::string&) {
  return std::make_unique<testing::ReadableFileSystem>(base);
}

struct Stack {
  const char* name;
  std::vector<Layer> layers;
};

// The command line's stacks (a dry run, a fix with an undo journal), then
// each layer on its own, then every layer at once.
const Stack kStacks[] = {
    {"dry_run", {MakeOverlay, MakeStderrLog}},
    {"journalled_fix", {MakeJournal, MakeStderrLog}},
    {"stderr_log", {MakeStderrLog}},
    {"overlay", {MakeOverlay}},
    {"journal", {MakeJournal}},
    {"fault", {MakeFault}},
    {"change_watch", {MakeChangeWatch}},
    {"stop", {MakeStop}},
    {"readable", {MakeReadable}},
    {"all",
     {MakeReadable, MakeStop, MakeChangeWatch, MakeFault, MakeJournal, MakeOverlay, MakeStderrLog}},
};

void PrintTo(const Stack& stack, std::ostream* out) { *out << stack.name; }

struct Built {
  std::vector<std::unique_ptr<FileSystem>> layers;
  FileSystem& top() { return *layers.back(); }
};

Built Build(const Stack& stack, FileSystem& bottom, const std::string& dir) {
  Built built;
  FileSystem* below = &bottom;
  for (const Layer& layer : stack.layers) {
    built.layers.push_back(layer(*below, dir));
    below = built.layers.back().get();
  }
  return built;
}

// The bottom of a stack, telling which listing holds reached it.
class HoldRecorder final : public FileSystemWrapper {
 public:
  explicit HoldRecorder(FileSystem& base) : FileSystemWrapper(base) {}
  void HoldListing(const std::string& dir) override {
    held.push_back(dir);
    FileSystemWrapper::HoldListing(dir);
  }
  void ReleaseListing() override {
    ++released;
    FileSystemWrapper::ReleaseListing();
  }
  std::vector<std::string> held;
  int released = 0;
};

class FileSystemStackTest : public ::testing::TestWithParam<Stack> {};

TEST_P(FileSystemStackTest, AListingHoldReachesTheBottom) {
  testing::MemoryFileSystem memory;
  HoldRecorder bottom(memory);
  Built stack = Build(GetParam(), bottom, "tables");
  {
    ListingHold hold(stack.top(), "tables");
    EXPECT_EQ(bottom.held, std::vector<std::string>{"tables"});
    EXPECT_EQ(bottom.released, 0);
  }
  EXPECT_EQ(bottom.released, 1);
}

TEST_P(FileSystemStackTest, AHeldListingResolvesEveryNameFromOneRead) {
  testing::TempDir root;
  const std::string dir = root / "tables";
  std::filesystem::create_directory(dir);
  for (int i = 0; i < 20; ++i) std::ofstream(dir + "/t" + std::to_string(i) + ".kvf") << "x";
  // A directory changed moments ago is read again for names it lacks.
  std::filesystem::last_write_time(
      dir, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  Built stack = Build(GetParam(), RealFileSystem(), dir);
  FileSystem& fs = stack.top();
  const uint64_t before = DirectoryReadsForResolving();
  {
    ListingHold hold(fs, dir);
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(fs.Exists(dir + "/T" + std::to_string(i) + ".KVF")) << i;
      EXPECT_FALSE(fs.Exists(dir + "/T" + std::to_string(i) + ".KVB")) << i;
    }
  }
  EXPECT_LE(DirectoryReadsForResolving() - before, 1u);
}

INSTANTIATE_TEST_SUITE_P(Layers, FileSystemStackTest, ::testing::ValuesIn(kStacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvex::cli
