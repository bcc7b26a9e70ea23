// Bases for the layers stacked over a file system or a file (the undo
// journal, the dry run's overlay, the log on a descriptor, the test file
// systems): every call goes on to the target unless the layer overrides it.
// A layer written by hand once forgot the listing hold, and every pass then
// read the whole directory again for each name; a call added to FileSystem
// or File later reaches the bottom of every stack without touching a layer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/file.h"

namespace corvex {

class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() const { return target_; }

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    return target_.Open(path, mode);
  }
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override {
    return target_.OpenShared(path);
  }
  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    return target_.Create(path);
  }
  bool Exists(const std::string& path) override { return target_.Exists(path); }
  LinkKind LinkKindOf(const std::string& path) override { return target_.LinkKindOf(path); }
  std::string WriteRefusal() override { return target_.WriteRefusal(); }
  void ForgetWriteFailure() override { target_.ForgetWriteFailure(); }
  HoldOutcome Hold(const std::string& path) override { return target_.Hold(path); }
  void ReleaseHolds() override { target_.ReleaseHolds(); }
  bool HoldBroken() override { return target_.HoldBroken(); }
  bool NotRegular(const std::string& path) override { return target_.NotRegular(path); }
  bool EntryExists(const std::string& path) override { return target_.EntryExists(path); }
  Status Delete(const std::string& path) override { return target_.Delete(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return target_.Copy(from, to);
  }
  void HoldListing(const std::string& dir) override { target_.HoldListing(dir); }
  void ReleaseListing() override { target_.ReleaseListing(); }
  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override {
    return target_.CreatePrivate(path);
  }
  std::string Absolute(const std::string& path) override { return target_.Absolute(path); }
  Status SyncDirectory(const std::string& dir) override { return target_.SyncDirectory(dir); }
  Status MakeDirectory(const std::string& path) override { return target_.MakeDirectory(path); }
  bool IsAbsolute(const std::string& path) override { return target_.IsAbsolute(path); }

 private:
  FileSystem& target_;
};

// A handle over another that it owns. It offers no ReadingTwin: the target's
// would read past this layer.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}

  File& target() const { return *target_; }

  Result<uint64_t> Read(void* buf, uint64_t n) override { return target_->Read(buf, n); }
  Result<uint64_t> Write(const void* buf, uint64_t n) override { return target_->Write(buf, n); }
  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
    return target_->Seek(offset, from);
  }
  BufferedBytes Buffered() override { return target_->Buffered(); }
  // Bytes changed in place would pass the layer by: none are lent.
  uint8_t* BufferedForChange() override { return nullptr; }
  Status Sync() override { return target_->Sync(); }
  void StartWriteBack() override { target_->StartWriteBack(); }
  Status SetLength(uint64_t length) override { return target_->SetLength(length); }
  bool Identify(FileIdentity* id) override { return target_->Identify(id); }
  bool Ownership(FileOwnership* out) override { return target_->Ownership(out); }
  bool CountLinks(uint64_t* links) override { return target_->CountLinks(links); }

 private:
  std::unique_ptr<File> target_;
};

}  // namespace corvex
