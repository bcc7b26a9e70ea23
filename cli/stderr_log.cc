/*
 * Routes the log's one name to a descriptor and passes every other path to the wrapped file
 * system. Each open or create of that name yields a new StderrFile that shares the wrapper's
 * written_ counter. A reopened log therefore reports its end as the bytes written so far, and
 * positions only grow.
 */
#include "cli/stderr_log.h"

#include "platform/console.h"

namespace corvex::cli {
namespace {

// The log on a descriptor: append-only, never truncated.
class StderrFile final : public File {
 public:
  StderrFile(int fd, uint64_t* written) : fd_(fd), written_(written) {}

  Result<uint64_t> Read(void* /*buf*/, uint64_t /*n*/) override {
    return Status::Error(Status::Code::kNotSupported, "read", kName);
  }

  Result<uint64_t> Write(const void* buf, uint64_t n) override {
    Result<uint64_t> done = WriteToDescriptor(fd_, buf, n, kName);
    // Only bytes the descriptor accepted are counted, so after a failed write the reported end
    // still matches what reached it.
    if (done.ok()) *written_ += *done;
    return done;
  }

  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
    // Only a zero offset from the current position or from the end is allowed, and both report
    // written_, the one position this stream has.
    if (offset != 0 || from == SeekFrom::kBegin) {
      return Status::Error(Status::Code::kNotSupported, "seek", kName);
    }
    return *written_;
  }

  Status Sync() override { return Status::Ok(); }
  Status SetLength(uint64_t /*length*/) override {
    return Status::Error(Status::Code::kNotSupported, "set the length of", kName);
  }

 private:
  static constexpr char kName[] = "standard error";
  const int fd_;
  uint64_t* written_;
};

}  // namespace

Result<std::unique_ptr<File>> StderrLogFileSystem::Stream() {
  return std::make_unique<StderrFile>(fd_, &written_);
}

Result<std::unique_ptr<File>> StderrLogFileSystem::Open(const std::string& path, OpenMode mode) {
  return path == name_ ? Stream() : target().Open(path, mode);
}

Result<std::unique_ptr<File>> StderrLogFileSystem::OpenShared(const std::string& path) {
  // A shared open of the name is refused rather than passed down, so it never reaches a real file
  // that happens to carry that name.
  if (path == name_) return Status::Error(Status::Code::kNotSupported, "open", path);
  return target().OpenShared(path);
}

Result<std::unique_ptr<File>> StderrLogFileSystem::Create(const std::string& path) {
  return path == name_ ? Stream() : target().Create(path);
}

Result<std::unique_ptr<File>> StderrLogFileSystem::CreatePrivate(const std::string& path) {
  return path == name_ ? Stream() : target().CreatePrivate(path);
}

bool StderrLogFileSystem::Exists(const std::string& path) {
  // The name is reported as absent even when a file of that name exists underneath.
  return path != name_ && target().Exists(path);
}

Status StderrLogFileSystem::Delete(const std::string& path) {
  if (path == name_) return Status::Error(Status::Code::kNotSupported, "delete", path);
  return target().Delete(path);
}

}  // namespace corvex::cli
