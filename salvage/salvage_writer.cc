#include "salvage/salvage_writer.h"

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
    Result<std::unique_ptr<File>> created = fs_.Create(temp);
    if (!created) {
      *error = "cannot create " + temp + ": " + std::strerror(created.status().os_error());
      return false;
    }
    file_ = std::move(created).value();
    temp_ = temp;
    return true;
  }
  *error = "no free temporary name beside " + final_;
  return false;
}

Status PendingFile::Write(const uint8_t* bytes, uint64_t size) {
  while (size > 0) {
    const Result<uint64_t> put = file_->Write(bytes, size);
    if (!put.ok()) return put.status();
    if (*put == 0) return Status::Error(Status::Code::kIoError, "write", temp_);
    bytes += *put;
    size -= *put;
  }
  return Status::Ok();
}

bool PendingFile::Finish(std::string* error) {
  if (const Status synced = file_->Sync(); !synced.ok()) {
    *error = "cannot flush " + temp_ + ": " + std::strerror(synced.os_error());
    return false;
  }
  file_.reset();
  return true;
}

bool PendingFile::Commit(std::string* error) {
  if (const Status renamed = fs_.Rename(temp_, final_); !renamed.ok()) {
    *error = "cannot rename " + temp_ + " to " + final_ + ": " + std::strerror(renamed.os_error());
    return false;
  }
  committed_ = true;
  return true;
}

void PendingFile::Abandon(bool committed) {
  file_.reset();
  if (!committed_ && !temp_.empty()) (void)fs_.Delete(temp_);
  if (committed && committed_) (void)fs_.Delete(final_);
  temp_.clear();
  committed_ = false;
}

// Makes the names in the directory of `file`'s final name durable.
bool SyncNames(FileSystem& fs, const PendingFile& file, std::string* error) {
  const std::string dir = DirectoryOf(file.final_path());
  const Status synced = fs.SyncDirectory(dir);
  if (synced.ok()) return true;
  *error = "cannot sync the directory '" + (dir.empty() ? "." : dir) +
           "': " + std::strerror(synced.os_error());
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
