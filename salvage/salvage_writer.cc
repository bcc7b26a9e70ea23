#include "salvage/salvage_writer.h"

#include <cstring>

namespace corvex {

std::string TemporaryNameFor(const std::string& final_path, int attempt) {
  return final_path + ".salvage" + (attempt == 0 ? "" : "-" + std::to_string(attempt)) + ".part";
}

Status PendingFile::Start() {
  // The final name in any letter case (one directory read); the temporary
  // names only as spelled, so that the output directory, which grows with
  // every table, is not read again for each.
  if (fs_.Exists(final_) || fs_.EntryExists(final_)) {
    return Status::WithMessage(Status::Code::kExists, final_ + " exists");
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = TemporaryNameFor(final_, attempt);
    if (fs_.EntryExists(temp)) continue;
    Result<std::unique_ptr<File>> created = fs_.Create(temp);
    if (!created) {
      const Status& why = created.status();
      return Status::WithMessage(why.code(),
                                 "cannot create " + temp + ": " + std::strerror(why.os_error()),
                                 why.os_error());
    }
    file_ = std::move(created).value();
    temp_ = temp;
    return Status::Ok();
  }
  return Status::WithMessage(Status::Code::kExists, "no free temporary name beside " + final_);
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

Status PendingFile::Finish() {
  if (const Status synced = file_->Sync(); !synced.ok()) {
    return Status::WithMessage(synced.code(),
                               "cannot flush " + temp_ + ": " + std::strerror(synced.os_error()),
                               synced.os_error());
  }
  file_.reset();
  return Status::Ok();
}

Status PendingFile::Commit() {
  if (const Status renamed = fs_.Rename(temp_, final_); !renamed.ok()) {
    return Status::WithMessage(
        renamed.code(),
        "cannot rename " + temp_ + " to " + final_ + ": " + std::strerror(renamed.os_error()),
        renamed.os_error());
  }
  committed_ = true;
  return Status::Ok();
}

void PendingFile::Abandon(bool committed) {
  file_.reset();
  if (!committed_ && !temp_.empty()) (void)fs_.Delete(temp_);
  if (committed && committed_) (void)fs_.Delete(final_);
  temp_.clear();
  committed_ = false;
}

// Makes the names in the directory of `file`'s final name durable.
Status SyncNames(FileSystem& fs, const PendingFile& file) {
  const std::string dir = DirectoryOf(file.final_path());
  const Status synced = fs.SyncDirectory(dir);
  if (synced.ok()) return synced;
  return Status::WithMessage(synced.code(),
                             "cannot sync the directory '" + (dir.empty() ? "." : dir) +
                                 "': " + std::strerror(synced.os_error()),
                             synced.os_error());
}

// The commit of `file` and the sync of its name.
Status CommitAndSync(FileSystem& fs, PendingFile& file) {
  if (Status committed = file.Commit(); !committed.ok()) return committed;
  return SyncNames(fs, file);
}

Status CommitSalvage(FileSystem& fs, PendingFile* memo, PendingFile& table) {
  // A power cut keeps any of the names not yet synced: the memo file's
  // name is made durable before the table's is made at all.
  if (memo != nullptr) {
    if (Status done = CommitAndSync(fs, *memo); !done.ok()) {
      memo->Abandon(true);
      return done;
    }
  }
  Status done = CommitAndSync(fs, table);
  if (done.ok()) return done;
  table.Abandon(true);
  if (memo != nullptr) memo->Abandon(true);
  return done;
}

}  // namespace corvex
