// The journal's writer against a model of the files (what every read, view
// and size query must show while writes are held), its write-ahead order,
// its failures, and the undo's checks on journals made here.

#include "platform/undo_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/undo_journal_format.h"
#include "testing/fault_file.h"
#include "testing/memory_file_system.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::ReadBytes;
using testing::WriteBytes;

// Below the journal: notes, at each change to a file other than the
// journal, whether the journal then held bytes not yet synced.
class OrderFileSystem final : public FileSystem {
 public:
  // journal is the path whose handles count as the journal's; writes and length changes through
  // any other path count as changes.
  OrderFileSystem(FileSystem& base, std::string journal) : base_(base), journal_(journal) {}

  // Every handle is wrapped so its writes, cuts and syncs are seen; a null handle from base stays
  // null.
  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override {
    return Wrap(base_.Open(path, mode), path);
  }
  std::unique_ptr<File> OpenShared(const std::string& path) override {
    return Wrap(base_.OpenShared(path), path);
  }
  std::unique_ptr<File> Create(const std::string& path) override {
    return Wrap(base_.Create(path), path);
  }
  // Existence checks, deletes and copies pass straight through and are not counted.
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  bool Delete(const std::string& path) override { return base_.Delete(path); }
  bool Copy(const std::string& from, const std::string& to, int* error) override {
    return base_.Copy(from, to, error);
  }

  // Writes and length changes made to files other than the journal.
  int changes = 0;
  int changes_ahead_of_journal = 0;  // made while journal bytes were unsynced
  // Syncs through the journal's handles, counted whether or not the base sync then succeeds.
  int journal_syncs = 0;
  // Set by any write or length change to the journal, cleared by its next sync.
  bool journal_unsynced = false;

 private:
  class Watched final : public File {
   public:
    Watched(std::unique_ptr<File> base, OrderFileSystem& fs, bool journal)
        : base_(std::move(base)), fs_(fs), journal_(journal) {}
    int64_t Read(void* buf, uint64_t n) override { return base_->Read(buf, n); }
    // Noted before the write is passed on, so it records the journal's state at the moment the
    // file changes.
    int64_t Write(const void* buf, uint64_t n) override {
      Changing();
      return base_->Write(buf, n);
    }
    int64_t Seek(int64_t offset, SeekFrom from) override { return base_->Seek(offset, from); }
    BufferedBytes Buffered() override { return base_->Buffered(); }
    bool Sync() override {
      if (journal_) {
        fs_.journal_unsynced = false;
        ++fs_.journal_syncs;
      }
      return base_->Sync();
    }
    // A cut or extension changes the file as a write does, so it is noted the same way.
    bool SetLength(uint64_t length) override {
      Changing();
      return base_->SetLength(length);
    }
    bool Identify(FileIdentity* id) override { return base_->Identify(id); }

   private:
    // A journal change only marks the journal unsynced; a change to any other file is counted, and
    // counted again as ahead of the journal if the journal then held unsynced bytes.
    void Changing() {
      if (journal_) {
        fs_.journal_unsynced = true;
        return;
      }
      ++fs_.changes;
      if (fs_.journal_unsynced) ++fs_.changes_ahead_of_journal;
    }
    std::unique_ptr<File> base_;
    OrderFileSystem& fs_;
    bool journal_;
  };

  std::unique_ptr<File> Wrap(std::unique_ptr<File> file, const std::string& path) {
    if (!file) return nullptr;
    // The journal is known only by exact equality of its path with the one given to the
    // constructor.
    return std::make_unique<Watched>(std::move(file), *this, path == journal_);
  }

  FileSystem& base_;
  std::string journal_;
};

// Random writes (inside, across and past the end, some larger than a
// batch), reads, views, size queries, cuts and extensions through the
// journal, each checked against a model of the file.
class ModelRun {
 public:
  ModelRun(File& file, std::vector<uint8_t>& model, uint32_t seed)
      : file_(file), model_(model), random_(seed) {}

  // One operation is drawn from 0 to 99: 45 in 100 are writes, 25 reads, 15 views, 7 end seeks, 5
  // length changes and 3 syncs.
  void Step() {
    const uint64_t size = model_.size();
    const int op = Pick(0, 99);
    if (op < 45) {
      // One write in ten starts past the end, by up to 5000 bytes, leaving a gap.
      const uint64_t at = Pick(0, 9) == 0 ? size + Pick(0, 5000) : Pick(0, size);
      // About one write in 61 is kHeldBytes plus 100 bytes long; the rest are 1 to 3000 bytes.
      const uint64_t n = Pick(0, 60) == 0 ? JournalFileSystem::kHeldBytes + 100 : Pick(1, 3000);
      std::vector<uint8_t> bytes(n);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
      ASSERT_TRUE(SeekTo(file_, at));
      ASSERT_EQ(file_.Write(bytes.data(), n), static_cast<int64_t>(n));
      // The model grows before the copy, so a write past the end leaves zeros in the gap, which
      // the file must read back as well.
      if (model_.size() < at + n) model_.resize(at + n);
      std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<int64_t>(at));
    } else if (op < 70) {
      const uint64_t at = Pick(0, size + 100);
      const uint64_t n = Pick(1, 5000);
      std::vector<uint8_t> got(n);
      ASSERT_TRUE(SeekTo(file_, at));
      const int64_t read = file_.Read(got.data(), n);
      // A read at or past the end gives 0 bytes, otherwise what lies between at and the end, at
      // most n: with size 100, at 95 and n 10, 5 bytes.
      const uint64_t want = at >= size ? 0 : std::min(n, size - at);
      ASSERT_EQ(read, static_cast<int64_t>(want)) << "at " << at;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<int64_t>(want),
                             model_.begin() + static_cast<int64_t>(at)))
          << "read at " << at;
    } else if (op < 85) {
      const uint64_t at = Pick(0, size);
      ASSERT_TRUE(SeekTo(file_, at));
      const BufferedBytes view = file_.Buffered();
      // A view may be empty but must not reach past the model's end, and what it shows must match
      // the model from at.
      ASSERT_LE(at + view.size, size);
      ASSERT_TRUE(view.size == 0 || std::memcmp(view.data, model_.data() + at, view.size) == 0)
          << "view at " << at;
    } else if (op < 92) {
      // The end seek must give the model's size, every held write and cut included.
      ASSERT_EQ(file_.Seek(0, SeekFrom::kEnd), static_cast<int64_t>(size));
    } else if (op < 97) {
      // Half the length changes cut to somewhere in the file, the other half extend it by up to
      // 4000 bytes, which the model fills with zeros.
      const uint64_t length = Pick(0, 1) == 0 ? Pick(0, size) : size + Pick(0, 4000);
      ASSERT_TRUE(file_.SetLength(length));
      model_.resize(length);
    } else {
      ASSERT_TRUE(file_.Sync());
    }
  }

 private:
  uint64_t Pick(uint64_t low, uint64_t high) {
    // Both bounds can be drawn.
    return std::uniform_int_distribution<uint64_t>(low, high)(random_);
  }

  File& file_;
  std::vector<uint8_t>& model_;
  std::mt19937_64 random_;
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // The i / 251 term breaks the period of 256 that i * 7 alone would have; seed 1 starts 1, 8, 15.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

TEST(JournalFileSystemTest, ReadsSeeEveryHeldWriteAndUndoRestoresTheFiles) {
  testing::TempDir dir;
  const std::string journal = dir / "run.undo";
  const std::vector<std::string> paths = {dir / "a.kvf", dir / "b.kvb"};
  // 3 << 19 is 1572864 bytes for the first file; the second has 20000.
  std::vector<std::vector<uint8_t>> originals = {Pattern(3 << 19, 1), Pattern(20000, 2)};
  for (size_t k = 0; k < paths.size(); ++k) ASSERT_TRUE(WriteBytes(paths[k], originals[k]));

  // The order check sits below the journal, so it sees the journal's own writes and syncs and
  // every change passed on to the files.
  OrderFileSystem order(RealFileSystem(), journal);
  std::vector<std::vector<uint8_t>> models = originals;
  {
    JournalFileSystem fs(order, journal);
    std::string error;
    ASSERT_TRUE(fs.Start(&error)) << error;
    std::vector<std::unique_ptr<File>> files;
    for (const std::string& path : paths) files.push_back(fs.Open(path, OpenMode::kReadWrite));
    ASSERT_TRUE(files[0] && files[1]);
    ModelRun a(*files[0], models[0], 7);
    ModelRun b(*files[1], models[1], 8);
    // The two files' steps alternate so their records interleave in one journal, and the loop
    // stops at the first fatal failure.
    for (int step = 0; step < 600 && !HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      a.Step();
      if (!HasFatalFailure()) b.Step();
    }
    // Finish runs while both handles are still open; they close when the scope ends.
    ASSERT_TRUE(fs.Finish(&error)) << error;
  }
  EXPECT_GT(order.changes, 100);
  // No file may change while the journal holds bytes not yet synced, so the old bytes of each
  // change are on disk before it.
  EXPECT_EQ(order.changes_ahead_of_journal, 0);
  // Batches: far fewer syncs than changes.
  EXPECT_LT(order.journal_syncs, order.changes / 2);
  // Once Finish returns, each file on disk must match its model.
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_TRUE(ReadBytes(paths[k]) == models[k]);

  std::string message;
  std::vector<UndoneFile> undone;
  // The undo copies the journal's old bytes back into both files and lists each file it visited,
  // in the order first changed.
  ASSERT_EQ(UndoJournal(RealFileSystem(), journal, &message, &undone), UndoStatus::kRestored)
      << message;
  ASSERT_EQ(undone.size(), 2u);
  for (size_t k = 0; k < paths.size(); ++k) {
    EXPECT_TRUE(ReadBytes(paths[k]) == originals[k]) << paths[k];
    EXPECT_EQ(undone[k].path, paths[k]);
    EXPECT_TRUE(undone[k].changed);
  }
  // The writes overlapped one another, so a second undo finds ranges that
  // hold neither of a later record's versions, and must still see that the
  // files are as before.
  undone.clear();
  // A second undo, over files already restored, must still succeed and report each file unchanged.
  ASSERT_EQ(UndoJournal(RealFileSystem(), journal, &message, &undone), UndoStatus::kRestored)
      << message;
  for (const UndoneFile& f : undone) EXPECT_FALSE(f.changed) << f.path;
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_TRUE(ReadBytes(paths[k]) == originals[k]);
}

// Only changes through read-write or shared opens may add to the journal.
TEST(JournalFileSystemTest, OnlyReadWriteAndSharedOpensAreJournalled) {
  testing::MemoryFileSystem base;
  const std::vector<uint8_t> bytes = Pattern(100, 3);
  base.Put("t.kvf", bytes.data(), bytes.size());
  JournalFileSystem fs(base, "j.undo");
  // No change can be made before there is a journal to take it.
  EXPECT_EQ(fs.Open("t.kvf", OpenMode::kReadWrite), nullptr);
  std::string error;
  ASSERT_TRUE(fs.Start(&error)) << error;
  // The journal's size right after Start is the baseline; any record added later shows as growth.
  const size_t empty = base.Find("j.undo")->size();
  {
    // A created file's writes and a read-only open must add nothing.
    auto log = fs.Create("x.log");
    ASSERT_EQ(log->Write("line", 4), 4);
    auto read = fs.Open("t.kvf", OpenMode::kRead);
    ASSERT_NE(read, nullptr);
    ASSERT_TRUE(fs.Finish(&error));
  }
  EXPECT_EQ(base.Find("j.undo")->size(), empty);
  {
    auto file = fs.OpenShared("t.kvf");
    // A shared open is journalled, so this cut from 100 bytes to 40 grows the journal.
    ASSERT_TRUE(file->SetLength(40));
    ASSERT_TRUE(fs.Finish(&error));
  }
  EXPECT_GT(base.Find("j.undo")->size(), empty);
}

TEST(JournalFileSystemTest, StartRefusesAnExistingPath) {
  testing::MemoryFileSystem base;
  const std::vector<uint8_t> kept = Pattern(10, 4);
  base.Put("j.undo", kept.data(), kept.size());
  JournalFileSystem fs(base, "j.undo");
  std::string error;
  // Start must fail rather than overwrite an existing file, and its message says why.
  EXPECT_FALSE(fs.Start(&error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  // The existing bytes must be left exactly as they were.
  EXPECT_TRUE(base.Same("j.undo", kept.data(), kept.size()));
}

// A journal that cannot be written or synced stops every change: the file
// keeps its bytes, and the writes, syncs and Finish that follow fail.
TEST(JournalFileSystemTest, AJournalFailureLeavesTheFileAsItWas) {
  const struct {
    testing::FaultOp op;
    bool short_result;
  } cases[] = {{testing::FaultOp::kWrite, false},
               {testing::FaultOp::kWrite, true},
               {testing::FaultOp::kSync, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    testing::MemoryFileSystem memory;
    const std::vector<uint8_t> bytes = Pattern(5000, 5);
    memory.Put("t.kvf", bytes.data(), bytes.size());
    testing::FaultFileSystem faults(memory);
    // The first write and sync of the journal are its header's.
    faults.Add({c.op, ".undo", 2, c.short_result});
    JournalFileSystem fs(faults, "j.undo");
    std::string error;
    ASSERT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open("t.kvf", OpenMode::kReadWrite);
    ASSERT_NE(file, nullptr);
    const uint8_t change[3] = {9, 9, 9};
    ASSERT_TRUE(SeekTo(*file, 10));
    // This write's own result is not checked; the cases require only that the sync after it fail.
    file->Write(change, sizeof change);
    EXPECT_FALSE(file->Sync());
    // After the journal has failed, writes return -1 and length changes fail, so no change reaches
    // the file.
    EXPECT_EQ(file->Write(change, sizeof change), -1);
    EXPECT_FALSE(file->SetLength(1));
    EXPECT_FALSE(fs.Finish(&error));
    // Finish must fail too, and its error must name the journal.
    EXPECT_NE(error.find("j.undo"), std::string::npos) << error;
    // The file must still hold every original byte.
    EXPECT_TRUE(memory.Same("t.kvf", bytes.data(), bytes.size()));
  }
}

// A journal made by writes to a file in memory, for the undo's checks.
class UndoCheckTest : public ::testing::Test {
 public:
  // Three 50-byte writes of 0xEE at 100, 1000 and 2000, each followed by a sync, leave a journal
  // with the old bytes of three ranges; fixed_ and journal_ keep both results so each case can
  // start from them.
  UndoCheckTest() {
    memory_.Put("t.kvf", original_.data(), original_.size());
    JournalFileSystem fs(memory_, "j.undo");
    std::string error;
    EXPECT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open("t.kvf", OpenMode::kReadWrite);
    const std::vector<uint8_t> change(50, 0xEE);
    for (uint64_t at : {100u, 1000u, 2000u}) {
      EXPECT_TRUE(SeekTo(*file, at));
      EXPECT_EQ(file->Write(change.data(), change.size()), 50);
      EXPECT_TRUE(file->Sync());
    }
    // The handle is closed before Finish.
    file.reset();
    EXPECT_TRUE(fs.Finish(&error)) << error;
    fixed_ = *memory_.Find("t.kvf");
    journal_ = *memory_.Find("j.undo");
  }

  UndoStatus Undo() {
    // Cleared first so a message from an earlier call cannot satisfy a later check.
    message_.clear();
    return UndoJournal(memory_, "j.undo", &message_);
  }

  testing::MemoryFileSystem memory_;
  const std::vector<uint8_t> original_ = Pattern(4000, 6);
  std::vector<uint8_t> fixed_;
  std::vector<uint8_t> journal_;
  std::string message_;
};

TEST_F(UndoCheckTest, RefusesWhatNeitherTheFixNorTheFileBeforeItExplains) {
  const struct {
    const char* name;
    std::function<void(UndoCheckTest&)> change;
    const char* says;
  } cases[] = {
      {"a byte the fix wrote changed since",
       [](UndoCheckTest& t) {
         std::vector<uint8_t> bytes = t.fixed_;
         // Byte 1020 lies inside the write at 1000, so the refusal must name bytes 1000 to 1049.
         bytes[1020] = 0x11;
         t.memory_.Put("t.kvf", bytes.data(), bytes.size());
       },
       "bytes 1000 to 1049"},
      {"bytes appended since",
       [](UndoCheckTest& t) {
         std::vector<uint8_t> bytes = t.fixed_;
         // One byte more than the fix left must also be refused.
         bytes.push_back(1);
         t.memory_.Put("t.kvf", bytes.data(), bytes.size());
       },
       "has changed since the fix"},
      {"another file under the name",
       [](UndoCheckTest& t) {
         // Removing and putting the name again makes another file under it, which the undo must
         // refuse even though the bytes are the same.
         t.memory_.Remove("t.kvf");
         t.memory_.Put("t.kvf", t.fixed_.data(), t.fixed_.size());
       },
       "is not the file the fix changed"},
      {"the file gone", [](UndoCheckTest& t) { t.memory_.Remove("t.kvf"); }, "cannot open 't.kvf'"},
      {"the journal damaged before its last record",
       [](UndoCheckTest& t) {
         std::vector<uint8_t> bytes = t.journal_;
         // A bit flipped 20 bytes past the header lies in a record before the last, so it cannot
         // be taken for a torn end and the undo refuses.
         bytes[journal::kHeaderSize + 20] ^= 1;
         t.memory_.Put("j.undo", bytes.data(), bytes.size());
       },
       "damaged at byte 16"},
      {"a journal of another version",
       [](UndoCheckTest& t) {
         std::vector<uint8_t> bytes = t.journal_;
         // Byte 8 is the low byte of the version word that PutHeader writes.
         bytes[8] = 2;
         t.memory_.Put("j.undo", bytes.data(), bytes.size());
       },
       "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the file and journal as the fix left them.
    memory_.Put("t.kvf", fixed_.data(), fixed_.size());
    memory_.Put("j.undo", journal_.data(), journal_.size());
    c.change(*this);
    const std::vector<uint8_t>* before = memory_.Find("t.kvf");
    // The file's bytes and the journal before the undo, to check that a refusal changes neither.
    const std::vector<uint8_t> table = before ? *before : std::vector<uint8_t>{};
    const std::vector<uint8_t> journal = *memory_.Find("j.undo");
    EXPECT_EQ(Undo(), UndoStatus::kRefused) << message_;
    EXPECT_NE(message_.find(c.says), std::string::npos) << message_;
    // A refusal must keep the file present or absent as it was, its bytes as they were, and the
    // journal untouched.
    EXPECT_EQ(before != nullptr, memory_.Find("t.kvf") != nullptr);
    if (before != nullptr) {
      EXPECT_TRUE(*memory_.Find("t.kvf") == table);
    }
    EXPECT_TRUE(*memory_.Find("j.undo") == journal);
  }
}

TEST_F(UndoCheckTest, IgnoresATornLastRecord) {
  // The fix stopped while appending its last record, whose write was
  // therefore never made.
  std::vector<uint8_t> torn = journal_;
  // Cutting the last 10 bytes leaves the last record incomplete.
  torn.resize(torn.size() - 10);
  std::vector<uint8_t> made = fixed_;
  // The file is made as if the write at 2000 never happened: those 50 bytes are the originals.
  std::copy(original_.begin() + 2000, original_.begin() + 2050, made.begin() + 2000);
  const struct {
    const char* name;
    std::vector<uint8_t> journal;
  } cases[] = {{"short", torn}, {"broken", [&] {
                                   std::vector<uint8_t> bad = journal_;
                                   // Flipping a bit 30 bytes from the end damages the last record,
                                   // which carries the 50 old bytes of the write at 2000.
                                   bad[bad.size() - 30] ^= 0x40;
                                   return bad;
                                 }()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.Put("t.kvf", made.data(), made.size());
    memory_.Put("j.undo", c.journal.data(), c.journal.size());
    // Either way the earlier records restore 100 and 1000, and the file must end equal to the
    // original.
    EXPECT_EQ(Undo(), UndoStatus::kRestored) << message_;
    EXPECT_TRUE(memory_.Same("t.kvf", original_.data(), original_.size()));
  }
}

TEST_F(UndoCheckTest, TellsAMissingFileOrAnotherKindOfFileFromAJournal) {
  const std::string text = "not a journal at all";
  memory_.Put("notes.txt", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string message;
  // A missing path is reported as not a journal, with its own wording.
  EXPECT_EQ(UndoJournal(memory_, "missing.undo", &message), UndoStatus::kNotAJournal);
  EXPECT_NE(message.find("no such undo file"), std::string::npos) << message;
  // A file without the journal's header is reported as not an undo file.
  EXPECT_EQ(UndoJournal(memory_, "notes.txt", &message), UndoStatus::kNotAJournal);
  EXPECT_NE(message.find("is not an undo file"), std::string::npos) << message;
  // A fix stopped while writing the journal's header had changed nothing.
  memory_.Put("j.undo", journal_.data(), 5);
  // Five bytes are fewer than the 16 that PutHeader writes, so the fix changed nothing and the
  // undo succeeds, leaving the file as fixed.
  EXPECT_EQ(UndoJournal(memory_, "j.undo", &message), UndoStatus::kRestored) << message;
  EXPECT_TRUE(memory_.Same("t.kvf", fixed_.data(), fixed_.size()));
}

}  // namespace
}  // namespace corvex
