#include "cli/undo_command.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/interrupt.h"
#endif

#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "safety/undo_journal.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex::cli {
namespace {

using corvex::testing::ReadBytes;
using corvex::testing::WriteBytes;

// A file in a temporary directory with one journalled change.
class UndoCommandTest : public ::testing::Test {
 protected:
  UndoCommandTest() {
    EXPECT_TRUE(WriteBytes(table_, original_));
    JournalFileSystem fs(RealFileSystem(), journal_);
    std::string error;
    EXPECT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open(table_, OpenMode::kReadWrite);
    EXPECT_TRUE(file && SeekTo(*file, 2) && file->Write("XY", 2) == 2 && file->SetLength(3));
    file.reset();
    EXPECT_TRUE(fs.Finish(&error)) << error;
  }

  int Run(const std::string& path) {
    out_.str("");
    err_.str("");
    return RunUndoCommand(path, out_, err_);
  }

  corvex::testing::TempDir dir_;
  const std::string table_ = dir_ / "T.KVF";
  const std::string journal_ = dir_ / "fix.undo";
  const std::vector<uint8_t> original_ = {1, 2, 3, 4, 5, 6};
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(UndoCommandTest, RestoresThenFindsNothingLeftToDo) {
  EXPECT_EQ(Run(journal_), 0) << err_.str();
  EXPECT_EQ(out_.str(), "restored " + table_ + "\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(ReadBytes(table_) == original_);
  EXPECT_EQ(Run(journal_), 0) << err_.str();
  EXPECT_EQ(out_.str(), "unchanged " + table_ + "\n");
}

TEST_F(UndoCommandTest, ARefusalIsEightAndNoUndoFileSixteen) {
  ASSERT_TRUE(WriteBytes(table_, {1, 7, 'X'}));  // a byte the fix left, changed
  EXPECT_EQ(Run(journal_), kExitUnjudged);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str().rfind("corvex: '" + table_ + "' has changed since the fix", 0), 0u)
      << err_.str();

  EXPECT_EQ(Run(dir_ / "none.undo"), kExitUsage);
  EXPECT_EQ(err_.str(), "corvex: no such undo file: '" + (dir_ / "none.undo") + "'\n");
  const std::string notes = dir_ / "notes.txt";
  ASSERT_TRUE(WriteBytes(notes, std::vector<uint8_t>(40, 'n')));
  EXPECT_EQ(Run(notes), kExitUsage);
  EXPECT_EQ(err_.str(), "corvex: '" + notes + "' is not an undo file\n");
  // Shorter than a header, it may be a journal that lost what the fix
  // changed: not "nothing to undo", and not a usage error.
  for (const size_t size : {0, 8, 15}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> cut = ReadBytes(journal_);
    cut.resize(size);
    ASSERT_TRUE(WriteBytes(journal_, cut));
    EXPECT_EQ(Run(journal_), kExitUnjudged);
    EXPECT_EQ(err_.str().rfind("corvex: '" + journal_ + "' is not an undo file", 0), 0u)
        << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
}

#ifndef _WIN32
// A file the fix reached by its upper-case entry name is named as on disk.
TEST(UndoCommandNames, PathsAreShownAsSpelledOnDisk) {
  corvex::testing::TempDir dir;
  const std::string on_disk = dir / "counters.kvf";
  const std::string journal = dir / "fix.undo";
  ASSERT_TRUE(WriteBytes(on_disk, {1, 2, 3, 4}));
  {
    JournalFileSystem fs(RealFileSystem(), journal);
    std::string error;
    ASSERT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open(dir / "COUNTERS.KVF", OpenMode::kReadWrite);
    ASSERT_TRUE(file && SeekTo(*file, 1) && file->Write("X", 1) == 1);
    file.reset();
    ASSERT_TRUE(fs.Finish(&error)) << error;
  }
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunUndoCommand(journal, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "restored " + on_disk + "\n");
  EXPECT_TRUE(ReadBytes(on_disk) == std::vector<uint8_t>({1, 2, 3, 4}));
}
#endif

#ifndef _WIN32
// SIGTERM, SIGINT and SIGHUP do not stop an undo: it finishes, and the status says
// it was interrupted.
TEST_F(UndoCommandTest, AnInterruptWaitsForTheUndoAndAdds32) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ASSERT_TRUE(WriteBytes(table_, {1, 2, 'X'}));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // As if it came once the undo had begun.
      CatchInterrupts();
      std::raise(signal_number);
      std::ostringstream out;
      std::ostringstream err;
      ::_exit(RunUndoCommand(journal_, out, err));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kExitInterrupted);
    EXPECT_TRUE(ReadBytes(table_) == original_);
  }
}
#endif

}  // namespace
}  // namespace corvex::cli
