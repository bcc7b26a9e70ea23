/*
 * Wraps each file the FaultFileSystem opens or creates in a FaultFile, whose reads, writes, seeks,
 * syncs and length changes each ask Hit whether an armed fault fires on this call. Hit keeps a
 * call count per armed fault whose op matches and whose suffix ends the path, and fires when that
 * count reaches at_call. Opens are checked before the wrapped file system is asked, so a refused
 * open never reaches it. Pending lets Buffered withhold the in-place view until the faults still
 * waiting have fired.
 */
#include "testing/fault_file.h"

#include <cerrno>

namespace corvex::testing {
namespace {

// An empty suffix matches every path, so a fault with no suffix counts calls on all files.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class FaultFile final : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> base, FaultFileSystem& fs, std::string path)
      : FileWrapper(std::move(base)), fs_(fs), path_(std::move(path)) {}

  Result<uint64_t> Read(void* buf, uint64_t n) override {
    if (const Fault* f = fs_.Hit(FaultOp::kRead, path_)) {
      if (!f->short_result) return Status::FromSystem(EIO, "read", path_);
      // A short read asks the wrapped file for half the bytes, so a request for 1 byte reads 0.
      return target().Read(buf, n / 2);
    }
    return target().Read(buf, n);
  }
  Result<uint64_t> Write(const void* buf, uint64_t n) override {
    if (const Fault* f = fs_.Hit(FaultOp::kWrite, path_)) {
      // As a full disk says it.
      if (!f->short_result) return Status::FromSystem(ENOSPC, "write", path_);
      return target().Write(buf, n / 2);
    }
    return target().Write(buf, n);
  }
  Result<uint64_t> Seek(int64_t offset, SeekFrom from) override {
    if (const Fault* f = fs_.Hit(FaultOp::kSeek, path_)) {
      if (!f->short_result) return Status::Error(Status::Code::kIoError, "seek", path_);
      Result<uint64_t> pos = target().Seek(offset, from);
      if (!pos.ok()) return pos;
      // The short form does the real seek and then moves one byte past where it landed, e.g. a
      // seek to 100 leaves the file at 101.
      return target().Seek(static_cast<int64_t>(*pos + 1), SeekFrom::kBegin);
    }
    return target().Seek(offset, from);
  }
  // Bytes read in place bypass Read and Seek, and a reader that takes them
  // may gather its writes; so while a read, seek or write fault is still to
  // fire every byte goes through single calls, and the faults meet the same
  // calls as on a file without a view.
  BufferedBytes Buffered() override {
    if (fs_.Pending(FaultOp::kRead, path_) || fs_.Pending(FaultOp::kSeek, path_) ||
        fs_.Pending(FaultOp::kWrite, path_)) {
      return {};
    }
    return target().Buffered();
  }
  Status Sync() override {
    // Sync and SetLength ignore short_result: a firing fault always fails them.
    if (fs_.Hit(FaultOp::kSync, path_)) return Status::FromSystem(EIO, "sync", path_);
    return target().Sync();
  }
  Status SetLength(uint64_t length) override {
    if (fs_.Hit(FaultOp::kSetLength, path_)) {
      return Status::FromSystem(EIO, "set the length of", path_);
    }
    return target().SetLength(length);
  }

 private:
  FaultFileSystem& fs_;
  std::string path_;
};

}  // namespace

const Fault* FaultFileSystem::Hit(FaultOp op, const std::string& path) {
  for (Armed& armed : faults_) {
    if (armed.fault.op != op || !EndsWith(path, armed.fault.path_suffix)) continue;
    // The loop returns at the first fault that fires, so faults later in the list do not count
    // this call. Counts keep rising past at_call, so each fault fires at most once.
    if (++armed.calls == armed.fault.at_call) return &armed.fault;
  }
  return nullptr;
}

bool FaultFileSystem::Pending(FaultOp op, const std::string& path) const {
  for (const Armed& armed : faults_) {
    if (armed.fault.op == op && EndsWith(path, armed.fault.path_suffix) &&
        armed.calls < armed.fault.at_call && !armed.fault.with_view) {
      return true;
    }
  }
  return false;
}

Result<std::unique_ptr<File>> FaultFileSystem::Wrap(Result<std::unique_ptr<File>> file,
                                                    const std::string& path) {
  // A failed open is passed back as it is, with nothing to wrap.
  if (!file) return file;
  return std::make_unique<FaultFile>(std::move(file).value(), *this, path);
}

// An open made to fail says no more than that: the passes take a number
// from a real refusal only.
Result<std::unique_ptr<File>> FaultFileSystem::Open(const std::string& path, OpenMode mode) {
  if (Hit(FaultOp::kOpen, path)) return Status::Error(Status::Code::kIoError, "open", path);
  const bool writing = mode == OpenMode::kReadWrite || mode == OpenMode::kReadWriteNoLink;
  // kOpenForWriting is counted only for writing modes, and only when kOpen did not already fire on
  // this call.
  if (writing && Hit(FaultOp::kOpenForWriting, path)) {
    return Status::Error(Status::Code::kIoError, "open", path);
  }
  return Wrap(target().Open(path, mode), path);
}

Result<std::unique_ptr<File>> FaultFileSystem::OpenShared(const std::string& path) {
  // Either op refuses the open; when kOpen fires, || skips counting kOpenForWriting for this call.
  if (Hit(FaultOp::kOpen, path) || Hit(FaultOp::kOpenForWriting, path)) {
    return Status::Error(Status::Code::kIoError, "open", path);
  }
  return Wrap(target().OpenShared(path), path);
}

Result<std::unique_ptr<File>> FaultFileSystem::Create(const std::string& path) {
  if (Hit(FaultOp::kOpen, path) || Hit(FaultOp::kOpenForWriting, path)) {
    return Status::Error(Status::Code::kIoError, "create", path);
  }
  return Wrap(target().Create(path), path);
}

Result<std::unique_ptr<File>> FaultFileSystem::CreatePrivate(const std::string& path) {
  if (Hit(FaultOp::kOpen, path) || Hit(FaultOp::kOpenForWriting, path)) {
    return Status::Error(Status::Code::kIoError, "create", path);
  }
  return Wrap(target().CreatePrivate(path), path);
}

}  // namespace corvex::testing
