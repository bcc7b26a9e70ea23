// A file system that loses power, for the tests: it records every change
// made through it (each file's writes and length changes, the names made,
// renamed and removed in each directory, the syncs) and gives the files a
// power cut could leave. Of a file's changes since its last sync any subset
// survives, some writes torn at 512-byte sectors; of the names changed in a
// directory since that directory's last sync, each is in any state it had
// since. A file's sync and a directory's sync are the only barriers.
//
// It can also cut the power itself at the k-th change: that change and every
// later one are refused (the program winds down on errors no disk sees), and
// Crash() then gives what the next run would find, as often as wanted, with
// other survivors each time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system_wrapper.h"

namespace corvex::testing {

class MemoryFileSystem;

inline constexpr uint64_t kSectorSize = 512;

// A file as the next run finds it.
struct CrashedFile {
  uint64_t node = 0;  // its inode below the layer, which a power cut keeps
  std::vector<uint8_t> bytes;
};

// What a power cut left of the names the run touched; a name it never
// touched is as it was before the run.
struct CrashWorld {
  std::map<std::string, CrashedFile> files;
  std::set<std::string> gone;         // touched names with nothing there now
  std::set<std::string> directories;  // made by the run, and still there
};

// How the changes not yet synced fare in a power cut.
enum class Survivors {
  kAll,    // every one reached the disk
  kNone,   // none did
  kDrawn,  // a subset drawn from the seed, some writes torn
};

class CrashFileSystem final : public FileSystemWrapper {
 public:
  // `power_off_at`: the change (1-based) at which the power goes; 0: never.
  explicit CrashFileSystem(FileSystem& base, uint64_t power_off_at = 0);
  ~CrashFileSystem() override;
  CrashFileSystem(const CrashFileSystem&) = delete;
  CrashFileSystem& operator=(const CrashFileSystem&) = delete;

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override;
  Result<std::unique_ptr<File>> Create(const std::string& path) override;
  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override;
  Status Delete(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Copy(const std::string& from, const std::string& to) override;
  Status SyncDirectory(const std::string& dir) override;
  Status MakeDirectory(const std::string& path) override;

  // Makes the layer know the file at `path`, spelled as stored, before the
  // run: a name the run spells in another letter case is then taken for
  // it, as the file system below resolves it.
  void Know(const std::string& path) { Touch(path); }

  // Changes made so far (writes, length changes, syncs, names), refused
  // ones not counted.
  uint64_t changes() const { return changes_; }
  // The numbers of the changes that were syncs, of files or directories.
  const std::vector<uint64_t>& sync_points() const { return sync_points_; }
  bool powered_off() const { return power_off_at_ != 0 && changes_ + 1 >= power_off_at_; }

  // What a power cut now leaves, the unsynced changes kept as `survivors`
  // says (drawn from `seed` for kDrawn).
  CrashWorld Crash(Survivors survivors, uint64_t seed = 0) const;

  struct Node;
  struct Name;

 private:
  class Handle;

  // Counts a change; once the power is off, an EIO failure of `operation`.
  Status Changing(const char* operation, const std::string& path);
  // The name `path` as the layer tracks it, learnt from below the first
  // time it is touched.
  Name& Touch(const std::string& path);
  // The node of the file open as `file`, or a new one that starts durable
  // with `bytes`.
  Node* NodeOf(File& file, const std::vector<uint8_t>& bytes);
  Result<std::unique_ptr<File>> Wrap(Result<std::unique_ptr<File>> file, const std::string& path);
  Result<std::unique_ptr<File>> Made(Result<std::unique_ptr<File>> file, const std::string& path);
  void SyncPoint() { sync_points_.push_back(changes_); }

  uint64_t power_off_at_;
  uint64_t changes_ = 0;
  std::vector<uint64_t> sync_points_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<std::string, std::unique_ptr<Name>> names_;
};

// Lays `world` over `fs`, which holds the files as they were before the
// run: the next run's view of the disk.
void InstallCrashWorld(MemoryFileSystem& fs, const CrashWorld& world);

// How many crash points and surviving-subset draws a crash test tries:
// the counts the test gives for CI, times CORVEX_CRASH_SCALE when it is set
// (a longer run by hand), drawn from CORVEX_CRASH_SEED when set.
struct CrashBudget {
  int random_points = 0;  // crash points drawn, besides every sync point
  int draws = 0;          // drawn survivor sets per crash point
  uint64_t seed = 0;
};
CrashBudget CrashRunBudget(int random_points, int draws);

// A small generator whose sequence is the same on every platform.
class CrashRandom {
 public:
  explicit CrashRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15u + 1) {}
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15u;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

 private:
  uint64_t state_;
};

}  // namespace corvex::testing
