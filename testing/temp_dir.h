// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/environment.h"

namespace corvex::testing {

class TempDir {
 public:
  TempDir() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return;
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::filesystem::path candidate = base / ("corvex_" + std::to_string(random()));
      // create_directory is false for a name that is already taken.
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate.string();
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // True when the directory's file system takes names that differ only in
  // letter case for one name (as on Windows).
  bool FoldsLetterCase() const {
    std::error_code error;
    const std::filesystem::path lower = std::filesystem::path(path_) / "case.probe";
    std::filesystem::create_directory(lower, error);
    const bool folds = std::filesystem::exists(std::filesystem::path(path_) / "CASE.PROBE", error);
    std::filesystem::remove(lower, error);
    return folds;
  }

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + kPathSeparator + name; }

 private:
  std::string path_;
};

}  // namespace corvex::testing
