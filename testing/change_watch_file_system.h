// A file system for the tests of the undo journal, put below the journal:
// it watches the changes (writes and length changes) made to the files
// opened for writing and to the journal, tells whether any file changed
// while the journal held bytes not yet synced, and can end the process at
// the k-th change, as a crash would. A write that ends the process puts
// half its bytes first: the journal ends in a torn record, a file in a
// write cut short.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/file_system_wrapper.h"

namespace corvex::testing {

inline constexpr int kStoppedExit = 77;

class ChangeWatchFileSystem final : public FileSystemWrapper {
 public:
  // `stop_at`: the change (1-based, the journal's counted) at which the
  // process ends; 0: never.
  ChangeWatchFileSystem(FileSystem& base, std::string journal, int stop_at = 0)
      : FileSystemWrapper(base), journal_(std::move(journal)), stop_at_(stop_at) {}

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto file = target().Open(path, mode);
    const bool writes = mode == OpenMode::kReadWrite || mode == OpenMode::kReadWriteNoLink;
    return writes ? Watch(std::move(file), false) : std::move(file);
  }
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override {
    return Watch(target().OpenShared(path), false);
  }
  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    auto file = target().Create(path);
    return path == journal_ ? Watch(std::move(file), true) : std::move(file);
  }
  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override {
    auto file = target().CreatePrivate(path);
    return path == journal_ ? Watch(std::move(file), true) : std::move(file);
  }

  int changes() const { return changes_; }  // the journal's not counted
  int journal_changes() const { return journal_changes_; }
  int journal_syncs() const { return journal_syncs_; }
  // Changes made while journal bytes were not yet synced.
  int changes_ahead_of_journal() const { return changes_ahead_; }

 private:
  class Watched final : public FileWrapper {
   public:
    Watched(std::unique_ptr<File> base, ChangeWatchFileSystem& fs, bool journal)
        : FileWrapper(std::move(base)), fs_(fs), journal_(journal) {}
    Result<uint64_t> Write(const void* buf, uint64_t n) override {
      if (fs_.Changing(journal_)) {
        (void)target().Write(buf, n / 2);
        ::_exit(kStoppedExit);
      }
      return target().Write(buf, n);
    }
    Status Sync() override {
      if (journal_) {
        fs_.journal_unsynced_ = false;
        ++fs_.journal_syncs_;
      }
      return target().Sync();
    }
    Status SetLength(uint64_t length) override {
      if (fs_.Changing(journal_)) ::_exit(kStoppedExit);
      return target().SetLength(length);
    }

   private:
    ChangeWatchFileSystem& fs_;
    bool journal_;
  };

  Result<std::unique_ptr<File>> Watch(Result<std::unique_ptr<File>> file, bool journal) {
    if (!file) return file;
    return std::make_unique<Watched>(std::move(file).value(), *this, journal);
  }

  // Counts a change; true when it is the one to stop at.
  bool Changing(bool journal) {
    if (journal) {
      ++journal_changes_;
      journal_unsynced_ = true;
    } else {
      ++changes_;
      if (journal_unsynced_) ++changes_ahead_;
    }
    return changes_ + journal_changes_ == stop_at_;
  }

  std::string journal_;
  int stop_at_;
  int changes_ = 0;
  int journal_changes_ = 0;
  int journal_syncs_ = 0;
  int changes_ahead_ = 0;
  bool journal_unsynced_ = false;
};

}  // namespace corvex::testing
