// A file system for a dry run: every table and memo file is read from the
// file system underneath, while every write and length change is kept in
// memory, so a whole fix can run without one byte on disk changing. The log
// passes through (a dry run writes the log a real run would), and backup
// copies are refused. Changes() then tells, byte for byte, what the run
// would have changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace corvex {

// One run of bytes that would change: at `offset`, `old_bytes` become
// `new_bytes`. Within the old length both have the same size; bytes added
// past the old end have no old bytes.
struct ChangedRange {
  uint64_t offset = 0;
  std::vector<uint8_t> old_bytes;
  std::vector<uint8_t> new_bytes;
};

struct FileChanges {
  // The file's name on disk: the passes' spelling (an upper-case list
  // entry) resolved as the real file system resolves it.
  std::string path;
  uint64_t old_length = 0;
  uint64_t new_length = 0;
  // Ascending, disjoint: the maximal runs of differing bytes below
  // min(old_length, new_length), then one range from old_length to
  // new_length when the file would grow.
  std::vector<ChangedRange> ranges;
  // Not empty when the original bytes could not be read back to compare:
  // `ranges` is then incomplete.
  std::string error;
};

class OverlayFileSystem final : public FileSystem {
 public:
  explicit OverlayFileSystem(FileSystem& base);
  ~OverlayFileSystem() override;
  OverlayFileSystem(const OverlayFileSystem&) = delete;
  OverlayFileSystem& operator=(const OverlayFileSystem&) = delete;

  // kRead and kReadWrite open the file underneath for reading, under the
  // lock it takes for any open; kReadWriteNoLink (the log) passes through.
  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override;
  // Shares the handle underneath of an open of the same path; otherwise
  // opens it for reading, which also takes its lock.
  std::unique_ptr<File> OpenShared(const std::string& path) override;
  std::unique_ptr<File> Create(const std::string& path) override { return base_.Create(path); }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  bool IsLinked(const std::string& path) override { return base_.IsLinked(path); }
  bool NotRegular(const std::string& path) override { return base_.NotRegular(path); }
  bool Delete(const std::string& path) override { return base_.Delete(path); }
  // A dry run makes no backup: always false, with EROFS.
  bool Copy(const std::string& from, const std::string& to, int* error) override;
  void HoldListing(const std::string& dir) override { base_.HoldListing(dir); }
  void ReleaseListing() override { base_.ReleaseListing(); }

  // Every file whose bytes or length would differ from the file underneath,
  // in the order the files were first opened. Reads the original bytes again
  // (under the usual lock), so call it once the passes are done.
  std::vector<FileChanges> Changes();

  // The bytes of writes held in memory: about the bytes that differ, however
  // much was written.
  uint64_t HeldBytes() const;

  // What a path's handles share: the length and the bytes written, the
  // handle underneath while any is open.
  struct PathState;

 private:
  std::unique_ptr<File> OpenOverlaid(const std::string& path, bool shared, bool writable);

  FileSystem& base_;
  std::map<std::string, std::shared_ptr<PathState>> paths_;
  std::vector<std::string> order_;  // paths in the order first opened
};

}  // namespace corvex
