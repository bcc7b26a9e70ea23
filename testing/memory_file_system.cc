/*
 * Keeps files in memory as shared nodes in a map from path to node. Each open returns a MemoryFile
 * that shares the node but keeps its own position, so bytes written through one handle are seen
 * through the others, and a rename carries open handles along with the node. Open and Create lock
 * the node until that handle is destroyed, while OpenShared and reading twins take no lock. Most
 * lookups go through Resolve: the exact path first, then a folded name match in the same folder.
 */
#include "testing/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/environment.h"

namespace corvex::testing {
namespace {

using Node = MemoryFileSystem::Node;

class MemoryFile final : public File {
 public:
  MemoryFile(std::shared_ptr<Node> node, std::string path, bool locked, bool reads_only = false)
      : node_(std::move(node)), path_(std::move(path)), locked_(locked), reads_only_(reads_only) {}
  // Only the handle that took the lock clears it, so destroying a shared or twin handle leaves the
  // lock alone.
  ~MemoryFile() override {
    if (locked_) node_->locked = false;
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  Result<uint64_t> Read(void* buf, uint64_t n) override {
    const std::vector<uint8_t>& bytes = node_->bytes;
    // A read at or past the end returns 0 bytes, not an error.
    if (pos_ >= bytes.size()) return uint64_t{0};
    const uint64_t take = std::min<uint64_t>(n, bytes.size() - pos_);
    std::memcpy(buf, bytes.data() + pos_, take);
    pos_ += take;
    return take;
  }

  // Reads of one node from two threads share nothing but the bytes.
  std::unique_ptr<File> ReadingTwin() override {
    // The twin starts at position 0, takes no lock, and refuses Write and SetLength with EBADF.
    return std::make_unique<MemoryFile>(node_, path_, false, true);
  }

  Result<uint64_t> Write(const void* buf, uint64_t n) override {
    if (reads_only_) return Status::FromSystem(EBADF, "write", path_);
    std::vector<uint8_t>& bytes = node_->bytes;
    // A repair may append far past the end; memory, unlike a disk, holds
    // no holes, so such a write fails as a full disk would.
    if (pos_ + n > kMaxSize || pos_ + n < pos_) return Status::FromSystem(ENOSPC, "write", path_);
    // A write past the end grows the bytes, and any gap before it becomes zeros.
    if (pos_ + n > bytes.size()) bytes.resize(pos_ + n);
    if (n > 0) std::memcpy(bytes.data() + pos_, buf, n);
    pos_ += n;
    return n;
  }

  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
    int64_t base = 0;
    if (from == SeekFrom::kCurrent) base = static_cast<int64_t>(pos_);
    if (from == SeekFrom::kEnd) base = static_cast<int64_t>(node_->bytes.size());
    // A seek that would overflow int64 or land before 0 is refused. Seeking past the end is
    // allowed, and a later write fills the gap.
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
      return Status::Error(Status::Code::kInvalidArgument, "seek", path_);
    }
    pos_ = static_cast<uint64_t>(base + offset);
    return pos_;
  }

  Status Sync() override { return Status::Ok(); }

  Status SetLength(uint64_t length) override {
    if (reads_only_) return Status::FromSystem(EBADF, "set the length of", path_);
    if (length > kMaxSize) return Status::FromSystem(ENOSPC, "set the length of", path_);
    node_->bytes.resize(length);
    return Status::Ok();
  }

  // Handles of one node report the same identity, whatever path opened them. Put over an existing
  // path keeps the node and so keeps its number.
  bool Identify(FileIdentity* id) override {
    id->device = 0;
    id->inode = node_->number;
    return true;
  }

 private:
  static constexpr uint64_t kMaxSize = uint64_t{256} << 20;

  std::shared_ptr<Node> node_;
  std::string path_;
  bool locked_;
  bool reads_only_;
  uint64_t pos_ = 0;
};

}  // namespace

void MemoryFileSystem::Put(const std::string& path, const uint8_t* data, size_t size) {
  // An existing node is reused, so handles already open see the new bytes, and its lock is kept.
  std::shared_ptr<Node>& node = files_[path];
  if (!node) node = NewNode();
  node->bytes.assign(data, data + size);
}

void MemoryFileSystem::PutNode(const std::string& path, uint64_t number,
                               const std::vector<uint8_t>& bytes) {
  auto node = std::make_shared<Node>();
  node->number = number;
  node->bytes = bytes;
  files_[path] = std::move(node);
  // nodes_made_ only ever rises here: a number above it raises it, and a lower one leaves it as it
  // is.
  nodes_made_ = std::max(nodes_made_, number);
}

std::vector<std::string> MemoryFileSystem::Paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, node] : files_) paths.push_back(path);
  return paths;
}

const std::vector<uint8_t>* MemoryFileSystem::Find(const std::string& path) const {
  const auto it = files_.find(path);
  // Find does not call Resolve, so only the exact stored path matches.
  return it == files_.end() ? nullptr : &it->second->bytes;
}

bool MemoryFileSystem::Same(const std::string& path, const uint8_t* data, size_t size) const {
  const std::vector<uint8_t>* bytes = Find(path);
  return bytes != nullptr && bytes->size() == size &&
         (size == 0 || std::memcmp(bytes->data(), data, size) == 0);
}

std::string MemoryFileSystem::Resolve(const std::string& path) const {
  // An exact match is used first. Otherwise the candidates are names stored directly in the same
  // folder, with no further separator. When ChooseFoldedMatch picks none, the path comes back
  // unchanged and the caller's lookup then fails.
  if (files_.count(path) != 0) return path;
  const size_t slash = LastSeparator(path);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::vector<std::string> names;
  for (const auto& [stored, node] : files_) {
    if (stored.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string name = stored.substr(prefix.size());
    if (LastSeparator(name) == std::string::npos) names.push_back(name);
  }
  std::string chosen;
  return ChooseFoldedMatch(path.substr(prefix.size()), names, &chosen) ? prefix + chosen : path;
}

// A lock refused gives no system number: the passes tell a file another
// program holds by the number, and memory has no other program.
Result<std::unique_ptr<File>> MemoryFileSystem::OpenNode(const std::string& path, bool lock) {
  const auto it = files_.find(Resolve(path));
  if (it == files_.end()) return Status::Error(Status::Code::kNotFound, "open", path);
  // A second locking open of a node fails with kInUse. Shared opens neither check nor set the
  // lock.
  if (lock && it->second->locked) return Status::Error(Status::Code::kInUse, "open", path);
  if (lock) it->second->locked = true;
  // The handle keeps the caller's path, not the resolved one, for its error messages.
  return std::make_unique<MemoryFile>(it->second, path, lock);
}

Result<std::unique_ptr<File>> MemoryFileSystem::Open(const std::string& path, OpenMode) {
  return OpenNode(path, true);
}

Result<std::unique_ptr<File>> MemoryFileSystem::OpenShared(const std::string& path) {
  return OpenNode(path, false);
}

Result<std::unique_ptr<File>> MemoryFileSystem::Create(const std::string& path) {
  const std::string real = Resolve(path);
  // A new file is stored under the resolved name, which is the path itself when nothing matches.
  // An existing node is truncated in place, so other open handles see it empty.
  std::shared_ptr<Node>& node = files_[real];
  if (!node) node = NewNode();
  if (node->locked) return Status::Error(Status::Code::kInUse, "create", path);
  node->bytes.clear();
  node->locked = true;
  return std::make_unique<MemoryFile>(node, path, true);
}

bool MemoryFileSystem::Exists(const std::string& path) { return files_.count(Resolve(path)) != 0; }

Status MemoryFileSystem::Delete(const std::string& path) {
  const auto it = files_.find(Resolve(path));
  if (it == files_.end()) return Status::Error(Status::Code::kNotFound, "delete", path);
  // A locked node cannot be deleted. Nodes opened only shared can.
  if (it->second->locked) return Status::Error(Status::Code::kInUse, "delete", path);
  files_.erase(it);
  return Status::Ok();
}

Status MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  const auto it = files_.find(Resolve(from));
  if (it == files_.end()) return Status::FromSystem(ENOENT, "rename", from + "' to '" + to);
  // An existing target, found with folding, is refused with EEXIST rather than replaced. The node
  // is stored under `to` exactly as given.
  if (files_.count(Resolve(to)) != 0) {
    return Status::FromSystem(EEXIST, "rename", from + "' to '" + to);
  }
  std::shared_ptr<Node> node = it->second;
  files_.erase(it);
  files_[to] = std::move(node);
  return Status::Ok();
}

Status MemoryFileSystem::Copy(const std::string& from, const std::string& to) {
  const auto it = files_.find(Resolve(from));
  if (it == files_.end()) return Status::FromSystem(ENOENT, "copy", from + "' to '" + to);
  // The bytes are copied into a separate node, and Put stores them under the exact `to`,
  // overwriting in place any node already stored at that path.
  const std::vector<uint8_t> bytes = it->second->bytes;
  Put(to, bytes.data(), bytes.size());
  return Status::Ok();
}

}  // namespace corvex::testing
