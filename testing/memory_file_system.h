// A file system held in memory behind the FileSystem interface, for the fuzz
// harnesses and unit tests: no disk, no directory reads, and file contents
// whose storage is kept from one use to the next. Names resolve as on the
// real file system (exact spelling first, then ChooseFoldedMatch among the
// names of the same directory); opens without sharing lock the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace corvex::testing {

class MemoryFileSystem final : public FileSystem {
 public:
  // Puts `size` bytes at `path`, replacing its contents (the storage is
  // reused) or creating it.
  void Put(const std::string& path, const uint8_t* data, size_t size);
  // The contents at exactly `path`, or nullptr when there is no such file.
  const std::vector<uint8_t>* Find(const std::string& path) const;
  bool Same(const std::string& path, const uint8_t* data, size_t size) const;
  // Removes `path` whether or not it is open.
  void Remove(const std::string& path) { files_.erase(path); }
  // Puts a file at `path` whose identity is `number`, as a file that kept
  // its inode through a crash (a fresh node, even when the path held one).
  void PutNode(const std::string& path, uint64_t number, const std::vector<uint8_t>& bytes);
  // Every stored name, in byte order.
  std::vector<std::string> Paths() const;

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override;
  Result<std::unique_ptr<File>> Create(const std::string& path) override;
  bool Exists(const std::string& path) override;
  bool EntryExists(const std::string& path) override { return files_.count(path) != 0; }
  // Its files have one name each.
  LinkKind LinkKindOf(const std::string& /*path*/) override { return LinkKind::kNone; }
  Status Delete(const std::string& path) override;
  Status Copy(const std::string& from, const std::string& to) override;
  Status Rename(const std::string& from, const std::string& to) override;
  // Directories are implied by the names in them.
  Status MakeDirectory(const std::string& /*path*/) override { return Status::Ok(); }
  // Its names are absolute when they begin with "/", on every platform.
  bool IsAbsolute(const std::string& path) override { return !path.empty() && path[0] == '/'; }

  struct Node {
    std::vector<uint8_t> bytes;
    bool locked = false;
    uint64_t number = 0;  // the node's inode: new for each file made, kept by Put
  };

 private:
  std::shared_ptr<Node> NewNode() {
    auto node = std::make_shared<Node>();
    node->number = ++nodes_made_;
    return node;
  }

  // The stored name `path` resolves to; `path` itself when none matches.
  std::string Resolve(const std::string& path) const;
  Result<std::unique_ptr<File>> OpenNode(const std::string& path, bool lock);

  std::map<std::string, std::shared_ptr<Node>> files_;
  uint64_t nodes_made_ = 0;
};

}  // namespace corvex::testing
