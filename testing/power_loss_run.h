// A table and its memo file in memory, checked and ready for a journalled
// fix with backups, for the power-loss tests: each run starts from the same
// files, over any file system, and the files a power cut left can be
// judged against the ones before the fix.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"
#include "run/run_state.h"
#include "run/silent_front_end.h"
#include "safety/undo_journal.h"
#include "table/table_files.h"
#include "testing/crash_file_system.h"
#include "testing/damage_writer.h"
#include "testing/memory_file_system.h"

namespace corvex::testing {

inline constexpr char kPowerTables[] = "/disk/tables";
inline constexpr char kPowerJournal[] = "/disk/undo/fix.undo";
inline constexpr char kPowerBackups[] = "/disk/backup";
inline constexpr char kPowerLog[] = "/disk/corvex.log";

// Agrees to every backup (saved in kPowerBackups under the proposed name),
// to cutting extra bytes and to going on without a log; knows the fixtures'
// password.
class PowerFrontEnd final : public SilentFrontEnd {
 public:
  explicit PowerFrontEnd(bool backups = true) : backups_(backups) {}
  bool AskYesNo(const Message& message) override {
    return message.kind == Prompt::kExtraBytes || message.kind == Prompt::kLogFailure ||
           (backups_ && message.kind == Prompt::kBackupOffer);
  }
  bool AskSaveTarget(const std::string&, const std::string& proposed,
                     std::string* target) override {
    *target = std::string(kPowerBackups) + "/" + proposed;
    return true;
  }
  bool AskPassword(const std::string&, const std::string&, std::string* password) override {
    *password = kFixturePassword;
    return true;
  }

 private:
  bool backups_;
};

// Every file of `fs` with its identity, as a world to install elsewhere.
inline CrashWorld SnapshotOf(MemoryFileSystem& fs) {
  CrashWorld world;
  for (const std::string& path : fs.Paths()) {
    std::unique_ptr<File> file = fs.OpenShared(path);
    FileIdentity id;
    if (!file || !file->Identify(&id)) continue;
    world.files[path] = CrashedFile{id.inode, *fs.Find(path)};
  }
  return world;
}

class PowerLossRun {
 public:
  explicit PowerLossRun(TableFiles files) : files_(std::move(files)) {
    RunState state;
    selected_ = Check(state) && state.FixFiles.size() == 1 && state.FixFiles[0].selected;
  }

  bool selected() const { return selected_; }
  // Joined as the passes join them, with the platform's separator.
  std::string table_path() const {
    return kPowerTables + std::string(1, kPathSeparator) + files_.table_name;
  }
  std::string memo_path() const {
    return kPowerTables + std::string(1, kPathSeparator) + files_.memo_name;
  }
  const TableFiles& files() const { return files_; }

  // The files before the fix (the check's log with them).
  void Lay(MemoryFileSystem& fs, bool with_log = true) const {
    fs.Put(table_path(), files_.table.data(), files_.table.size());
    if (!files_.memo_name.empty()) fs.Put(memo_path(), files_.memo.data(), files_.memo.size());
    if (with_log) fs.Put(kPowerLog, log_.data(), log_.size());
  }

  // Makes `crash` know the table and memo file by their stored names.
  void Introduce(CrashFileSystem& crash) const {
    crash.Know(table_path());
    if (!files_.memo_name.empty()) crash.Know(memo_path());
  }

  // The fix as `corvex fix --backup-dir --truncate --undo-file` runs it;
  // true when it marked the table fixed and the journal was finished.
  bool Fix(FileSystem& fs) {
    RunState state;
    if (!Check(state)) return false;
    JournalFileSystem journal(fs, kPowerJournal);
    std::string error;
    if (!journal.Start(&error)) return false;
    PowerFrontEnd front_end;
    RunFixPass(state, journal, front_end);
    return journal.Finish(&error) && state.FixFiles[0].verdict == Verdict::kFixed;
  }

  // `corvex fix --truncate --no-backup`: the check pass over the files as
  // `fs` holds them, then the fix; true when the table was fixed.
  bool PlainFix(FileSystem& fs) const {
    RunState state;
    state.SelectDir = kPowerTables;
    state.FileList = {files_.table_name};
    state.LogInfo.LogFileName = kPowerLog;
    PowerFrontEnd front_end(false);
    RunCheckPass(state, fs, front_end);
    if (state.FixFiles.size() != 1 || !state.FixFiles[0].selected) return false;
    RunFixPass(state, fs, front_end);
    return state.FixFiles[0].verdict == Verdict::kFixed;
  }

  // The verdict of a check of the files as `fs` holds them.
  Verdict Recheck(FileSystem& fs) const {
    RunState state;
    state.SelectDir = kPowerTables;
    state.FileList = {files_.table_name};
    state.LogInfo.LogFileName = kPowerLog;
    PowerFrontEnd front_end(false);
    RunCheckPass(state, fs, front_end);
    return state.FixFiles.size() == 1 ? state.FixFiles[0].verdict : Verdict::kNone;
  }

  // Whether `fs` holds the table and memo file byte for byte as before.
  bool Untouched(MemoryFileSystem& fs) const {
    return fs.Same(table_path(), files_.table.data(), files_.table.size()) &&
           (files_.memo_name.empty() ||
            fs.Same(memo_path(), files_.memo.data(), files_.memo.size()));
  }

  // Why the backups in `fs` are not what a user may rely on: a backup under
  // its name that is not the file as it was, or a file changed without its
  // backup. Empty when they are.
  std::string BackupFault(MemoryFileSystem& fs) const {
    const bool changed = !Untouched(fs);
    for (const auto& [name, bytes] : Originals()) {
      const std::string backup = std::string(kPowerBackups) + "/" + name + ".bak";
      const std::vector<uint8_t>* got = fs.Find(backup);
      if (got == nullptr && changed)
        return backup + " is gone, and the fix it was taken for is not";
      if (got != nullptr && *got != bytes) return backup + " is not the file it copied";
    }
    return {};
  }

  // Names in the tables' directory other than the table and its memo file.
  std::vector<std::string> Leftovers(MemoryFileSystem& fs) const {
    std::vector<std::string> found;
    const std::string dir = kPowerTables + std::string(1, kPathSeparator);
    for (const std::string& path : fs.Paths()) {
      if (path.compare(0, dir.size(), dir) == 0 && path != table_path() && path != memo_path()) {
        found.push_back(path);
      }
    }
    return found;
  }

 private:
  // The files by the names their backups are offered under: the list
  // entry's, upper case.
  std::map<std::string, std::vector<uint8_t>> Originals() const {
    const std::string entry = AsciiUpper(files_.table_name);
    std::map<std::string, std::vector<uint8_t>> originals{{entry, files_.table}};
    if (!files_.memo_name.empty()) originals[MemoPathFor(entry)] = files_.memo;
    return originals;
  }

  // The check pass, on files of its own: the state the fix starts from,
  // the same for every run.
  bool Check(RunState& state) {
    MemoryFileSystem fs;
    Lay(fs, false);
    state.SelectDir = kPowerTables;
    state.FileList = {files_.table_name};
    state.LogInfo.LogFileName = kPowerLog;
    PowerFrontEnd front_end;
    RunCheckPass(state, fs, front_end);
    const std::vector<uint8_t>* log = fs.Find(kPowerLog);
    if (log == nullptr) return false;
    log_ = *log;
    return true;
  }

  TableFiles files_;
  std::vector<uint8_t> log_;
  bool selected_ = false;
};

// The crash points of a run with `changes` changes and these sync points:
// at every sync and right after it, and `random` more drawn from `seed`.
inline std::vector<uint64_t> CrashPoints(uint64_t changes, const std::vector<uint64_t>& syncs,
                                         int random, uint64_t seed) {
  std::set<uint64_t> points;
  for (const uint64_t sync : syncs) {
    points.insert(sync);
    if (sync < changes) points.insert(sync + 1);
  }
  CrashRandom draw(seed);
  for (int i = 0; i < random && changes > 0; ++i) points.insert(1 + draw.Below(changes));
  return {points.begin(), points.end()};
}

// The survivors of each crash point: all, none, then `draws` drawn ones.
struct SurvivorDraw {
  Survivors survivors;
  uint64_t seed;
};
inline std::vector<SurvivorDraw> SurvivorDraws(int draws, uint64_t seed) {
  std::vector<SurvivorDraw> out{{Survivors::kAll, 0}, {Survivors::kNone, 0}};
  for (int i = 0; i < draws; ++i) out.push_back({Survivors::kDrawn, seed * 1000003 + i});
  return out;
}

}  // namespace corvex::testing
