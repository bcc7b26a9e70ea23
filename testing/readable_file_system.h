// The real file system for tests that read a file's bytes while the code
// under test holds it open: every open shares reading and writing, since on
// Windows nothing else can read a file opened without sharing.
#pragma once

#include <memory>
#include <string>

#include "platform/file.h"

namespace corvex::testing {

class ReadableFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> Open(const std::string& path, OpenMode /*mode*/) override {
    return real_.OpenShared(path);
  }
  std::unique_ptr<File> OpenShared(const std::string& path) override {
    return real_.OpenShared(path);
  }
  std::unique_ptr<File> Create(const std::string& path) override { return real_.Create(path); }
  bool Exists(const std::string& path) override { return real_.Exists(path); }
  bool IsLinked(const std::string& path) override { return real_.IsLinked(path); }
  bool Delete(const std::string& path) override { return real_.Delete(path); }
  bool Copy(const std::string& from, const std::string& to, int* error) override {
    return real_.Copy(from, to, error);
  }

 private:
  FileSystem& real_ = RealFileSystem();
};

}  // namespace corvex::testing
