// The journal's writer against a model of the files (what every read, view
// and size query must show while writes are held), its write-ahead order,
// its failures, and the undo's checks on journals made here.

#include "safety/undo_journal.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/file_system_wrapper.h"
#include "safety/undo_journal_format.h"
#include "testing/change_watch_file_system.h"
#include "testing/fault_file.h"
#include "testing/memory_file_system.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex {
namespace {

using testing::ReadBytes;
using testing::WriteBytes;

// Appends `frame` to a hand-made journal: its head, the `size` bytes of
// `rest` after its fixed fields, and its tail.
void AppendFrame(std::vector<uint8_t>& bytes, journal::Frame& frame, const uint8_t* rest,
                 size_t size) {
  const std::vector<uint8_t>& head = frame.Head();
  bytes.insert(bytes.end(), head.begin(), head.end());
  frame.Add(rest, size);
  bytes.insert(bytes.end(), rest, rest + size);
  bytes.resize(bytes.size() + journal::kFrameTail);
  frame.Tail(bytes.data() + bytes.size() - journal::kFrameTail);
}

// Random writes (inside, across and past the end, some larger than a
// batch), reads, views, size queries, cuts and extensions, and bytes
// changed in the copy the journal lends (written back from there, written
// elsewhere, or never written), each checked against a model of the file.
class ModelRun {
 public:
  ModelRun(File& file, std::vector<uint8_t>& model, uint32_t seed)
      : file_(file), model_(model), random_(seed) {}

  void Step() {
    const uint64_t size = model_.size();
    const int op = Pick(0, 109);
    if (op < 45) {
      const uint64_t at = Pick(0, 9) == 0 ? size + Pick(0, 5000) : Pick(0, size);
      const uint64_t n = Pick(0, 60) == 0 ? JournalFileSystem::kHeldBytes + 100 : Pick(1, 3000);
      std::vector<uint8_t> bytes(n);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random_());
      ASSERT_TRUE(SeekTo(file_, at));
      ASSERT_EQ(file_.Write(bytes.data(), n), static_cast<int64_t>(n));
      if (model_.size() < at + n) model_.resize(at + n);
      std::copy(bytes.begin(), bytes.end(), model_.begin() + static_cast<int64_t>(at));
    } else if (op < 70) {
      const uint64_t at = Pick(0, size + 100);
      const uint64_t n = Pick(1, 5000);
      std::vector<uint8_t> got(n);
      ASSERT_TRUE(SeekTo(file_, at));
      const Result<uint64_t> read = file_.Read(got.data(), n);
      const uint64_t want = at >= size ? 0 : std::min(n, size - at);
      ASSERT_TRUE(read == want) << "at " << at;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<int64_t>(want),
                             model_.begin() + static_cast<int64_t>(at)))
          << "read at " << at;
    } else if (op < 85) {
      const uint64_t at = Pick(0, size);
      ASSERT_TRUE(SeekTo(file_, at));
      const BufferedBytes view = file_.Buffered();
      ASSERT_LE(at + view.size, size);
      ASSERT_TRUE(view.size == 0 || std::memcmp(view.data, model_.data() + at, view.size) == 0)
          << "view at " << at;
    } else if (op < 92) {
      ASSERT_EQ(file_.Seek(0, SeekFrom::kEnd), static_cast<int64_t>(size));
    } else if (op < 97) {
      const uint64_t length = Pick(0, 1) == 0 ? Pick(0, size) : size + Pick(0, 4000);
      ASSERT_TRUE(file_.SetLength(length));
      model_.resize(length);
    } else if (op < 100) {
      ASSERT_TRUE(file_.Sync());
    } else {
      ChangeInPlace(size);
    }
  }

 private:
  void ChangeInPlace(uint64_t size) {
    const uint64_t at = Pick(0, size);
    ASSERT_TRUE(SeekTo(file_, at));
    const BufferedBytes view = file_.Buffered();
    uint8_t* change = file_.BufferedForChange();
    if (view.size == 0 || change == nullptr) return;
    ASSERT_EQ(std::memcmp(change, model_.data() + at, view.size), 0) << "lent at " << at;
    const uint64_t from = Pick(0, view.size - 1);
    const uint64_t n = Pick(1, std::min<uint64_t>(view.size - from, 3000));
    for (int k = 0; k < 3; ++k) change[from + Pick(0, n - 1)] ^= 0x5A;
    const std::vector<uint8_t> changed(change + from, change + from + n);
    const int how = static_cast<int>(Pick(0, 2));
    if (how == 2) return;  // never written: the file keeps its bytes
    const uint64_t to = how == 0 ? at + from : Pick(0, size);
    ASSERT_TRUE(SeekTo(file_, to));
    ASSERT_EQ(file_.Write(change + from, n), static_cast<int64_t>(n));
    if (model_.size() < to + n) model_.resize(to + n);
    std::copy(changed.begin(), changed.end(), model_.begin() + static_cast<int64_t>(to));
  }

  uint64_t Pick(uint64_t low, uint64_t high) {
    return std::uniform_int_distribution<uint64_t>(low, high)(random_);
  }

  File& file_;
  std::vector<uint8_t>& model_;
  std::mt19937_64 random_;
};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

TEST(JournalFileSystemTest, ReadsSeeEveryHeldWriteAndUndoRestoresTheFiles) {
  testing::TempDir dir;
  const std::string journal = dir / "run.undo";
  const std::vector<std::string> paths = {dir / "a.kvf", dir / "b.kvb"};
  std::vector<std::vector<uint8_t>> originals = {Pattern(3 << 19, 1), Pattern(20000, 2)};
  for (size_t k = 0; k < paths.size(); ++k) ASSERT_TRUE(WriteBytes(paths[k], originals[k]));

  testing::ChangeWatchFileSystem order(RealFileSystem(), journal);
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
    for (int step = 0; step < 600 && !HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      a.Step();
      if (!HasFatalFailure()) b.Step();
    }
    ASSERT_TRUE(fs.Finish(&error)) << error;
  }
  EXPECT_GT(order.changes(), 100);
  EXPECT_EQ(order.changes_ahead_of_journal(), 0);
  // Batches: far fewer syncs than changes.
  EXPECT_LT(order.journal_syncs(), order.changes() / 2);
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_TRUE(ReadBytes(paths[k]) == models[k]);

  std::string message;
  std::vector<UndoneFile> undone;
  ASSERT_EQ(UndoJournal(RealFileSystem(), journal, &message, &undone), UndoStatus::kRestored)
      << message;
  EXPECT_EQ(message, "2 of 2 files restored");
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
  ASSERT_EQ(UndoJournal(RealFileSystem(), journal, &message, &undone), UndoStatus::kRestored)
      << message;
  EXPECT_EQ(message, "every file was already as before the fix");
  for (const UndoneFile& f : undone) EXPECT_FALSE(f.changed) << f.path;
  for (size_t k = 0; k < paths.size(); ++k) EXPECT_TRUE(ReadBytes(paths[k]) == originals[k]);
}

TEST(JournalFileSystemTest, OnlyReadWriteAndSharedOpensAreJournalled) {
  testing::MemoryFileSystem base;
  const std::vector<uint8_t> bytes = Pattern(100, 3);
  base.Put("/t.kvf", bytes.data(), bytes.size());
  JournalFileSystem fs(base, "j.undo");
  // No change can be made before there is a journal to take it.
  EXPECT_EQ(fs.Open("/t.kvf", OpenMode::kReadWrite), nullptr);
  std::string error;
  ASSERT_TRUE(fs.Start(&error)) << error;
  const size_t empty = base.Find("j.undo")->size();
  {
    auto log = fs.Create("x.log");
    ASSERT_EQ(log->Write("line", 4), 4);
    auto read = fs.Open("/t.kvf", OpenMode::kRead);
    ASSERT_NE(read, nullptr);
  }
  EXPECT_EQ(base.Find("j.undo")->size(), empty);
  {
    auto file = fs.OpenShared("/t.kvf");
    ASSERT_TRUE(file->SetLength(40));
  }
  const size_t changed = base.Find("j.undo")->size();
  EXPECT_GT(changed, empty);
  ASSERT_TRUE(fs.Finish(&error));
  // Closed with its end record, the journal takes no further change.
  EXPECT_EQ(base.Find("j.undo")->size(),
            changed + journal::kFrameHead + journal::kEndFixed + journal::kFrameTail);
  EXPECT_EQ(fs.Open("/t.kvf", OpenMode::kReadWrite), nullptr);
  EXPECT_EQ(fs.OpenShared("/t.kvf"), nullptr);
}

TEST(JournalFileSystemTest, StartRefusesAnExistingPath) {
  testing::MemoryFileSystem base;
  const std::vector<uint8_t> kept = Pattern(10, 4);
  base.Put("j.undo", kept.data(), kept.size());
  JournalFileSystem fs(base, "j.undo");
  std::string error;
  EXPECT_FALSE(fs.Start(&error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_TRUE(base.Same("j.undo", kept.data(), kept.size()));
}

// A journal that cannot be written or synced, or a held write that cannot
// be made, stops every change after it: the file keeps its bytes, and the
// writes, syncs and Finish that follow fail. Undo then finds the file as it
// was where the journal holds the change's record; a journal that lost it
// has no end record either, and undo cannot say that nothing changed.
TEST(JournalFileSystemTest, AFailureLeavesTheFileAsItWas) {
  const struct {
    testing::FaultOp op;
    const char* path;
    int at_call;  // the first write and sync of the journal are its header's
    bool short_result;
    const char* says;
    UndoStatus undo;
  } cases[] = {{testing::FaultOp::kWrite, ".undo", 2, false, "cannot write the undo file 'j.undo'",
                UndoStatus::kRefused},
               // The file record, written and synced on its own, is whole: it
               // says which file to check.
               {testing::FaultOp::kWrite, ".undo", 3, true, "cannot write the undo file 'j.undo'",
                UndoStatus::kRestored},
               {testing::FaultOp::kSync, ".undo", 2, false, "cannot write the undo file 'j.undo'",
                UndoStatus::kRestored},
               // The journal is whole: it gets its end record.
               {testing::FaultOp::kWrite, "/t.kvf", 1, false,
                "t.kvf could not be written: No space left on device", UndoStatus::kRestored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says + std::string(c.short_result ? " (short)" : ""));
    testing::MemoryFileSystem memory;
    const std::vector<uint8_t> bytes = Pattern(5000, 5);
    memory.Put("/t.kvf", bytes.data(), bytes.size());
    testing::FaultFileSystem faults(memory);
    faults.Add({c.op, c.path, c.at_call, c.short_result});
    {
      JournalFileSystem fs(faults, "j.undo");
      std::string error;
      ASSERT_TRUE(fs.Start(&error)) << error;
      auto file = fs.Open("/t.kvf", OpenMode::kReadWrite);
      ASSERT_NE(file, nullptr);
      const uint8_t change[3] = {9, 9, 9};
      ASSERT_TRUE(SeekTo(*file, 10));
      file->Write(change, sizeof change);
      EXPECT_FALSE(file->Sync());
      EXPECT_FALSE(file->Write(change, sizeof change).ok());
      EXPECT_FALSE(file->SetLength(1));
      EXPECT_FALSE(fs.Finish(&error));
      EXPECT_EQ(error, c.says);
      EXPECT_TRUE(memory.Same("/t.kvf", bytes.data(), bytes.size()));
    }
    std::string message;
    EXPECT_EQ(UndoJournal(memory, "j.undo", &message), c.undo) << message;
    EXPECT_TRUE(memory.Same("/t.kvf", bytes.data(), bytes.size()));
  }
}

// The bytes a write replaces are read first, and before the file's first
// write the whole file for its CRC; when such a read fails the write fails
// alone, and the handle reads on from where it was.
TEST(JournalFileSystemTest, AWriteWhoseOldBytesCannotBeReadFailsInPlace) {
  const uint8_t kChange[40] = {9, 9, 9};
  const struct {
    const char* name;
    int read;
    bool short_read;
  } cases[] = {{"the whole file's read fails", 1, false},
               {"the old bytes' read fails", 2, false},
               {"the old bytes' read comes up short", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryFileSystem memory;
    const std::vector<uint8_t> bytes = Pattern(5000, 5);
    memory.Put("/t.kvf", bytes.data(), bytes.size());
    testing::FaultFileSystem faults(memory);
    faults.Add({testing::FaultOp::kRead, "/t.kvf", c.read, c.short_read});
    {
      JournalFileSystem fs(faults, "j.undo");
      std::string error;
      ASSERT_TRUE(fs.Start(&error)) << error;
      auto file = fs.Open("/t.kvf", OpenMode::kReadWrite);
      ASSERT_NE(file, nullptr);
      ASSERT_TRUE(SeekTo(*file, 10));
      EXPECT_FALSE(file->Write(kChange, sizeof kChange).ok());
      uint8_t got[4] = {};
      ASSERT_EQ(file->Read(got, sizeof got), 4);
      EXPECT_TRUE(std::equal(got, got + 4, bytes.begin() + 10));
      ASSERT_TRUE(SeekTo(*file, 10));
      EXPECT_EQ(file->Write(kChange, sizeof kChange), 40);
      EXPECT_TRUE(fs.Finish(&error)) << error;
    }
    std::vector<uint8_t> changed = bytes;
    std::copy(std::begin(kChange), std::end(kChange), changed.begin() + 10);
    EXPECT_TRUE(memory.Same("/t.kvf", changed.data(), changed.size()));
    std::string message;
    EXPECT_EQ(UndoJournal(memory, "j.undo", &message), UndoStatus::kRestored) << message;
    EXPECT_TRUE(memory.Same("/t.kvf", bytes.data(), bytes.size()));
  }
}

TEST(JournalFormatTest, TheCrcIsCrc32cWithOrWithoutTheInstruction) {
  const std::string check = "123456789";
  const auto* digits = reinterpret_cast<const uint8_t*>(check.data());
  EXPECT_EQ(journal::Crc32c(0, digits, check.size()), 0xE3069283u);
  EXPECT_EQ(journal::Crc32cPortable(0, digits, check.size()), 0xE3069283u);
  const std::vector<uint8_t> bytes = Pattern(300, 9);
  for (size_t from = 0; from < 9; ++from) {
    for (size_t size = 0; from + size <= bytes.size(); size += 7) {
      const uint32_t whole = journal::Crc32c(0, bytes.data() + from, size);
      EXPECT_EQ(journal::Crc32cPortable(0, bytes.data() + from, size), whole);
      // Continued over two pieces.
      const uint32_t first = journal::Crc32c(0, bytes.data() + from, size / 3);
      EXPECT_EQ(journal::Crc32c(first, bytes.data() + from + size / 3, size - size / 3), whole);
    }
  }
}

// The runs hold every old byte that differs from the new ones, so laying
// them over the new bytes gives the old; and little else.
TEST(JournalFormatTest, ChangedRunsGiveBackTheOldBytes) {
  const struct {
    const char* name;
    std::vector<size_t> changed;  // offsets of the bytes that differ
    size_t size;
    size_t most;  // the runs' encoded size at most
  } cases[] = {
      {"none", {}, 1000, 0},
      {"every record's first byte", {0, 200, 400, 600, 800}, 1000, 5 * 4},
      {"a byte at each end, in short tails", {0, 12}, 13, 2 * 3},
      {"neighbours joined", {5, 6, 8, 9}, 50, 2 + 5},
      {"apart", {5, 20}, 50, 2 * 3},
      {"several words of one block of four", {32, 40, 48, 57}, 70, 4 * 3},
      {"in the bytes past the last whole word", {64, 70}, 71, 2 + 7},
      {"empty", {}, 0, 0},
  };
  for (const auto& c : cases) {
    {
      SCOPED_TRACE(c.name);
      const std::vector<uint8_t> old = Pattern(c.size, 1);
      std::vector<uint8_t> now = old;
      for (size_t k : c.changed) now[k] ^= 0x5A;
      std::vector<uint8_t> runs;
      journal::AppendChangedRuns(old.data(), now.data(), c.size, &runs);
      EXPECT_LE(runs.size(), c.most);
      std::vector<uint8_t> back = now;
      const uint8_t* at = runs.data();
      uint64_t next = 0;
      journal::Run run;
      while (at < runs.data() + runs.size()) {
        ASSERT_TRUE(journal::NextRun(&at, runs.data() + runs.size(), &next, &run));
        ASSERT_LE(run.offset + run.size, c.size);
        std::copy(run.old, run.old + run.size, back.begin() + static_cast<int64_t>(run.offset));
      }
      EXPECT_TRUE(back == old);
    }
  }
  // Blocks of 32 equal bytes are passed whole: a single change in either
  // half of one, among bytes that are all alike, is still seen.
  for (const size_t changed : {32u, 47u, 48u, 63u}) {
    SCOPED_TRACE(changed);
    const std::vector<uint8_t> old(96, 0);
    std::vector<uint8_t> now = old;
    now[changed] = 1;
    std::vector<uint8_t> runs;
    journal::AppendChangedRuns(old.data(), now.data(), old.size(), &runs);
    const uint8_t* at = runs.data();
    uint64_t next = 0;
    journal::Run run;
    ASSERT_TRUE(journal::NextRun(&at, runs.data() + runs.size(), &next, &run));
    EXPECT_LE(run.offset, changed);
    EXPECT_GT(run.offset + run.size, changed);
  }
}

TEST(JournalFormatTest, NextRunRefusesWhatIsNoRun) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x80},              // a gap whose varint does not end
      {0x00, 0x00},        // an empty run
      {0x00, 0x05, 1, 2},  // longer than the bytes left
      {0x00},              // no length
      // A gap whose varint runs past 64 bits.
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0xAA},
  };
  for (const std::vector<uint8_t>& bytes : bad) {
    const uint8_t* at = bytes.data();
    uint64_t next = 0;
    journal::Run run;
    EXPECT_FALSE(journal::NextRun(&at, bytes.data() + bytes.size(), &next, &run))
        << ::testing::PrintToString(bytes);
  }
  // The bytes after the end are never read, even when they would make a run.
  const std::vector<uint8_t> cut = {0x00, 0x81, 0x01, 7};
  const uint8_t* from = cut.data();
  uint64_t after = 0;
  journal::Run cut_run;
  EXPECT_FALSE(journal::NextRun(&from, cut.data() + 2, &after, &cut_run));
  const std::vector<uint8_t> good = {0x83, 0x01, 0x02, 7, 8};
  const uint8_t* at = good.data();
  uint64_t next = 10;
  journal::Run run;
  ASSERT_TRUE(journal::NextRun(&at, good.data() + good.size(), &next, &run));
  EXPECT_EQ(run.offset, 10u + 131u);
  EXPECT_EQ(run.size, 2u);
  EXPECT_EQ(run.old, good.data() + 3);
  EXPECT_EQ(next, 143u);
}

constexpr size_t kEndRecord = journal::kFrameHead + journal::kEndFixed + journal::kFrameTail;

// A journal made by writes to a file in memory, for the undo's checks.
class UndoCheckTest : public ::testing::Test {
 public:
  UndoCheckTest() {
    memory_.Put("/t.kvf", original_.data(), original_.size());
    JournalFileSystem fs(memory_, "j.undo");
    std::string error;
    EXPECT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open("/t.kvf", OpenMode::kReadWrite);
    const std::vector<uint8_t> change(50, 0xEE);
    for (uint64_t at : {100u, 1000u, 2000u}) {
      EXPECT_TRUE(SeekTo(*file, at));
      EXPECT_EQ(file->Write(change.data(), change.size()), 50);
      EXPECT_TRUE(file->Sync());
    }
    file.reset();
    EXPECT_TRUE(fs.Finish(&error)) << error;
    fixed_ = *memory_.Find("/t.kvf");
    journal_ = *memory_.Find("j.undo");
  }

  UndoStatus Undo() {
    message_.clear();
    return UndoJournal(memory_, "j.undo", &message_);
  }

  void Edit(const std::string& path, const std::function<void(std::vector<uint8_t>&)>& edit) {
    std::vector<uint8_t> bytes = *memory_.Find(path);
    edit(bytes);
    memory_.Put(path, bytes.data(), bytes.size());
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
      {"a byte the fix did not write changed since",
       [](UndoCheckTest& t) { t.Edit("/t.kvf", [](auto& bytes) { bytes[1500] ^= 0x11; }); },
       "'/t.kvf' has changed since the fix: undone, it would not be"},
      {"bytes appended since",
       [](UndoCheckTest& t) { t.Edit("/t.kvf", [](auto& bytes) { bytes.push_back(1); }); },
       "'/t.kvf' has changed since the fix: it is 4001 bytes long"},
      {"the journal cut short by a whole record",
       [](UndoCheckTest& t) {
         t.Edit("j.undo", [](auto& bytes) {
           bytes.resize(bytes.size() - journal::kFrameHead - journal::kWriteFixed -
                        journal::kFrameTail - 3);
         });
       },
       "would not be the file it was before the fix"},
      {"another file under the name",
       [](UndoCheckTest& t) {
         t.memory_.Remove("/t.kvf");
         t.memory_.Put("/t.kvf", t.fixed_.data(), t.fixed_.size());
       },
       "is not the file the fix changed"},
      {"the file gone", [](UndoCheckTest& t) { t.memory_.Remove("/t.kvf"); },
       "cannot open '/t.kvf'"},
      {"the journal damaged before its last record",
       [](UndoCheckTest& t) {
         t.Edit("j.undo", [](auto& bytes) { bytes[journal::kHeaderSize + 20] ^= 1; });
       },
       "damaged at byte 16"},
      {"a journal of another version",
       [](UndoCheckTest& t) { t.Edit("j.undo", [](auto& bytes) { bytes[8] = 9; }); }, "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.Put("/t.kvf", fixed_.data(), fixed_.size());
    memory_.Put("j.undo", journal_.data(), journal_.size());
    c.change(*this);
    const std::vector<uint8_t>* before = memory_.Find("/t.kvf");
    const std::vector<uint8_t> table = before ? *before : std::vector<uint8_t>{};
    const std::vector<uint8_t> journal = *memory_.Find("j.undo");
    EXPECT_EQ(Undo(), UndoStatus::kRefused) << message_;
    EXPECT_NE(message_.find(c.says), std::string::npos) << message_;
    EXPECT_EQ(before != nullptr, memory_.Find("/t.kvf") != nullptr);
    if (before != nullptr) {
      EXPECT_TRUE(*memory_.Find("/t.kvf") == table);
    }
    EXPECT_TRUE(*memory_.Find("j.undo") == journal);
  }
}

// Journals put together record by record: a whole record (its CRC holds)
// that names no file, is shorter than its fixed fields, or whose changed runs
// are no runs or lie past the bytes its write replaced, is damage and nothing
// is undone; a write that changed no byte has no runs and is sound, and so is
// a write of no bytes.
TEST_F(UndoCheckTest, RefusesARecordItCannotUse) {
  const struct {
    const char* name;
    uint32_t file;  // the write's; the journal names file 0 only
    size_t fixed;   // of the write record
    std::vector<uint8_t> runs;
    bool refused;
    uint64_t length = 10;  // of the write
  } cases[] = {
      {"an empty run", 0, journal::kWriteFixed, {0x00, 0x00}, true},
      {"a run at byte 48 of a write that replaced 10",
       0,
       journal::kWriteFixed,
       {0x30, 0x01, 0x07},
       true},
      {"a file never named", 1, journal::kWriteFixed, {}, true},
      {"a record short of its fixed fields", 0, journal::kWriteFixed - 4, {}, true},
      {"a write that changed nothing", 0, journal::kWriteFixed, {}, false},
      {"a write of no bytes", 0, journal::kWriteFixed, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(journal::kHeaderSize);
    journal::PutHeader(bytes.data());
    const std::string path = "/t.kvf";
    journal::Frame file(journal::RecordType::kFile, 0, journal::kFileFixed, path.size());
    // The file as the undo leaves it is the file on disk: no record here
    // puts old bytes back.
    file.U64(0).U64(1).U64(fixed_.size()).U32(journal::Crc32c(0, fixed_.data(), fixed_.size()));
    auto append = [&bytes](journal::Frame& frame, const uint8_t* rest, size_t size) {
      AppendFrame(bytes, frame, rest, size);
    };
    append(file, reinterpret_cast<const uint8_t*>(path.data()), path.size());
    journal::Frame write(journal::RecordType::kWrite, c.file, c.fixed, c.runs.size());
    const uint32_t crc = journal::Crc32c(0, fixed_.data(), c.length);
    write.U64(0).U64(c.length).U64(original_.size()).U32(crc);
    if (c.fixed == journal::kWriteFixed) write.U32(crc);
    append(write, c.runs.data(), c.runs.size());
    memory_.Put("/t.kvf", fixed_.data(), fixed_.size());
    memory_.Put("j.undo", bytes.data(), bytes.size());
    if (c.refused) {
      EXPECT_EQ(Undo(), UndoStatus::kRefused) << message_;
      EXPECT_NE(message_.find("holds a record it cannot use"), std::string::npos) << message_;
    } else {
      EXPECT_EQ(Undo(), UndoStatus::kRestored) << message_;
    }
    EXPECT_TRUE(*memory_.Find("/t.kvf") == fixed_);
  }
}

// A journal read that fails, wherever it falls, never restores from bytes
// that were not read: the undo either gives the original back or leaves the
// fixed file as it is.
TEST_F(UndoCheckTest, AJournalReadFailureNeverRestoresFromUnreadBytes) {
  for (int call = 1; call <= 12; ++call) {
    SCOPED_TRACE("journal read " + std::to_string(call) + " fails");
    memory_.Put("/t.kvf", fixed_.data(), fixed_.size());
    memory_.Put("j.undo", journal_.data(), journal_.size());
    testing::FaultFileSystem faults(memory_);
    faults.Add({testing::FaultOp::kRead, "j.undo", call});
    std::string message;
    const UndoStatus status = UndoJournal(faults, "j.undo", &message);
    const std::vector<uint8_t>& now = *memory_.Find("/t.kvf");
    if (status == UndoStatus::kRestored) {
      EXPECT_TRUE(now == original_) << message;
    } else {
      EXPECT_TRUE(now == fixed_) << message;
    }
  }
}

TEST_F(UndoCheckTest, IgnoresATornLastRecord) {
  // The fix stopped while appending its last record, whose write was
  // therefore never made, and before its end record.
  const std::vector<uint8_t> unfinished(journal_.begin(), journal_.end() - kEndRecord);
  std::vector<uint8_t> torn = unfinished;
  torn.resize(torn.size() - 10);
  std::vector<uint8_t> made = fixed_;
  std::copy(original_.begin() + 2000, original_.begin() + 2050, made.begin() + 2000);
  const struct {
    const char* name;
    std::vector<uint8_t> journal;
  } cases[] = {{"short", torn}, {"broken", [&] {
                                   std::vector<uint8_t> bad = unfinished;
                                   bad[bad.size() - 30] ^= 0x40;
                                   return bad;
                                 }()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.Put("/t.kvf", made.data(), made.size());
    memory_.Put("j.undo", c.journal.data(), c.journal.size());
    EXPECT_EQ(Undo(), UndoStatus::kRestored) << message_;
    EXPECT_TRUE(memory_.Same("/t.kvf", original_.data(), original_.size()));
  }
}

// The undo leaves each file as it was before the fix: bytes the fix changed
// are put back whatever they hold now, an undo stopped part way included.
TEST_F(UndoCheckTest, PutsBackTheBytesTheFixChangedWhateverTheyHoldNow) {
  Edit("/t.kvf", [this](auto& bytes) {
    bytes[1020] = 0x11;
    std::copy(original_.begin() + 2000, original_.begin() + 2030, bytes.begin() + 2000);
  });
  EXPECT_EQ(Undo(), UndoStatus::kRestored) << message_;
  EXPECT_TRUE(memory_.Same("/t.kvf", original_.data(), original_.size()));
}

// A journal of the first version, made by hand as its fixes made them: no
// whole-file check, undone as then, with a note that says so.
TEST_F(UndoCheckTest, UndoesAJournalOfTheEarlierVersionWithANote) {
  std::vector<uint8_t> bytes(journal::kHeaderSize);
  journal::PutHeader(bytes.data(), journal::kVersionWithoutFileCheck);
  auto append = [&bytes](journal::Frame& frame, const uint8_t* rest, size_t size) {
    AppendFrame(bytes, frame, rest, size);
  };
  const std::string path = "/t.kvf";
  journal::Frame file(journal::RecordType::kFile, 0, journal::kFileFixedVersion1, path.size());
  file.U64(0).U64(1).U64(original_.size());
  append(file, reinterpret_cast<const uint8_t*>(path.data()), path.size());
  for (uint64_t at : {100u, 1000u, 2000u}) {
    std::vector<uint8_t> runs;
    journal::AppendChangedRuns(original_.data() + at, fixed_.data() + at, 50, &runs);
    journal::Frame write(journal::RecordType::kWrite, 0, journal::kWriteFixed, runs.size());
    write.U64(at).U64(50).U64(original_.size());
    write.U32(journal::Crc32c(0, fixed_.data() + at, 50));
    write.U32(journal::Crc32c(0, original_.data() + at, 50));
    append(write, runs.data(), runs.size());
  }
  memory_.Put("j.undo", bytes.data(), bytes.size());
  std::string note;
  EXPECT_EQ(UndoJournal(memory_, "j.undo", &message_, nullptr, &note), UndoStatus::kRestored)
      << message_;
  EXPECT_TRUE(memory_.Same("/t.kvf", original_.data(), original_.size()));
  EXPECT_NE(note.find("an undo file of an earlier version"), std::string::npos) << note;
}

// A file system whose journal tells the ownership given, over the memory
// file system (which keeps none).
class OwnedJournalFileSystem final : public FileSystemWrapper {
 public:
  OwnedJournalFileSystem(FileSystem& base, FileOwnership owner)
      : FileSystemWrapper(base), owner_(owner) {}
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto file = target().Open(path, mode);
    if (!file || path != "j.undo") return file;
    return std::make_unique<Owned>(std::move(file).value(), owner_);
  }

 private:
  class Owned final : public FileWrapper {
   public:
    Owned(std::unique_ptr<File> base, FileOwnership owner)
        : FileWrapper(std::move(base)), owner_(owner) {}
    bool Ownership(FileOwnership* out) override {
      *out = owner_;
      return true;
    }

   private:
    FileOwnership owner_;
  };

  FileOwnership owner_;
};

// Whoever could write the journal could have undo write anything: only the
// user's own regular journal, writable by no one else, is used.
TEST_F(UndoCheckTest, TrustsOnlyTheUsersOwnJournal) {
  const struct {
    FileOwnership owner;
    const char* says;  // null: trusted
  } cases[] = {
      {{true, true, false}, nullptr},
      {{true, false, false}, "is not owned by the user running the undo"},
      {{true, true, true}, "can be written by its group or others"},
      {{false, true, false}, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says ? c.says : "trusted");
    memory_.Put("/t.kvf", fixed_.data(), fixed_.size());
    OwnedJournalFileSystem fs(memory_, c.owner);
    std::string message;
    const UndoStatus status = UndoJournal(fs, "j.undo", &message);
    if (c.says == nullptr) {
      EXPECT_EQ(status, UndoStatus::kRestored) << message;
      EXPECT_TRUE(memory_.Same("/t.kvf", original_.data(), original_.size()));
    } else {
      EXPECT_EQ(status, UndoStatus::kRefused) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_TRUE(memory_.Same("/t.kvf", fixed_.data(), fixed_.size()));
    }
  }
}

// Whatever a journal says, undo writes to no file but a table or memo file.
TEST(UndoTrustTest, TouchesNoFileButATableOrMemoFile) {
  testing::MemoryFileSystem memory;
  const std::vector<uint8_t> original = Pattern(100, 3);
  for (const char* name : {"/passwd", "/notes.kvf.txt", "/T.Kvb"}) {
    SCOPED_TRACE(name);
    memory.Put(name, original.data(), original.size());
    memory.Remove("j.undo");
    {
      JournalFileSystem fs(memory, "j.undo");
      std::string error;
      ASSERT_TRUE(fs.Start(&error)) << error;
      auto file = fs.Open(name, OpenMode::kReadWrite);
      ASSERT_TRUE(file && file->Write("changed", 7) == 7);
      file.reset();
      ASSERT_TRUE(fs.Finish(&error)) << error;
    }
    std::string message;
    const bool table_or_memo = std::string(name) == "/T.Kvb";
    EXPECT_EQ(UndoJournal(memory, "j.undo", &message),
              table_or_memo ? UndoStatus::kRestored : UndoStatus::kRefused)
        << message;
    EXPECT_EQ(memory.Same(name, original.data(), original.size()), table_or_memo);
    if (!table_or_memo) {
      EXPECT_NE(message.find("no table or memo file"), std::string::npos) << message;
    }
  }
}

TEST_F(UndoCheckTest, TellsAMissingFileOrAnotherKindOfFileFromAJournal) {
  const std::string text = "not a journal at all";
  memory_.Put("notes.txt", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string message;
  EXPECT_EQ(UndoJournal(memory_, "missing.undo", &message), UndoStatus::kNotAJournal);
  EXPECT_NE(message.find("no such undo file"), std::string::npos) << message;
  EXPECT_EQ(UndoJournal(memory_, "notes.txt", &message), UndoStatus::kNotAJournal);
  EXPECT_NE(message.find("is not an undo file"), std::string::npos) << message;
}

// Exit 0 means every file is as before the fix. A journal that names no
// file says that only when its end record shows the fix ran to its end
// having changed nothing; one cut short may have lost every record of a
// fix that changed the files, and is refused.
TEST_F(UndoCheckTest, AJournalWithoutRecordsIsUndoneOnlyWhenItsEndSaysNothingChanged) {
  std::vector<uint8_t> nothing_changed;
  {
    testing::MemoryFileSystem empty;
    JournalFileSystem fs(empty, "j.undo");
    std::string error;
    ASSERT_TRUE(fs.Start(&error)) << error;
    ASSERT_TRUE(fs.Finish(&error)) << error;
    nothing_changed = *empty.Find("j.undo");
  }
  auto cut = [this](size_t size) {
    return std::vector<uint8_t>(journal_.begin(), journal_.begin() + static_cast<int64_t>(size));
  };
  std::vector<uint8_t> earlier(journal::kHeaderSize);
  journal::PutHeader(earlier.data(), journal::kVersionWithoutEnd);
  std::vector<uint8_t> after_end = nothing_changed;
  after_end.insert(after_end.end(), journal_.begin() + journal::kHeaderSize, journal_.end());
  const struct {
    const char* name;
    std::vector<uint8_t> journal;
    UndoStatus status;
    const char* says;
  } cases[] = {
      {"cut to 0 bytes", cut(0), UndoStatus::kRefused, "is not an undo file: it is 0 bytes long"},
      {"cut to 8 bytes", cut(8), UndoStatus::kRefused, "is not an undo file: it is 8 bytes long"},
      {"cut to 15 bytes", cut(15), UndoStatus::kRefused, "is not an undo file: it is 15 bytes"},
      {"cut to its header", cut(16), UndoStatus::kRefused,
       "the fix this journal belongs to did not finish; no change is recorded in it"},
      {"cut inside its first record", cut(16 + 20), UndoStatus::kRefused,
       "did not finish; no change is recorded in it"},
      {"a header of the version before the end record", earlier, UndoStatus::kRefused,
       "did not finish; no change is recorded in it"},
      {"a fix that changed nothing", nothing_changed, UndoStatus::kRestored,
       "the fix changed nothing; nothing to undo"},
      {"records after the end record", after_end, UndoStatus::kRefused,
       "holds bytes after its end record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_.Put("/t.kvf", fixed_.data(), fixed_.size());
    memory_.Put("j.undo", c.journal.data(), c.journal.size());
    EXPECT_EQ(Undo(), c.status) << message_;
    EXPECT_NE(message_.find(c.says), std::string::npos) << message_;
    EXPECT_TRUE(memory_.Same("/t.kvf", fixed_.data(), fixed_.size()));
  }
}

// Bytes the fix cut off come back with the undo, but bytes written there
// since are new data: refused like a change anywhere else the fix did not
// write. Bytes there that are what the undo puts back (an undo stopped part
// way) or what the fix cut off (a fix stopped before its cut, after it had
// written into the bytes it then cut) are not new.
TEST(UndoAfterACutTest, RefusesBytesAddedWhereTheFixCut) {
  const std::vector<uint8_t> original = Pattern(4000, 7);
  testing::MemoryFileSystem memory;
  memory.Put("/t.kvf", original.data(), original.size());
  {
    JournalFileSystem fs(memory, "j.undo");
    std::string error;
    ASSERT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open("/t.kvf", OpenMode::kReadWrite);
    ASSERT_TRUE(file && SeekTo(*file, 10) && file->Write("xyz", 3) == 3);
    ASSERT_TRUE(SeekTo(*file, 3500) && file->Write("xyz", 3) == 3);
    ASSERT_TRUE(file->SetLength(3000));
    file.reset();
    ASSERT_TRUE(fs.Finish(&error)) << error;
  }
  const std::vector<uint8_t> fixed = *memory.Find("/t.kvf");
  auto appended = [&](size_t size, uint8_t fill) {
    std::vector<uint8_t> bytes = fixed;
    bytes.resize(size, fill);
    return bytes;
  };
  auto undone_to = [&](size_t size) {
    std::vector<uint8_t> bytes = fixed;
    bytes.insert(bytes.end(), original.begin() + 3000,
                 original.begin() + static_cast<int64_t>(size));
    return bytes;
  };
  std::vector<uint8_t> before_cut = original;
  std::copy_n("xyz", 3, before_cut.begin() + 10);
  std::copy_n("xyz", 3, before_cut.begin() + 3500);
  std::vector<uint8_t> half_undone = before_cut;
  std::copy_n(original.begin() + 3000, 600, half_undone.begin() + 3000);
  const struct {
    const char* name;
    std::vector<uint8_t> table;
    bool refused;
  } cases[] = {
      {"500 new bytes", appended(3500, 0xAB), true},
      {"the fix stopped before its cut", before_cut, false},
      {"then an undo stopped part way", half_undone, false},
      {"new bytes up to the length before the fix", appended(4000, 0), true},
      {"the cut bytes put back up to byte 3500", undone_to(3500), false},
      {"all the cut bytes put back", undone_to(4000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory.Put("/t.kvf", c.table.data(), c.table.size());
    std::string message;
    if (c.refused) {
      EXPECT_EQ(UndoJournal(memory, "j.undo", &message), UndoStatus::kRefused) << message;
      EXPECT_NE(message.find("were added after the fix cut it to 3000 bytes"), std::string::npos)
          << message;
      EXPECT_TRUE(memory.Same("/t.kvf", c.table.data(), c.table.size()));
    } else {
      EXPECT_EQ(UndoJournal(memory, "j.undo", &message), UndoStatus::kRestored) << message;
      EXPECT_TRUE(memory.Same("/t.kvf", original.data(), original.size()));
    }
  }
}

// A journal made by hand that names `path` for the file `id` held
// `original` before a fix that left `fixed` (of the same length).
std::vector<uint8_t> HandMadeJournal(const std::string& path, const FileIdentity& id,
                                     const std::vector<uint8_t>& original,
                                     const std::vector<uint8_t>& fixed) {
  std::vector<uint8_t> bytes(journal::kHeaderSize);
  journal::PutHeader(bytes.data());
  journal::Frame file(journal::RecordType::kFile, 0, journal::kFileFixed, path.size());
  file.U64(id.device).U64(id.inode).U64(original.size());
  file.U32(journal::Crc32c(0, original.data(), original.size()));
  AppendFrame(bytes, file, reinterpret_cast<const uint8_t*>(path.data()), path.size());
  std::vector<uint8_t> runs;
  journal::AppendChangedRuns(original.data(), fixed.data(), original.size(), &runs);
  journal::Frame write(journal::RecordType::kWrite, 0, journal::kWriteFixed, runs.size());
  write.U64(0).U64(fixed.size()).U64(original.size()).U32(0).U32(0);
  AppendFrame(bytes, write, runs.data(), runs.size());
  journal::Frame end(journal::RecordType::kEnd, 1, journal::kEndFixed, 0);
  AppendFrame(bytes, end, nullptr, 0);
  return bytes;
}

// A journal that names a file by a path holding a NUL (the open would stop
// there, after the name test passed on the ".kvf" past it), another control
// byte, or by a relative path (taken from wherever undo runs) is refused,
// though every other check would pass and the file is the one named.
TEST(UndoTrustTest, TakesOnlyAbsolutePathsWithoutControlBytes) {
  testing::TempDir dir;
  const std::vector<uint8_t> original = {'o', 'l', 'd', '\n'};
  const std::vector<uint8_t> now = {'n', 'e', 'w', '\n'};
  const std::string journal = dir / "fix.undo";
  struct Case {
    const char* name;
    std::string file;   // made on disk
    std::string named;  // in the journal
    std::string shown;  // how the refusal shows the name's end
  };
  std::error_code ignored;
  const std::string relative =
      std::filesystem::relative(std::filesystem::path(dir / "rel.kvf"), ignored).string();
  const Case cases[] = {
      {"a NUL before .kvf", dir / "victim.txt", dir / "victim.txt" + std::string(1, '\0') + ".kvf",
       "victim.txt\\x00.kvf'"},
      {"a line feed", dir / "a\nb.kvf", dir / "a\nb.kvf", "a\\x0ab.kvf'"},
      {"a DEL", dir / "a\x7f.kvf", dir / "a\x7f.kvf", "a\\x7f.kvf'"},
      {"a relative path", dir / "rel.kvf", relative, relative + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.named.empty() || !WriteBytes(c.file, now)) {
      GTEST_LOG_(INFO) << "no such name on this file system";
      continue;
    }
    FileIdentity id;
    {
      auto file = RealFileSystem().Open(c.file, OpenMode::kRead);
      ASSERT_TRUE(file && file->Identify(&id));
    }
    std::filesystem::remove(journal, ignored);
    ASSERT_TRUE(WriteBytes(journal, HandMadeJournal(c.named, id, original, now)));
    std::filesystem::permissions(
        journal, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string message;
    EXPECT_EQ(UndoJournal(RealFileSystem(), journal, &message), UndoStatus::kRefused) << message;
    EXPECT_NE(message.find("which is not an absolute path without control characters"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(c.shown + ", which"), std::string::npos) << message;
    EXPECT_TRUE(ReadBytes(c.file) == now);
  }
}

// The fix refuses to change a file whose path such a journal would need.
TEST(UndoTrustTest, TheFixJournalsNoPathAnUndoWouldRefuse) {
  testing::MemoryFileSystem memory;
  const std::vector<uint8_t> bytes = Pattern(100, 3);
  for (const char* path : {"t.kvf", "/a\x01.kvf", "/ok.kvf"}) memory.Put(path, bytes.data(), 100);
  JournalFileSystem fs(memory, "j.undo");
  std::string error;
  ASSERT_TRUE(fs.Start(&error)) << error;
  for (const char* path : {"t.kvf", "/a\x01.kvf"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs.Open(path, OpenMode::kReadWrite), nullptr);
    EXPECT_EQ(fs.OpenShared(path), nullptr);
    EXPECT_NE(fs.WriteRefusal().find("an undo takes only an absolute path"), std::string::npos)
        << fs.WriteRefusal();
  }
  // The next table does not inherit the refusal.
  fs.ForgetWriteFailure();
  EXPECT_EQ(fs.WriteRefusal(), "");
  EXPECT_NE(fs.Open("/ok.kvf", OpenMode::kReadWrite), nullptr);
  EXPECT_EQ(fs.WriteRefusal(), "");
}

// A file that gained a second hard link since the fix is refused, as the
// fix refuses one: written, the other name's file would change with it.
TEST(UndoTrustTest, RefusesAFileWithAnotherHardLink) {
  testing::TempDir dir;
  const std::string table = dir / "T.KVF";
  const std::string journal = dir / "fix.undo";
  const std::vector<uint8_t> original = Pattern(100, 4);
  ASSERT_TRUE(WriteBytes(table, original));
  {
    JournalFileSystem fs(RealFileSystem(), journal);
    std::string error;
    ASSERT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open(table, OpenMode::kReadWrite);
    ASSERT_TRUE(file && file->Write("changed", 7) == 7);
    file.reset();
    ASSERT_TRUE(fs.Finish(&error)) << error;
  }
  const std::vector<uint8_t> fixed = ReadBytes(table);
  std::error_code error;
  std::filesystem::create_hard_link(table, dir / "other.name", error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  std::string message;
  EXPECT_EQ(UndoJournal(RealFileSystem(), journal, &message), UndoStatus::kRefused) << message;
  EXPECT_NE(message.find("has another hard link now"), std::string::npos) << message;
  EXPECT_TRUE(ReadBytes(table) == fixed);
  std::filesystem::remove(dir / "other.name");
  EXPECT_EQ(UndoJournal(RealFileSystem(), journal, &message), UndoStatus::kRestored) << message;
  EXPECT_TRUE(ReadBytes(table) == original);
}

#if defined(__linux__)
// A table another program has open is not written by the undo either.
TEST(UndoTrustTest, RefusesAFileInUseByAnotherProgram) {
  testing::TempDir dir;
  const std::string table = dir / "T.KVF";
  const std::string journal = dir / "fix.undo";
  const std::vector<uint8_t> original = Pattern(100, 5);
  ASSERT_TRUE(WriteBytes(table, original));
  {
    JournalFileSystem fs(RealFileSystem(), journal);
    std::string error;
    ASSERT_TRUE(fs.Start(&error)) << error;
    auto file = fs.Open(table, OpenMode::kReadWrite);
    ASSERT_TRUE(file && file->Write("changed", 7) == 7);
    file.reset();
    ASSERT_TRUE(fs.Finish(&error)) << error;
  }
  const std::vector<uint8_t> fixed = ReadBytes(table);
  const int probe = ::open(table.c_str(), O_RDWR);
  const bool leases = probe >= 0 && ::fcntl(probe, F_SETLEASE, F_WRLCK) == 0;
  if (leases) ::fcntl(probe, F_SETLEASE, F_UNLCK);
  if (probe >= 0) ::close(probe);
  if (!leases) GTEST_SKIP() << "no leases on this file system";
  const int other = ::open(table.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  std::string message;
  EXPECT_EQ(UndoJournal(RealFileSystem(), journal, &message), UndoStatus::kRefused) << message;
  EXPECT_NE(message.find("is in use by another program"), std::string::npos) << message;
  EXPECT_TRUE(ReadBytes(table) == fixed);
  ::close(other);
  EXPECT_EQ(UndoJournal(RealFileSystem(), journal, &message), UndoStatus::kRestored) << message;
  EXPECT_TRUE(ReadBytes(table) == original);
}
#endif

}  // namespace
}  // namespace corvex
