// The real file system for tests that read a file's bytes while the code
// under test holds it open: every open shares reading and writing, since on
// Windows nothing else can read a file opened without sharing.
#pragma once

#include <memory>
#include <string>

#include "platform/file_system_wrapper.h"

namespace corvex::testing {

class ReadableFileSystem final : public FileSystemWrapper {
 public:
  ReadableFileSystem() : FileSystemWrapper(RealFileSystem()) {}
  explicit ReadableFileSystem(FileSystem& base) : FileSystemWrapper(base) {}

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode /*mode*/) override {
    return target().OpenShared(path);
  }
};

}  // namespace corvex::testing
