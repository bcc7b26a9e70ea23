// A directory of tables with the run state a front end keeps, for tests of
// the passes: write tables, run the check pass, select, run the fix pass, and
// read back the log and the files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"
#include "run/run_state.h"
#include "table/table_files.h"
#include "testing/recording_front_end.h"
#include "testing/table_writer.h"
#include "testing/temp_dir.h"

namespace corvex::testing {

class PassFixture : public ::testing::Test {
 protected:
  PassFixture() {
    tables_ = dir_ / "tables";
    std::filesystem::create_directory(tables_);
    state_.SelectDir = tables_;
    state_.LogInfo.LogFileName = dir_ / "corvex.log";
  }

  std::string PathOf(const std::string& name) const { return tables_ + kPathSeparator + name; }

  void Write(const std::string& name, const TableBuilder& t) {
    ASSERT_TRUE(t.WriteTo(PathOf(name)));
  }

  void Check(FileSystem& fs = RealFileSystem()) {
    state_.FileList = ListTableFiles(tables_);
    RunCheckPass(state_, fs, front_end_);
    check_log_size_ = ReadText(state_.LogInfo.LogFileName).size();
  }

  void Fix(FileSystem& fs = RealFileSystem()) { RunFixPass(state_, fs, front_end_); }

  // The index of the entry whose name is `name`; fails the test when none.
  size_t Entry(const std::string& name) {
    for (size_t i = 0; i < state_.FixFiles.size(); ++i) {
      if (state_.FixFiles[i].name == name) return i;
    }
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }

  // What the fix pass appended to the log.
  std::string FixLog() {
    std::string text = ReadText(state_.LogInfo.LogFileName);
    return text.size() < check_log_size_ ? text : text.substr(check_log_size_);
  }

  TempDir dir_;
  std::string tables_;
  RunState state_;
  RecordingFrontEnd front_end_;
  size_t check_log_size_ = 0;
};

}  // namespace corvex::testing
