#include <gtest/gtest.h>

#include <string>

#include "platform/byte_order.h"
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

// The frames of a journal: where each starts, its type and its file.
struct FrameAt {
  size_t at;
  journal::RecordType type;
  uint32_t file;
};

std::vector<FrameAt> FramesOf(const std::vector<uint8_t>& bytes) {
  std::vector<FrameAt> frames;
  for (size_t at = journal::kHeaderSize; at + journal::kFrameHead < bytes.size();) {
    const uint64_t body = GetU64LE(&bytes[at + 4]);
    frames.push_back({at, static_cast<journal::RecordType>(bytes[at + journal::kFrameHead]),
                      GetU32LE(&bytes[at + journal::kFrameHead + 1])});
    at += journal::kFrameHead + body + journal::kFrameTail;
  }
  return frames;
}

// A table and a memo file changed through a journal by two writes each,
// one batch made at the end: the journal, and the files before and after.
class TornTail : public ::testing::Test {
 protected:
  TornTail() : table_(3000, 't'), memo_(2000, 'm') {
    MemoryFileSystem disk;
    disk.Put(kTable, table_.data(), table_.size());
    disk.Put(kMemo, memo_.data(), memo_.size());
    {
      JournalFileSystem journal(disk, kJournal);
      std::string error;
      EXPECT_TRUE(journal.Start(&error)) << error;
      auto table = journal.Open(kTable, OpenMode::kReadWrite);
      auto memo = journal.Open(kMemo, OpenMode::kReadWrite);
      const std::vector<uint8_t> bytes(600, 'N');
      for (const uint64_t at : {100, 2000}) {
        EXPECT_TRUE(SeekTo(*table, at) && table->Write(bytes.data(), bytes.size()) == 600);
        EXPECT_TRUE(SeekTo(*memo, at / 2) && memo->Write(bytes.data(), bytes.size()) == 600);
      }
      EXPECT_TRUE(journal.Finish(&error)) << error;
    }
    journal_ = *disk.Find(kJournal);
    fixed_table_ = *disk.Find(kTable);
    fixed_memo_ = *disk.Find(kMemo);
  }

  // Undoes `journal` over the files as given; the status, the files after.
  UndoStatus Undo(const std::vector<uint8_t>& journal, const std::vector<uint8_t>& table,
                  const std::vector<uint8_t>& memo, std::string* message) {
    // In the order the fix's disk had them made: the same identities.
    disk_.Put(kTable, table.data(), table.size());
    disk_.Put(kMemo, memo.data(), memo.size());
    disk_.Put(kJournal, journal.data(), journal.size());
    return UndoJournal(disk_, kJournal, message);
  }

  // The journal as a power cut before its end record may leave it, with
  // the frame `index` of those of `type` zeroed, as a sector that did not
  // reach the disk.
  std::vector<uint8_t> Zeroed(journal::RecordType type, size_t index) const {
    std::vector<uint8_t> bytes = journal_;
    const std::vector<FrameAt> frames = FramesOf(bytes);
    if (!frames.empty() && frames.back().type == journal::RecordType::kEnd) {
      bytes.resize(frames.back().at);
    }
    std::vector<FrameAt> of_type;
    for (const FrameAt& f : frames) {
      if (f.type == type) of_type.push_back(f);
    }
    const size_t at = of_type.at(index).at;
    std::fill(bytes.begin() + at, bytes.begin() + at + journal::kFrameHead + 8, 0);
    return bytes;
  }

  static constexpr char kTable[] = "/disk/T.kvf";
  static constexpr char kMemo[] = "/disk/T.KVB";
  static constexpr char kJournal[] = "/disk/fix.undo";
  std::vector<uint8_t> table_;
  std::vector<uint8_t> memo_;
  std::vector<uint8_t> journal_;
  std::vector<uint8_t> fixed_table_;
  std::vector<uint8_t> fixed_memo_;
  MemoryFileSystem disk_;
};

TEST_F(TornTail, EachFileIsNamedInASyncOfItsOwnBeforeTheBatchThatChangesIt) {
  const std::vector<FrameAt> frames = FramesOf(journal_);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0].type, journal::RecordType::kFile);
  EXPECT_EQ(frames[1].type, journal::RecordType::kFile);
  for (size_t k = 2; k < 6; ++k) EXPECT_EQ(frames[k].type, journal::RecordType::kWrite);
  EXPECT_EQ(frames[6].type, journal::RecordType::kEnd);
}

TEST_F(TornTail, WholeRecordsAfterABrokenOneAreChangesNeverMadeWhileTheFilesSaySo) {
  std::string message;
  // The batch's first record lost: the changes it and the rest describe
  // were never made, and the files are as before.
  EXPECT_EQ(Undo(Zeroed(journal::RecordType::kWrite, 0), table_, memo_, &message),
            UndoStatus::kRestored)
      << message;
  EXPECT_TRUE(disk_.Same(kTable, table_.data(), table_.size()));
  // So in a journal of the version before the end record, which was synced
  // the same way.
  std::vector<uint8_t> earlier = Zeroed(journal::RecordType::kWrite, 0);
  journal::PutHeader(earlier.data(), journal::kVersionWithoutEnd);
  EXPECT_EQ(Undo(earlier, table_, memo_, &message), UndoStatus::kRestored) << message;
  EXPECT_TRUE(disk_.Same(kTable, table_.data(), table_.size()));
  // The same journal over files the batch did change: the records past the
  // broken one cannot be undone, and the whole-file check says so.
  EXPECT_EQ(Undo(Zeroed(journal::RecordType::kWrite, 0), fixed_table_, fixed_memo_, &message),
            UndoStatus::kRefused);
  EXPECT_NE(message.find("changed since the fix"), std::string::npos) << message;
  EXPECT_TRUE(disk_.Same(kTable, fixed_table_.data(), fixed_table_.size()));
  EXPECT_TRUE(disk_.Same(kMemo, fixed_memo_.data(), fixed_memo_.size()));
  // A file record lost with whole records of its file after it is damage.
  EXPECT_EQ(Undo(Zeroed(journal::RecordType::kFile, 1), table_, memo_, &message),
            UndoStatus::kRefused);
  EXPECT_NE(message.find("damaged"), std::string::npos) << message;
}

}  // namespace
}  // namespace corvex
