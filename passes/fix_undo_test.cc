// The fix pass through the undo journal, on damaged tables and memo files:
// the journal changes nothing the fix writes; undo gives every file back
// byte for byte after a complete fix and after a fix stopped at any write
// (its own journal writes included); and after a later change to a file it
// refuses and changes nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/undo_journal.h"
#include "testing/fix_journal_run.h"

namespace corvex {
namespace {

using testing::DirBytes;
using testing::FixJournalRun;
using testing::FixtureKind;
using testing::ReadDirBytes;

constexpr int kStoppedExit = 77;

// Below the journal: counts the writes and length changes of the files the
// fix opens for writing and of the journal, and ends the process at the
// `stop_at`-th (0: never). A journal write stopped puts half its bytes
// first, so the journal ends in a torn record.
class StopFileSystem final : public FileSystem {
 public:
  StopFileSystem(FileSystem& base, std::string journal, int stop_at)
      : base_(base), journal_(std::move(journal)), stop_at_(stop_at) {}

  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override {
    auto file = base_.Open(path, mode);
    return mode == OpenMode::kReadWrite ? Wrap(std::move(file), false) : std::move(file);
  }
  std::unique_ptr<File> OpenShared(const std::string& path) override {
    return Wrap(base_.OpenShared(path), false);
  }
  std::unique_ptr<File> Create(const std::string& path) override {
    auto file = base_.Create(path);
    return path == journal_ ? Wrap(std::move(file), true) : std::move(file);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  bool Delete(const std::string& path) override { return base_.Delete(path); }
  bool Copy(const std::string& from, const std::string& to, int* error) override {
    return base_.Copy(from, to, error);
  }
  void HoldListing(const std::string& dir) override { base_.HoldListing(dir); }
  void ReleaseListing() override { base_.ReleaseListing(); }

  int count() const { return count_; }
  int journal_count() const { return journal_count_; }

 private:
  class Counted final : public File {
   public:
    Counted(std::unique_ptr<File> base, StopFileSystem& fs, bool journal)
        : base_(std::move(base)), fs_(fs), journal_(journal) {}
    int64_t Read(void* buf, uint64_t n) override { return base_->Read(buf, n); }
    int64_t Write(const void* buf, uint64_t n) override {
      if (fs_.Stops(journal_)) {
        if (journal_) base_->Write(buf, n / 2);
        ::_exit(kStoppedExit);
      }
      return base_->Write(buf, n);
    }
    int64_t Seek(int64_t offset, SeekFrom from) override { return base_->Seek(offset, from); }
    BufferedBytes Buffered() override { return base_->Buffered(); }
    bool Sync() override { return base_->Sync(); }
    bool SetLength(uint64_t length) override {
      if (fs_.Stops(journal_)) ::_exit(kStoppedExit);
      return base_->SetLength(length);
    }
    bool Identify(FileIdentity* id) override { return base_->Identify(id); }

   private:
    std::unique_ptr<File> base_;
    StopFileSystem& fs_;
    bool journal_;
  };

  std::unique_ptr<File> Wrap(std::unique_ptr<File> file, bool journal) {
    if (!file) return nullptr;
    return std::make_unique<Counted>(std::move(file), *this, journal);
  }
  bool Stops(bool journal) {
    journal_count_ += journal ? 1 : 0;
    return ++count_ == stop_at_;
  }

  FileSystem& base_;
  std::string journal_;
  int stop_at_;
  int count_ = 0;
  int journal_count_ = 0;
};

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
  return out << testing::FixtureKindName(f.kind) << " seed " << f.seed;
}

const Fixture kFixtures[] = {
    {FixtureKind::kMemoV1, 327744, "Copied record"},             // and a truncation
    {FixtureKind::kMemoV0, 262158, "Successfully reset transaction bits"},
    {FixtureKind::kEncrypted, 196686, "Successfully truncated"},
    {FixtureKind::kMemoV0, 262168, "Copied record"},
};

class FixUndoTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixUndoTest, UndoGivesBackEveryFileAfterTheFix) {
  FixJournalRun run(GetParam().kind, GetParam().seed);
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
    ASSERT_EQ(UndoJournal(RealFileSystem(), run.journal(), &message, &files),
              UndoStatus::kRestored)
        << message;
    EXPECT_TRUE(ReadDirBytes(run.tables()) == run.original());
    ASSERT_FALSE(files.empty());
    for (const UndoneFile& f : files) EXPECT_EQ(f.changed, !again) << f.path;
  }
}

// For each k, a fix stopped at its k-th write or length change (of a table,
// a memo file or the journal), then undo; and the same after a complete fix.
TEST_P(FixUndoTest, UndoGivesBackEveryFileAfterAFixStoppedAtAnyWrite) {
  FixJournalRun run(GetParam().kind, GetParam().seed);
  ASSERT_TRUE(run.selected());
  StopFileSystem counting(RealFileSystem(), run.journal(), 0);
  ASSERT_TRUE(JournalledFix(run, counting));
  const int writes = counting.count();
  ASSERT_GT(counting.journal_count(), 1);
  ASSERT_GT(writes, counting.journal_count());

  for (int k = 1; k <= writes + 1; ++k) {
    SCOPED_TRACE("stopped at write " + std::to_string(k) + " of " + std::to_string(writes));
    run.Restore();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StopFileSystem stopping(RealFileSystem(), run.journal(), k);
      ::_exit(JournalledFix(run, stopping) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), k <= writes ? kStoppedExit : 0);
    std::string message;
    ASSERT_EQ(UndoJournal(RealFileSystem(), run.journal(), &message), UndoStatus::kRestored)
        << message;
    ASSERT_TRUE(ReadDirBytes(run.tables()) == run.original());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixUndoTest, ::testing::ValuesIn(kFixtures));

// After the fix, another program changes a table; undo then refuses and
// changes no file, the journal included.
TEST(FixUndoRefusalTest, ALaterChangeToATableRefusesTheUndo) {
  const struct {
    const char* name;
    void (*change)(const std::string& table, const std::vector<uint8_t>& original);
    const char* says;
  } cases[] = {
      {"a byte the fix wrote, written again",
       [](const std::string& table, const std::vector<uint8_t>& original) {
         std::vector<uint8_t> bytes = testing::ReadBytes(table);
         size_t at = 0;
         while (at < bytes.size() && at < original.size() && bytes[at] == original[at]) ++at;
         ASSERT_LT(at, bytes.size());
         // Neither what the fix wrote nor what was there before.
         bytes[at] = static_cast<uint8_t>(bytes[at] + 1);
         if (at < original.size() && bytes[at] == original[at]) ++bytes[at];
         ASSERT_TRUE(testing::WriteBytes(table, bytes));
       },
       "has changed since the fix"},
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
    c.change(run.table_path(), run.original().at(std::filesystem::path(run.table_path()).filename()));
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
