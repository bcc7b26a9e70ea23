// A file system that stands in for a crash without ending the process (for
// the fuzzer, which cannot fork per input): from the k-th change on (writes
// and length changes of files opened for writing, and of files created),
// no change reaches the files below; the k-th write puts half its bytes
// first, as a write cut short would. What lies below is then what a process
// killed at that change would have left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace corvex::testing {

class StopFileSystem final : public FileSystem {
 public:
  // `stop_at`: the change (1-based) from which on nothing is changed; 0:
  // never.
  StopFileSystem(FileSystem& base, uint64_t stop_at) : base_(base), stop_at_(stop_at) {}

  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override {
    auto file = base_.Open(path, mode);
    const bool writes = mode == OpenMode::kReadWrite || mode == OpenMode::kReadWriteNoLink;
    return writes ? Watch(std::move(file)) : std::move(file);
  }
  std::unique_ptr<File> OpenShared(const std::string& path) override {
    return Watch(base_.OpenShared(path));
  }
  std::unique_ptr<File> Create(const std::string& path) override {
    if (stopped()) return nullptr;
    return Watch(base_.Create(path));
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  bool IsLinked(const std::string& path) override { return base_.IsLinked(path); }
  bool NotRegular(const std::string& path) override { return base_.NotRegular(path); }
  std::string WriteRefusal() override { return base_.WriteRefusal(); }
  void HoldListing(const std::string& dir) override { base_.HoldListing(dir); }
  void ReleaseListing() override { base_.ReleaseListing(); }
  bool Delete(const std::string& path) override { return !stopped() && base_.Delete(path); }
  bool Copy(const std::string& from, const std::string& to, int* error) override {
    if (stopped()) return false;
    return base_.Copy(from, to, error);
  }
  std::string Absolute(const std::string& path) override { return base_.Absolute(path); }

  uint64_t changes() const { return changes_; }
  bool stopped() const { return stop_at_ != 0 && changes_ >= stop_at_; }

 private:
  class Watched final : public File {
   public:
    Watched(std::unique_ptr<File> base, StopFileSystem& fs) : base_(std::move(base)), fs_(fs) {}
    int64_t Read(void* buf, uint64_t n) override { return base_->Read(buf, n); }
    int64_t Write(const void* buf, uint64_t n) override {
      if (fs_.stopped()) return -1;
      if (fs_.Changing()) {
        base_->Write(buf, n / 2);
        return -1;
      }
      return base_->Write(buf, n);
    }
    int64_t Seek(int64_t offset, SeekFrom from) override { return base_->Seek(offset, from); }
    BufferedBytes Buffered() override { return base_->Buffered(); }
    bool Sync() override { return !fs_.stopped() && base_->Sync(); }
    bool SetLength(uint64_t length) override {
      if (fs_.stopped() || fs_.Changing()) return false;
      return base_->SetLength(length);
    }
    bool Identify(FileIdentity* id) override { return base_->Identify(id); }
    bool Ownership(FileOwnership* out) override { return base_->Ownership(out); }

   private:
    std::unique_ptr<File> base_;
    StopFileSystem& fs_;
  };

  std::unique_ptr<File> Watch(std::unique_ptr<File> file) {
    if (!file) return nullptr;
    return std::make_unique<Watched>(std::move(file), *this);
  }

  // Counts a change; true when it is the one to stop at.
  bool Changing() { return ++changes_ == stop_at_; }

  FileSystem& base_;
  uint64_t stop_at_;
  uint64_t changes_ = 0;
};

}  // namespace corvex::testing
