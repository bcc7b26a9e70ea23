#include "cli/stderr_log.h"

#include "platform/console.h"

namespace corvex::cli {
namespace {

// The log on a descriptor: append-only, never truncated.
class StderrFile final : public File {
 public:
  StderrFile(int fd, uint64_t* written) : fd_(fd), written_(written) {}

  int64_t Read(void* /*buf*/, uint64_t /*n*/) override { return -1; }

  int64_t Write(const void* buf, uint64_t n) override {
    const int64_t done = WriteToDescriptor(fd_, buf, n);
    if (done > 0) *written_ += static_cast<uint64_t>(done);
    return done;
  }

  int64_t Seek(int64_t offset, SeekFrom from) override {
    if (offset != 0 || from == SeekFrom::kBegin) return -1;
    return static_cast<int64_t>(*written_);
  }

  bool Sync() override { return true; }
  bool SetLength(uint64_t /*length*/) override { return false; }

 private:
  const int fd_;
  uint64_t* written_;
};

}  // namespace

std::unique_ptr<File> StderrLogFileSystem::Stream() {
  return std::make_unique<StderrFile>(fd_, &written_);
}

std::unique_ptr<File> StderrLogFileSystem::Open(const std::string& path, OpenMode mode) {
  return path == name_ ? Stream() : target().Open(path, mode);
}

std::unique_ptr<File> StderrLogFileSystem::OpenShared(const std::string& path) {
  return path == name_ ? nullptr : target().OpenShared(path);
}

std::unique_ptr<File> StderrLogFileSystem::Create(const std::string& path) {
  return path == name_ ? Stream() : target().Create(path);
}

std::unique_ptr<File> StderrLogFileSystem::CreatePrivate(const std::string& path) {
  return path == name_ ? Stream() : target().CreatePrivate(path);
}

bool StderrLogFileSystem::Exists(const std::string& path) {
  return path != name_ && target().Exists(path);
}

bool StderrLogFileSystem::Delete(const std::string& path) {
  return path != name_ && target().Delete(path);
}

}  // namespace corvex::cli
