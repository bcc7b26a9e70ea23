// A damaged table and its memo file in a temporary directory, checked and
// ready for the fix pass, for the tests of the undo journal: the fix can be
// run through any file system, as often as wanted, from the same state.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "testing/damage_writer.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex::testing {

using DirBytes = std::map<std::string, std::vector<uint8_t>>;

inline DirBytes ReadDirBytes(const std::string& dir) {
  DirBytes files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files[e.path().filename().string()] = ReadBytes(e.path().string());
  }
  return files;
}

class FixJournalRun {
 public:
  // Writes the files of `kind` damaged by `seed` and runs the check pass;
  // selected() tells whether it picked the table for the fix.
  FixJournalRun(FixtureKind kind, uint32_t seed) : files_(DamageFiles(kind, seed).files) {
    tables_ = dir_ / "tables";
    std::filesystem::create_directory(tables_);
    WriteTableFiles(tables_, files_);
    original_ = ReadDirBytes(tables_);
    front_end_.answers[Prompt::kExtraBytes] = true;
    if (!files_.password.empty()) front_end_.passwords[AsciiUpper(files_.table_name)] = files_.password;
    Check();
  }

  bool selected() const { return state_.FixFiles.size() == 1 && state_.FixFiles[0].selected; }
  const std::string& tables() const { return tables_; }
  std::string journal() const { return dir_ / "fix.undo"; }
  std::string table_path() const { return tables_ + "/" + files_.table_name; }
  const DirBytes& original() const { return original_; }

  // The fix pass through `fs`; the check's selection is kept for the next.
  void Fix(FileSystem& fs) {
    std::vector<ListEntry> list = state_.FixFiles;
    RunFixPass(state_, fs, front_end_);
    fixed_ = state_.FixFiles[0].prefix == kPrefixFixed;
    state_.FixFiles = list;
  }
  bool fixed() const { return fixed_; }
  std::string log() const { return ReadText(state_.LogInfo.LogFileName); }

  // Puts the damaged files back as they were, each in place.
  void Restore() {
    for (const auto& [name, bytes] : original_) WriteBytes(tables_ + "/" + name, bytes);
    std::filesystem::remove(journal());
  }

 private:
  void Check() {
    state_.SelectDir = tables_;
    state_.FileList = ListTableFiles(tables_);
    state_.LogInfo.LogFileName = dir_ / "corvex.log";
    RunCheckPass(state_, RealFileSystem(), front_end_);
  }

  TempDir dir_;
  TableFiles files_;
  std::string tables_;
  DirBytes original_;
  RunState state_;
  RecordingFrontEnd front_end_;
  bool fixed_ = false;
};

}  // namespace corvex::testing
