#include "salvage/salvage_writer.h"

#include <cerrno>
#include <cstring>

namespace corvex {

std::string TemporaryNameFor(const std::string& final_path, int attempt) {
  return final_path + ".salvage" + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ".part";
}

bool PendingFile::Start(std::string* error) {
  // The final name in any letter case (one directory read); the temporary
  // names only as spelled, so that the output directory, which grows with
  // every table, is not read again for each.
  if (fs_.Exists(final_) || fs_.EntryExists(final_)) {
    *error = final_ + " exists";
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = TemporaryNameFor(final_, attempt);
    if (fs_.EntryExists(temp)) continue;
    file_ = fs_.Create(temp);
    if (!file_) {
      *error = "cannot create " + temp + ": " + std::strerror(errno);
      return false;
    }
    temp_ = temp;
    return true;
  }
  *error = "no free temporary name beside " + final_;
  return false;
}

bool PendingFile::Write(const uint8_t* bytes, uint64_t size) {
  while (size > 0) {
    const int64_t put = file_->Write(bytes, size);
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<uint64_t>(put);
  }
  return true;
}

bool PendingFile::Finish(std::string* error) {
  if (!file_->Sync()) {
    *error = "cannot flush " + temp_ + ": " + std::strerror(errno);
    return false;
  }
  file_.reset();
  return true;
}

bool PendingFile::Commit(std::string* error) {
  if (!fs_.Rename(temp_, final_)) {
    *error = "cannot rename " + temp_ + " to " + final_ + ": " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

void PendingFile::Abandon(bool committed) {
  file_.reset();
  if (!committed_ && !temp_.empty()) fs_.Delete(temp_);
  if (committed && committed_) fs_.Delete(final_);
  temp_.clear();
  committed_ = false;
}

// Makes the names in the directory of `file`'s final name durable.
bool SyncNames(FileSystem& fs, const PendingFile& file, std::string* error) {
  const std::string dir = DirectoryOf(file.final_path());
  if (fs.SyncDirectory(dir)) return true;
  *error = "cannot sync the directory '" + (dir.empty() ? "." : dir) + "': " + std::strerror(errno);
  return false;
}

bool CommitSalvage(FileSystem& fs, PendingFile* memo, PendingFile& table, std::string* error) {
  // A power cut keeps any of the names not yet synced: the memo file's
  // name is made durable before the table's is made at all.
  if (memo != nullptr && (!memo->Commit(error) || !SyncNames(fs, *memo, error))) {
    memo->Abandon(true);
    return false;
  }
  if (table.Commit(error) && SyncNames(fs, table, error)) return true;
  table.Abandon(true);
  if (memo != nullptr) memo->Abandon(true);
  return false;
}

}  // namespace corvex
