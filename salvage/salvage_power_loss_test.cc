// Power cuts during a salvage, at every sync, right after it and at drawn
// changes, with the unsynced writes and names kept all, none or in drawn
// subsets: no table stands under its final name without its memo file,
// and whatever stands under a final name is the whole file.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "salvage/salvage.h"
#include "testing/crash_file_system.h"
#include "testing/memory_file_system.h"
#include "testing/power_loss_run.h"
#include "testing/recording_front_end.h"
#include "testing/salvage_damage_writer.h"

namespace corvex {
namespace {

using testing::CrashFileSystem;
using testing::CrashWorld;
using testing::MemoryFileSystem;
using testing::Survivors;
using testing::TableFiles;

// Builds one damaged table (its header zeroed) once, then lays those same input bytes on any fresh
// disk and salvages them from /disk/in to /disk/out, so the counting run and every crash run start
// from identical files.
class SalvagePowerLoss {
 public:
  SalvagePowerLoss() {
    testing::TableShape shape;
    shape.record_length = 60;
    shape.fields = 5;
    shape.records = 300;
    shape.memo_fields = 2;
    shape.block_size = 64;
    const TableFiles sound = testing::MakeShapedTable(shape, 3);
    damaged_ = testing::DamageForSalvage(shape, 3, sound, testing::SalvageDamage::kHeaderZeroed, 5)
                   .damaged;
    files_.name = damaged_.table_name;
    files_.table_path = "/disk/in/" + damaged_.table_name;
    files_.memo_path = "/disk/in/" + damaged_.memo_name;
    files_.out_table = "/disk/out/" + damaged_.table_name;
    files_.out_memo = "/disk/out/" + damaged_.memo_name;
  }

  // Call on each new disk before Salvage; the files sit under the input paths only.
  void Lay(MemoryFileSystem& fs) const {
    fs.Put(files_.table_path, damaged_.table.data(), damaged_.table.size());
    fs.Put(files_.memo_path, damaged_.memo.data(), damaged_.memo.size());
  }

  // The sources are made known to the crash file system before SalvageTable runs, with no
  // password, template or log.
  SalvageReport Salvage(CrashFileSystem& fs) const {
    fs.Know(files_.table_path);
    fs.Know(files_.memo_path);
    testing::RecordingFrontEnd front_end;
    SalvageContext context{fs, front_end, "", nullptr, nullptr};
    return SalvageTable(context, files_);
  }

  const SalvageFiles& files() const { return files_; }

 private:
  TableFiles damaged_;
  SalvageFiles files_;
};

// Returns a pointer into `world`, null when the path is absent; it stays valid only while `world`
// lives.
const std::vector<uint8_t>* Found(const CrashWorld& world, const std::string& path) {
  const auto it = world.files.find(path);
  return it == world.files.end() ? nullptr : &it->second.bytes;
}

TEST(SalvagePowerLossTest, NoTableUnderItsFinalNameWithoutItsMemoFileAndNoTornOutput) {
  const SalvagePowerLoss salvage;
  MemoryFileSystem whole;
  salvage.Lay(whole);
  CrashFileSystem counting(whole);
  // This uninterrupted run counts the changes and sync points, and leaves the finished outputs
  // against which every crash state is compared.
  const SalvageReport report = salvage.Salvage(counting);
  ASSERT_EQ(report.outcome, SalvageOutcome::kSalvaged) << report.reason;
  ASSERT_TRUE(report.memo_written);
  const std::vector<uint8_t> table = *whole.Find(salvage.files().out_table);
  const std::vector<uint8_t> memo = *whole.Find(salvage.files().out_memo);
  // The table must span more than four sectors, so that a cut can fall inside it.
  ASSERT_GT(table.size(), 4 * testing::kSectorSize);

  const testing::CrashBudget budget = testing::CrashRunBudget(64, 16);
  uint64_t points = 0;
  uint64_t states = 0;
  uint64_t with_table = 0;
  // The crash points are the sync points plus random ones drawn by the budget's seed, all within
  // the counting run's changes.
  for (const uint64_t k : testing::CrashPoints(counting.changes(), counting.sync_points(),
                                               budget.random_points, budget.seed)) {
    MemoryFileSystem disk;
    salvage.Lay(disk);
    CrashFileSystem crash(disk, k);
    salvage.Salvage(crash);
    ++points;
    for (const testing::SurvivorDraw& draw :
         testing::SurvivorDraws(budget.draws, budget.seed + k)) {
      SCOPED_TRACE("power cut at change " + std::to_string(k) + " of " +
                   std::to_string(counting.changes()) + ", seed " + std::to_string(draw.seed));
      const CrashWorld world = crash.Crash(draw.survivors, draw.seed);
      ++states;
      const std::vector<uint8_t>* out_table = Found(world, salvage.files().out_table);
      const std::vector<uint8_t>* out_memo = Found(world, salvage.files().out_memo);
      // The rule holds in one direction only: a memo file may stand without the table, but a table
      // under its final name needs its memo file.
      if (out_table != nullptr) {
        ++with_table;
        EXPECT_TRUE(*out_table == table) << "a torn table under its final name";
        EXPECT_NE(out_memo, nullptr) << "a table under its final name without its memo file";
      }
      if (out_memo != nullptr) {
        EXPECT_TRUE(*out_memo == memo) << "a torn memo file";
      }
    }
  }
  // Once the salvage returned, both names are there whatever the cut keeps.
  const CrashWorld after = counting.Crash(Survivors::kNone);
  EXPECT_NE(Found(after, salvage.files().out_table), nullptr);
  EXPECT_NE(Found(after, salvage.files().out_memo), nullptr);
  std::cout << "salvage: " << points << " crash points, " << states << " states, " << with_table
            << " with the new table under its name\n";
}

}  // namespace
}  // namespace corvex
