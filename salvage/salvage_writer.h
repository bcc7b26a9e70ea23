// The salvage's new files: written under temporary names that never end in
// ".kvf" or ".kvb" (so no run takes them for a table), flushed, and renamed
// into place memo file first, table second. Until then the final names are
// untouched, and whatever is abandoned is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace corvex {

class PendingFile {
 public:
  PendingFile(FileSystem& fs, std::string final_path) : fs_(fs), final_(std::move(final_path)) {}
  ~PendingFile() { Abandon(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file beside the final name; a failure, whose
  // message is the reason for the user, when the final name is taken or
  // nothing can be created.
  Status Start();
  File& file() { return *file_; }
  Status Write(const uint8_t* bytes, uint64_t size);
  // Flushes and closes the temporary file.
  Status Finish();
  // Renames the finished file to its final name.
  Status Commit();
  // Removes the temporary file (the final name only when `committed` too).
  void Abandon(bool committed = false);
  const std::string& final_path() const { return final_; }

 private:
  FileSystem& fs_;
  std::string final_;
  std::string temp_;
  std::unique_ptr<File> file_;
  bool committed_ = false;
};

// The temporary name of `final_path`: never ending in ".kvf" or ".kvb".
std::string TemporaryNameFor(const std::string& final_path, int attempt);

// Renames `memo` (may be null) then `table` into place, syncing their
// directory after each, so that no power cut leaves the table's name
// without the memo file's, and neither name unsynced once it succeeds.
// When the table's rename or a sync fails, what was renamed is removed
// again, so no memo file stands without its table.
Status CommitSalvage(FileSystem& fs, PendingFile* memo, PendingFile& table);

}  // namespace corvex
