// `--log -`: the log written to stderr; also a log that is a character
// device or FIFO, written to its descriptor as it is. The passes still reach
// it through the file system interface, under its one name; every other
// path goes to the file system underneath.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/console.h"
#include "platform/file_system_wrapper.h"

namespace corvex::cli {

inline constexpr char kStderrLogName[] = "-";

class StderrLogFileSystem final : public FileSystemWrapper {
 public:
  // `name` is written to `fd`, which stays open as long as this does.
  explicit StderrLogFileSystem(FileSystem& base, std::string name = kStderrLogName,
                               int fd = kStandardError)
      : FileSystemWrapper(base), name_(std::move(name)), fd_(fd) {}

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override;
  Result<std::unique_ptr<File>> Create(const std::string& path) override;
  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override;
  bool Exists(const std::string& path) override;
  bool NotRegular(const std::string& path) override {
    return path != name_ && target().NotRegular(path);
  }
  Status Delete(const std::string& path) override;

 private:
  Result<std::unique_ptr<File>> Stream();

  const std::string name_;
  const int fd_;
  // Bytes written to stderr through the log so far: a reopened log ends
  // there, and it never shrinks.
  uint64_t written_ = 0;
};

}  // namespace corvex::cli
