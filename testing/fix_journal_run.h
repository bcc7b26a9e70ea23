// A damaged table and its memo file in a temporary directory, checked and
// ready for the fix pass, for the tests of the undo journal: the fix can be
// run through any file system, as often as wanted, from the same state.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "memo/memo_format.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "run/run_state.h"
#include "table/table_files.h"
#include "testing/damage_writer.h"
#include "testing/memo_fixture.h"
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

// `copies` + 1 records sharing one 100-byte value, with a second value
// each in the other field: the fix copies the shared one `copies` times,
// more than one root write claims ahead.
inline TableFiles SharedMemoValue(uint32_t copies) {
  MemoBuilder memo(0, 64);
  const uint32_t shared = memo.Append(100, 'S');
  TableBuilder table = MemoTable();
  for (uint32_t n = 0; n <= copies; ++n) {
    std::vector<uint8_t>& record = AddMemoRecord(table, shared, 100);
    const uint32_t own = memo.Append(1 + n % 90, static_cast<uint8_t>('a' + n % 26));
    PutU32(record, kMemoField2, own);
    PutU32(record, kMemoField2 + 4, 1 + n % 90);
  }
  return TableFiles{"Shared.kvf", table.Build(), "Shared.KVB", memo.Build(), ""};
}

using MemoValueMap = std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>>;

// The records and fields whose values differ, for a failure message; empty
// when the two maps are the same.
inline std::string MemoValueDifferences(const MemoValueMap& got, const MemoValueMap& want) {
  std::string out;
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end() || it->second != value) {
      out += " record " + std::to_string(key.first) + " field " + std::to_string(key.second) +
             (it == got.end() ? " gone" : " now " + std::to_string(it->second.size()) + " bytes");
    }
  }
  return out.empty() && got.size() != want.size() ? " more values" : out;
}

// The memo value of each memo field of each live record of a plain table,
// by record and field number: what a user reads, wherever its blocks lie.
inline MemoValueMap MemoValuesOf(const std::vector<uint8_t>& table,
                                 const std::vector<uint8_t>& memo) {
  MemoValueMap values;
  if (table.size() < kTableHeaderSize || memo.size() < kMemoRootSize) return values;
  TableHeader header;
  std::copy(table.begin(), table.begin() + kTableHeaderSize, header.data());
  const uint64_t fields_end = kTableHeaderSize + uint64_t{header.FieldCount()} * kFieldHeaderSize;
  if (fields_end > table.size() || header.RecordLength() == 0) return values;
  const std::vector<uint32_t> memo_fields =
      MemoFieldNumbers(table.data() + kTableHeaderSize, header.FieldCount(), header.RecordLength());
  const uint32_t block_size = GetU32BE(memo.data() + 4);
  std::vector<uint8_t> record(header.RecordLength());
  for (uint32_t n = 1; n <= header.RecordCount(); ++n) {
    const uint64_t at = header.RecordPosition(n);
    if (at + record.size() > table.size()) break;
    std::copy(table.begin() + at, table.begin() + at + record.size(), record.begin());
    if ((record[0] & kRecordDeleted) != 0) continue;
    for (const uint32_t k : memo_fields) {
      const uint8_t* field = table.data() + kTableHeaderSize + size_t{k} * kFieldHeaderSize;
      const MemoPointer p = ReadMemoPointer(MemoPointerIn(record.data(), record.size(), field));
      std::vector<uint8_t>& value = values[{n, k}];
      const uint64_t from = MemoBlockOffset(p.first_block, block_size);
      if (p.length == 0) continue;
      if (from + p.length > memo.size()) {
        value.assign({'p', 'a', 's', 't', ' ', 'e', 'n', 'd'});
        continue;
      }
      value.assign(memo.begin() + from, memo.begin() + from + p.length);
    }
  }
  return values;
}

class FixJournalRun {
 public:
  // Writes the files of `kind` damaged by `seed` and runs the check pass;
  // selected() tells whether it picked the table for the fix.
  FixJournalRun(FixtureKind kind, uint32_t seed) : FixJournalRun(DamageFiles(kind, seed).files) {}
  explicit FixJournalRun(TableFiles files) : files_(std::move(files)) {
    tables_ = dir_ / "tables";
    std::filesystem::create_directory(tables_);
    WriteTableFiles(tables_, files_);
    original_ = ReadDirBytes(tables_);
    front_end_.answers[Prompt::kExtraBytes] = true;
    if (!files_.password.empty())
      front_end_.passwords[AsciiUpper(files_.table_name)] = files_.password;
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
    fixed_ = state_.FixFiles[0].verdict == corvex::Verdict::kFixed;
    state_.FixFiles = list;
  }
  bool fixed() const { return fixed_; }
  std::string log() const { return ReadText(state_.LogInfo.LogFileName); }

  // The check pass on the files as they stand, without touching the
  // selection the fix uses: the verdict it gives the table.
  corvex::Verdict Verdict() {
    RunState state;
    state.SelectDir = tables_;
    state.FileList = ListTableFiles(tables_);
    state.LogInfo.LogFileName = dir_ / "recheck.log";
    RecordingFrontEnd front_end = front_end_;
    RunCheckPass(state, RealFileSystem(), front_end);
    return state.FixFiles.size() == 1 ? state.FixFiles[0].verdict : corvex::Verdict::kNone;
  }

  // The memo value of each memo field of each live record, as the files
  // stand (a plain table only).
  MemoValueMap MemoValues() const {
    return MemoValuesOf(ReadBytes(table_path()), ReadBytes(tables_ + "/" + files_.memo_name));
  }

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
