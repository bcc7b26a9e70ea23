// A file system for a dry run: every table and memo file is read from the
// file system underneath, while every write and length change is kept aside
// (in memory up to a limit, past it in a nameless temporary file), so a
// whole fix of a table of any size can run without one byte on disk
// changing. The log
// passes through (a dry run writes the log a real run would), and backup
// copies are refused. Changes() then tells, byte for byte, what the run
// would have changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system_wrapper.h"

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
  // The bytes of all ranges, also where `ranges` is left empty.
  uint64_t range_bytes = 0;
};

class OverlayFileSystem final : public FileSystemWrapper {
 public:
  // Written bytes beyond `memory_limit` go to the temporary file. With what
  // the rest of a run holds (about 10 MiB once the temporary file is in
  // use), a dry run of any size then stays within 64 MiB.
  static constexpr uint64_t kMemoryLimit = uint64_t{52} << 20;
  explicit OverlayFileSystem(FileSystem& base, uint64_t memory_limit = kMemoryLimit);
  ~OverlayFileSystem() override;
  OverlayFileSystem(const OverlayFileSystem&) = delete;
  OverlayFileSystem& operator=(const OverlayFileSystem&) = delete;

  // kRead and kReadWrite open the file underneath for reading, under the
  // lock it takes for any open; kReadWriteNoLink (the log) passes through.
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  // Shares the handle underneath of an open of the same path; otherwise
  // opens it for reading, which also takes its lock.
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override;
  // Once the dry run's own storage failed: "dry run could not hold its
  // changes: REASON". Every write after it fails.
  std::string WriteRefusal() override;

  // A dry run makes no backup: always a failure, with EROFS.
  Status Copy(const std::string& from, const std::string& to) override;
  // Nor renames anything: always a failure, with EROFS.
  Status Rename(const std::string& from, const std::string& to) override;

  // Every file whose bytes or length would differ from the file underneath,
  // in the order the files were first opened. Reads the original bytes again
  // (under the usual lock), so call it once the passes are done. Holds every
  // changed byte twice: for tests and small runs.
  std::vector<FileChanges> Changes();

  // The files Changes() would give, without their ranges (`range_bytes`
  // counts them): memory in proportion to the files, not to the changes.
  std::vector<FileChanges> ChangedFiles();
  // Compares the `i`th file of the last ChangedFiles() again, passing its
  // ranges on in ascending order as pieces of at most a MiB: a range may
  // come as several pieces, each beginning where the last ended.
  void ForEachPiece(size_t i, const std::function<void(ChangedRange&&)>& piece);

  // The bytes of written pages held in memory: at most the limit.
  uint64_t HeldBytes() const;

  // What a path's handles share: the length and the bytes written, the
  // handle underneath while any is open.
  struct PathState;
  class PageStore;

 private:
  Result<std::unique_ptr<File>> OpenOverlaid(const std::string& path, bool shared, bool writable);
  // Fills `file` and passes on the ranges of `path` in pieces; false when
  // the file would not change.
  bool Compare(const std::string& path, FileChanges* file,
               const std::function<void(ChangedRange&&)>& piece);

  std::shared_ptr<PageStore> store_;
  std::map<std::string, std::shared_ptr<PathState>> paths_;
  std::vector<std::string> order_;          // paths in the order first opened
  std::vector<std::string> changed_paths_;  // those of the last ChangedFiles()
};

}  // namespace corvex
