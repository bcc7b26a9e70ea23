/*
 * Keeps a record, beside the file system below, of what a power cut could undo, and replays a cut
 * from that record. Each file has a Node: its durable bytes and the writes and length changes made
 * since its last sync. Each touched path has a Name: the states it has had since its directory's
 * last sync. Every mutating call first passes Changing, which counts it or refuses it with EIO
 * once the power-off point is reached; only then does it call below, and the record changes only
 * after that call succeeds. Crash picks one state per name and one surviving version per Node,
 * then drops paths under directories whose own name was lost.
 */
#include "testing/crash_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "testing/memory_file_system.h"

namespace corvex::testing {

// A file's bytes as of its last sync, and its changes since.
struct CrashFileSystem::Node {
  // One recorded change, kept in call order. Replaying every change over `durable` gives the file
  // as the run now sees it.
  struct Change {
    bool length = false;  // a length change to `at`; else a write of `bytes` at `at`
    uint64_t at = 0;
    std::vector<uint8_t> bytes;
  };
  // The inode of the file below. NodeOf matches on it, so every handle and name on one file shares
  // one Node.
  uint64_t number = 0;
  // Bytes no crash can lose: the file as first seen below, or as of its last successful Sync.
  std::vector<uint8_t> durable;
  // Cleared only by Sync. Crashed decides the fate of each entry on its own.
  std::vector<Change> unsynced;

  // A write that ends past the end first grows the buffer with zeros. A write of 100 bytes at 1000
  // over 1024 bytes gives 1100 bytes. A length change truncates or zero-extends to `at`.
  static void Apply(const Change& change, std::vector<uint8_t>& bytes) {
    if (change.length) {
      bytes.resize(change.at);
      return;
    }
    const uint64_t end = change.at + change.bytes.size();
    if (bytes.size() < end) bytes.resize(end);
    std::copy(change.bytes.begin(), change.bytes.end(), bytes.begin() + change.at);
  }

  // Replays the changes over a copy in order, so a later write over the same bytes wins. Sync
  // stores the result as the new durable bytes.
  std::vector<uint8_t> Current() const {
    std::vector<uint8_t> bytes = durable;
    for (const Change& change : unsynced) Apply(change, bytes);
    return bytes;
  }

  // The bytes after a power cut: each change kept, dropped or (a write
  // over more than one sector) torn, a sector kept or not; the file's
  // length counts a torn write whole, the sectors it lost read as what
  // was there before, zeros past the old end.
  std::vector<uint8_t> Crashed(Survivors survivors, CrashRandom& random) const {
    // kNone returns the durable bytes without drawing from `random`. For kDrawn, the draws for the
    // file's mood and for each change's fate are taken in change order.
    std::vector<uint8_t> bytes = durable;
    if (survivors == Survivors::kNone) return bytes;
    // Some files keep all or nothing, the others a mix.
    const uint64_t mood = survivors == Survivors::kAll ? 0 : random.Below(4);
    for (const Change& change : unsynced) {
      // Fate 0 drops the change, 1 tears it if it can be torn, and 2 or 3 applies it whole. Mood 0
      // keeps every change, mood 1 drops every change, and moods 2 and 3 draw a fate for each
      // change.
      const uint64_t fate = mood == 0 ? 2 : mood == 1 ? 0 : random.Below(4);
      if (fate == 0) continue;
      const uint64_t end = change.at + change.bytes.size();
      // Only a non-empty write whose first and last bytes lie in different sectors can tear. A
      // write of 1800 bytes at 100 ends at byte 1899: sector 0 against sector 3.
      const bool tearable = !change.length && !change.bytes.empty() &&
                            change.at / kSectorSize != (end - 1) / kSectorSize;
      if (fate != 1 || !tearable) {
        Apply(change, bytes);
        continue;
      }
      // The file grows to the whole write before any sector is chosen. Sectors that are not kept
      // therefore read as the old bytes, or as zeros past the old end.
      if (bytes.size() < end) bytes.resize(end);
      // Walks from the sector that holds `at`. Each sector kept on a coin flip copies only its
      // overlap with the write: for a write at 100, sector 0 copies bytes 100 to 511.
      for (uint64_t sector = change.at / kSectorSize; sector * kSectorSize < end; ++sector) {
        if (random.Below(2) == 0) continue;
        const uint64_t from = std::max(change.at, sector * kSectorSize);
        const uint64_t to = std::min(end, (sector + 1) * kSectorSize);
        std::copy(change.bytes.begin() + (from - change.at),
                  change.bytes.begin() + (to - change.at), bytes.begin() + from);
      }
    }
    return bytes;
  }
};

// The states a name had since its directory's last sync; the first is the
// durable one.
struct CrashFileSystem::Name {
  // kAbsent with a null node is both the state of a missing name and the state a delete or a
  // rename leaves behind.
  enum Kind { kAbsent, kFile, kDirectory };
  struct State {
    Kind kind = kAbsent;
    Node* node = nullptr;
  };
  // Never empty: Touch and MakeDirectory start it with one state, and SyncDirectory trims it down
  // to its last entry.
  std::vector<State> states;
  // The state the run sees now, which is the last one pushed.
  const State& live() const { return states.back(); }
};

// Forwards every call to the file below and records each successful write and length change on the
// Node it shares with the name. pos_ follows the position below, so each write is recorded at the
// offset where it landed.
class CrashFileSystem::Handle final : public FileWrapper {
 public:
  Handle(std::unique_ptr<File> base, CrashFileSystem& fs, Node& node, std::string path)
      : FileWrapper(std::move(base)), fs_(fs), node_(node), path_(std::move(path)) {}

  // Reads are not changes. They only move pos_ by the number of bytes got.
  Result<uint64_t> Read(void* buf, uint64_t n) override {
    Result<uint64_t> got = target().Read(buf, n);
    if (got.ok()) pos_ += *got;
    return got;
  }
  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
    Result<uint64_t> at = target().Seek(offset, from);
    if (at.ok()) pos_ = *at;
    return at;
  }
  // The check comes before the write below, so a refused write never reaches it. Only the *put
  // bytes actually written are recorded, and a write of zero bytes records nothing.
  Result<uint64_t> Write(const void* buf, uint64_t n) override {
    if (Status on = fs_.Changing("write", path_); !on.ok()) return on;
    Result<uint64_t> put = target().Write(buf, n);
    if (put.ok() && *put > 0) {
      const auto* bytes = static_cast<const uint8_t*>(buf);
      node_.unsynced.push_back({false, pos_, std::vector<uint8_t>(bytes, bytes + *put)});
      pos_ += *put;
    }
    return put;
  }
  Status SetLength(uint64_t length) override {
    if (Status on = fs_.Changing("set the length of", path_); !on.ok()) return on;
    if (Status set = target().SetLength(length); !set.ok()) return set;
    node_.unsynced.push_back({true, length, {}});
    return Status::Ok();
  }
  // The unsynced changes are folded into durable only after the sync below succeeds. The sync
  // point then gets the count that already includes this sync.
  Status Sync() override {
    if (Status on = fs_.Changing("sync", path_); !on.ok()) return on;
    if (Status synced = target().Sync(); !synced.ok()) return synced;
    node_.durable = node_.Current();
    node_.unsynced.clear();
    fs_.SyncPoint();
    return Status::Ok();
  }

 private:
  CrashFileSystem& fs_;
  Node& node_;
  const std::string path_;
  // Starts at 0. Only Read, Seek and Write move it.
  uint64_t pos_ = 0;
};

namespace {

// Gets the size by seeking to the end. A failed read gives no bytes. The position goes back to 0
// in every case, so the handle is then used from its start.
std::vector<uint8_t> ReadWhole(File& file) {
  std::vector<uint8_t> bytes;
  const Result<uint64_t> size = file.Seek(0, SeekFrom::kEnd);
  if (size.ok() && *size > 0) {
    bytes.resize(static_cast<size_t>(*size));
    if (!ReadFullyAt(file, 0, bytes.data(), bytes.size())) bytes.clear();
  }
  file.Seek(0, SeekFrom::kBegin);
  return bytes;
}

// Only read-write opens are tracked. Open sends every other mode straight below.
bool Writes(OpenMode mode) {
  return mode == OpenMode::kReadWrite || mode == OpenMode::kReadWriteNoLink;
}

}  // namespace

CrashFileSystem::CrashFileSystem(FileSystem& base, uint64_t power_off_at)
    : FileSystemWrapper(base), power_off_at_(power_off_at) {}

CrashFileSystem::~CrashFileSystem() = default;

// With a power-off point of 3, the first two calls pass. At the third call changes_+1 is 3, so it
// fails, and so does every later call. Failed calls are not counted, so changes() stays at 2.
Status CrashFileSystem::Changing(const char* operation, const std::string& path) {
  if (powered_off()) return Status::FromSystem(EIO, operation, path);
  ++changes_;
  return Status::Ok();
}

// A file that cannot be identified never matches any Node and gets a new one. The new Node starts
// with `bytes` as durable and no changes.
CrashFileSystem::Node* CrashFileSystem::NodeOf(File& file, const std::vector<uint8_t>& bytes) {
  FileIdentity id;
  const bool known = file.Identify(&id);
  for (const auto& node : nodes_) {
    if (known && node->number == id.inode) return node.get();
  }
  nodes_.push_back(std::make_unique<Node>());
  nodes_.back()->number = id.inode;
  nodes_.back()->durable = bytes;
  return nodes_.back().get();
}

// Returns the tracked Name, and creates it on first touch with a single state learnt from below.
// Mutating calls touch their paths before Changing, so the state before the run is captured even
// when the call is then refused.
CrashFileSystem::Name& CrashFileSystem::Touch(const std::string& path) {
  if (const auto it = names_.find(path); it != names_.end()) return *it->second;
  // A name not stored as spelled resolves to a file of its directory that
  // differs from it in letter case only.
  const std::string dir = DirectoryOf(path);
  // Only ASCII letters fold. The match must also be a live file in the same directory, so a
  // directory or an absent name is never taken.
  const std::string folded = AsciiUpper(path);
  for (const auto& [known, name] : names_) {
    if (name->live().kind == Name::kFile && DirectoryOf(known) == dir &&
        AsciiUpper(known) == folded) {
      return *name;
    }
  }
  // A new name is stored under its spelling as given.
  std::unique_ptr<Name>& name = names_[path];
  name = std::make_unique<Name>();
  // What stands at a name before the run first touches it is on disk.
  if (std::unique_ptr<File> file = target().OpenShared(path)) {
    // The Node starts durable with the bytes read now. If another name already holds a Node for
    // this inode, that Node is reused.
    name->states.push_back({Name::kFile, NodeOf(*file, ReadWhole(*file))});
  } else {
    name->states.push_back({Name::kAbsent, nullptr});
  }
  return *name;
}

// A name whose live state is a file hands out its own Node, so writes through any handle on it
// share one change list. Otherwise the Node comes from the open file's inode.
Result<std::unique_ptr<File>> CrashFileSystem::Wrap(Result<std::unique_ptr<File>> file,
                                                    const std::string& path) {
  if (!file) return file;
  const Name& name = Touch(path);
  Node* node = name.live().kind == Name::kFile ? name.live().node : NodeOf(*file, ReadWhole(*file));
  return std::make_unique<Handle>(std::move(file).value(), *this, *node, path);
}

// A read-only open is not wrapped: its reads go below directly, and nothing is recorded.
Result<std::unique_ptr<File>> CrashFileSystem::Open(const std::string& path, OpenMode mode) {
  if (!Writes(mode)) return target().Open(path, mode);
  Touch(path);
  return Wrap(target().Open(path, mode), path);
}

Result<std::unique_ptr<File>> CrashFileSystem::OpenShared(const std::string& path) {
  Touch(path);
  return Wrap(target().OpenShared(path), path);
}

// If the name's live file has the same inode, the existing Node records a truncation to 0.
// Otherwise a fresh Node with empty durable bytes is pushed as a new state, so a crash may still
// show the name's earlier state.
Result<std::unique_ptr<File>> CrashFileSystem::Made(Result<std::unique_ptr<File>> file,
                                                    const std::string& path) {
  if (!file) return file;
  Name& name = Touch(path);
  FileIdentity id;
  const bool known = file->Identify(&id);
  Node* node = nullptr;
  if (name.live().kind == Name::kFile && known && name.live().node->number == id.inode) {
    // The same file, emptied.
    node = name.live().node;
    node->unsynced.push_back({true, 0, {}});
  } else {
    nodes_.push_back(std::make_unique<Node>());
    node = nodes_.back().get();
    node->number = id.inode;
    name.states.push_back({Name::kFile, node});
  }
  return std::make_unique<Handle>(std::move(file).value(), *this, *node, path);
}

// Touch comes before Changing, so the name's earlier state is learnt even once the power is off.
Result<std::unique_ptr<File>> CrashFileSystem::Create(const std::string& path) {
  Touch(path);
  if (Status on = Changing("create", path); !on.ok()) return on;
  return Made(target().Create(path), path);
}

Result<std::unique_ptr<File>> CrashFileSystem::CreatePrivate(const std::string& path) {
  Touch(path);
  if (Status on = Changing("create", path); !on.ok()) return on;
  return Made(target().CreatePrivate(path), path);
}

// The absent state is pushed only after the delete below succeeds.
Status CrashFileSystem::Delete(const std::string& path) {
  Name& name = Touch(path);
  if (Status on = Changing("delete", path); !on.ok()) return on;
  if (Status deleted = target().Delete(path); !deleted.ok()) return deleted;
  name.states.push_back({Name::kAbsent, nullptr});
  return Status::Ok();
}

// The destination takes the source's live state and shares its Node; the source becomes absent.
// Crash picks each name's state on its own, so after a crash the file can sit at both names, at
// either one, or at neither.
Status CrashFileSystem::Rename(const std::string& from, const std::string& to) {
  Name& source = Touch(from);
  Name& target_name = Touch(to);
  if (Status on = Changing("rename", from); !on.ok()) return on;
  if (Status renamed = target().Rename(from, to); !renamed.ok()) return renamed;
  target_name.states.push_back(source.live());
  source.states.push_back({Name::kAbsent, nullptr});
  return Status::Ok();
}

Status CrashFileSystem::Copy(const std::string& from, const std::string& to) {
  Touch(from);
  Name& name = Touch(to);
  if (Status on = Changing("copy", from); !on.ok()) return on;
  if (Status copied = target().Copy(from, to); !copied.ok()) return copied;
  // The copy is flushed before Copy returns; its name is not.
  std::unique_ptr<File> copy = target().OpenShared(to);
  // The copy gets its own Node whose durable bytes are what lies below now. No crash loses those
  // bytes, only the name. A copy that cannot be opened gets an empty Node.
  nodes_.push_back(std::make_unique<Node>());
  Node* node = nodes_.back().get();
  FileIdentity id;
  if (copy && copy->Identify(&id)) node->number = id.inode;
  if (copy) node->durable = ReadWhole(*copy);
  name.states.push_back({Name::kFile, node});
  return Status::Ok();
}

// Trims only the names whose directory is exactly `dir`; names in its subdirectories keep their
// history. This happens after the sync below succeeds, and a sync point is then recorded.
Status CrashFileSystem::SyncDirectory(const std::string& dir) {
  if (Status on = Changing("sync the directory", dir); !on.ok()) return on;
  if (Status synced = target().SyncDirectory(dir); !synced.ok()) return synced;
  for (auto& [path, name] : names_) {
    if (DirectoryOf(path) == dir && name->states.size() > 1) {
      name->states.erase(name->states.begin(), name->states.end() - 1);
    }
  }
  SyncPoint();
  return Status::Ok();
}

// Unlike Touch, a name not yet tracked starts as absent without asking below. The directory state
// is pushed only if the make below succeeds.
Status CrashFileSystem::MakeDirectory(const std::string& path) {
  std::unique_ptr<Name>& name = names_[path];
  if (!name) {
    name = std::make_unique<Name>();
    name->states.push_back({Name::kAbsent, nullptr});
  }
  if (Status on = Changing("make the directory", path); !on.ok()) return on;
  if (Status made = target().MakeDirectory(path); !made.ok()) return made;
  name->states.push_back({Name::kDirectory, nullptr});
  return Status::Ok();
}

// All draws come from one CrashRandom in path order, so the same seed over the same record gives
// the same world. The method is const, so it can be called many times.
CrashWorld CrashFileSystem::Crash(Survivors survivors, uint64_t seed) const {
  CrashRandom random(seed);
  std::map<const Node*, std::vector<uint8_t>> contents;
  CrashWorld world;
  std::vector<std::string> lost_directories;
  for (const auto& [path, name] : names_) {
    const size_t count = name->states.size();
    // kAll takes the live state, kNone the first one (the durable state), and kDrawn any state in
    // the history with equal chance.
    const size_t pick = survivors == Survivors::kAll    ? count - 1
                        : survivors == Survivors::kNone ? 0
                                                        : random.Below(count);
    const Name::State& state = name->states[pick];
    if (state.kind == Name::kFile) {
      // A Node reached by several names, as after a rename, is crashed only once. Every such name
      // gets the same bytes.
      auto it = contents.find(state.node);
      if (it == contents.end()) {
        it = contents.emplace(state.node, state.node->Crashed(survivors, random)).first;
      }
      world.files[path] = CrashedFile{state.node->number, it->second};
    } else if (state.kind == Name::kDirectory) {
      world.directories.insert(path);
    } else {
      world.gone.insert(path);
    }
    // A name that was a directory at some point in its history, but whose picked state is not a
    // directory, has lost its directory.
    const bool was_made =
        std::any_of(name->states.begin(), name->states.end(),
                    [](const Name::State& s) { return s.kind == Name::kDirectory; });
    if (was_made && state.kind != Name::kDirectory) lost_directories.push_back(path);
  }
  // What lay in a directory whose own name was lost is lost with it.
  for (const std::string& dir : lost_directories) {
    // The trailing slash keeps /d/out from matching /d/outer. Files moved out of `files` become
    // gone, and nested directories are dropped.
    const std::string prefix = dir + "/";
    for (auto it = world.files.begin(); it != world.files.end();) {
      if (it->first.compare(0, prefix.size(), prefix) == 0) {
        world.gone.insert(it->first);
        it = world.files.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(world.directories,
                  [&](const std::string& d) { return d.compare(0, prefix.size(), prefix) == 0; });
  }
  return world;
}

// Removes each gone name, then puts each file with its inode and bytes over what fs held before
// the run.
void InstallCrashWorld(MemoryFileSystem& fs, const CrashWorld& world) {
  for (const std::string& path : world.gone) fs.Remove(path);
  for (const auto& [path, file] : world.files) fs.PutNode(path, file.node, file.bytes);
}

// A scale below 2, or one that does not parse, leaves the counts as given; a scale of 10 turns 5
// points and 3 draws into 50 and 30. A seed that does not parse reads as 0.
CrashBudget CrashRunBudget(int random_points, int draws) {
  CrashBudget budget{random_points, draws, 20261214};
  if (const char* scale = std::getenv("CORVEX_CRASH_SCALE"); scale != nullptr) {
    const long factor = std::strtol(scale, nullptr, 10);
    if (factor > 1) {
      budget.random_points *= static_cast<int>(factor);
      budget.draws *= static_cast<int>(factor);
    }
  }
  if (const char* seed = std::getenv("CORVEX_CRASH_SEED"); seed != nullptr) {
    budget.seed = std::strtoull(seed, nullptr, 10);
  }
  return budget;
}

}  // namespace corvex::testing
