// A file system that wraps another and makes a chosen read, write, seek,
// sync, open, copy or length change fail or come up short, for files whose
// path ends with a given text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system_wrapper.h"

namespace corvex::testing {

// kOpenForWriting: an Open in a writing mode, an OpenShared or a Create.
enum class FaultOp { kRead, kWrite, kSeek, kSync, kOpen, kCopy, kSetLength, kOpenForWriting };

struct Fault {
  FaultOp op;
  std::string path_suffix;    // matched against the path as asked for
  int at_call = 1;            // 1-based count of that op on matching files
  bool short_result = false;  // read/write half the bytes (or seek 1 byte off) instead of failing
  int copy_error = 28;        // the system number of a failed copy (matched on its source): ENOSPC
  // The file still offers its buffer's bytes in place while this fault
  // waits, so that it meets a reader's gathered calls.
  bool with_view = false;
};

class FaultFileSystem final : public FileSystemWrapper {
 public:
  explicit FaultFileSystem(FileSystem& base) : FileSystemWrapper(base) {}

  void Add(Fault fault) { faults_.push_back(Armed{std::move(fault), 0}); }

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override;
  Result<std::unique_ptr<File>> Create(const std::string& path) override;
  Result<std::unique_ptr<File>> CreatePrivate(const std::string& path) override;
  Status Copy(const std::string& from, const std::string& to) override {
    if (const Fault* fault = Hit(FaultOp::kCopy, from)) {
      return Status::FromSystem(fault->copy_error, "copy", from + "' to '" + to);
    }
    return target().Copy(from, to);
  }

  // Returns the fault that fires for this call of `op` on `path`, if any.
  const Fault* Hit(FaultOp op, const std::string& path);

  // Whether a fault of `op` on `path` is still to fire.
  bool Pending(FaultOp op, const std::string& path) const;

 private:
  struct Armed {
    Fault fault;
    int calls;
  };
  Result<std::unique_ptr<File>> Wrap(Result<std::unique_ptr<File>> file, const std::string& path);

  std::vector<Armed> faults_;
};

}  // namespace corvex::testing
