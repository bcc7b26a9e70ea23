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

#include "platform/file_system_wrapper.h"

namespace corvex::testing {

class StopFileSystem final : public FileSystemWrapper {
 public:
  // `stop_at`: the change (1-based) from which on nothing is changed; 0:
  // never.
  StopFileSystem(FileSystem& base, uint64_t stop_at) : FileSystemWrapper(base), stop_at_(stop_at) {}

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto file = target().Open(path, mode);
    const bool writes = mode == OpenMode::kReadWrite || mode == OpenMode::kReadWriteNoLink;
    return writes ? Watch(std::move(file)) : std::move(file);
  }
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override {
    return Watch(target().OpenShared(path));
  }
  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    if (stopped()) return Stopped("create", path);
    return Watch(target().Create(path));
  }
  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override {
    if (stopped()) return Stopped("create", path);
    return Watch(target().CreatePrivate(path));
  }
  Status Delete(const std::string& path) override {
    if (stopped()) return Stopped("delete", path);
    return target().Delete(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    if (stopped()) return Stopped("copy", from);
    return target().Copy(from, to);
  }

  uint64_t changes() const { return changes_; }
  bool stopped() const { return stop_at_ != 0 && changes_ >= stop_at_; }

 private:
  class Watched final : public FileWrapper {
   public:
    Watched(std::unique_ptr<File> base, StopFileSystem& fs)
        : FileWrapper(std::move(base)), fs_(fs) {}
    Result<uint64_t> Write(const void* buf, uint64_t n) override {
      if (fs_.stopped()) return Stopped("write", "");
      if (fs_.Changing()) {
        (void)target().Write(buf, n / 2);
        return Stopped("write", "");
      }
      return target().Write(buf, n);
    }
    Status Sync() override {
      if (fs_.stopped()) return Stopped("sync", "");
      return target().Sync();
    }
    Status SetLength(uint64_t length) override {
      if (fs_.stopped() || fs_.Changing()) return Stopped("set the length of", "");
      return target().SetLength(length);
    }

   private:
    StopFileSystem& fs_;
  };

  Result<std::unique_ptr<File>> Watch(Result<std::unique_ptr<File>> file) {
    if (!file) return file;
    return std::make_unique<Watched>(std::move(file).value(), *this);
  }

  // What every change after the stop gives: no system number, as the
  // stop is no system's.
  static Status Stopped(const char* operation, const std::string& path) {
    return Status::Error(Status::Code::kIoError, operation, path);
  }

  // Counts a change; true when it is the one to stop at.
  bool Changing() { return ++changes_ == stop_at_; }

  uint64_t stop_at_;
  uint64_t changes_ = 0;
};

}  // namespace corvex::testing
