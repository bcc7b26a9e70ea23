// libFuzzer harness for the salvage. The input is a table file, optionally
// followed by kMemoSeparator and its memo file, in an in-memory file system;
// odd sizes salvage with the fixtures' password. Whatever the input, the
// salvage writes nothing to the sources, leaves no temporary file, and either
// refuses or writes a table that the check pass can judge: valid, or needing
// only what the fix pass mends; a table it calls a copy is the input byte for
// byte. Any other outcome aborts, so libFuzzer keeps the input.

#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "passes/check_pass.h"
#include "salvage/salvage.h"
#include "salvage/salvage_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::fuzz;
  static corvex::testing::MemoryFileSystem fs;
  static constexpr char kOutTable[] = "/out/Fuzz.kvf";
  static constexpr char kOutMemo[] = "/out/fuzz.Kvb";
  const Split split = SplitInput(data, size);
  if (!Worthwhile(split)) return -1;
  PutInput(fs, split);
  fs.Remove(kOutTable);
  fs.Remove(kOutMemo);

  ScriptFrontEnd front_end;
  corvex::SalvageContext context{fs, front_end,
                                 (size & 1) != 0 ? corvex::testing::kFixturePassword : "", nullptr};
  corvex::SalvageFiles files;
  files.name = "Fuzz.kvf";
  files.table_path = kTablePath;
  files.memo_path = split.memo != nullptr ? kMemoPath : "";
  files.out_table = kOutTable;
  files.out_memo = kOutMemo;
  const corvex::SalvageReport report = corvex::SalvageTable(context, files);

  if (!fs.Same(kTablePath, split.table, split.table_size)) Fail("the salvage changed the table");
  if (split.memo != nullptr && !fs.Same(kMemoPath, split.memo, split.memo_size)) {
    Fail("the salvage changed the memo file");
  }
  for (const char* out : {kOutTable, kOutMemo}) {
    if (fs.Find(corvex::TemporaryNameFor(out, 0)) != nullptr) Fail("a temporary file was left");
  }
  if (report.outcome != corvex::SalvageOutcome::kSalvaged) {
    if (fs.Find(kOutTable) != nullptr || fs.Find(kOutMemo) != nullptr) {
      Fail("a refused table left files: " + report.reason);
    }
    return 0;
  }
  const std::vector<uint8_t>* out = fs.Find(kOutTable);
  if (out == nullptr) Fail("a salvaged table was not written");
  if (report.identity && !fs.Same(kOutTable, split.table, split.table_size)) {
    Fail("a table called a copy differs from its source");
  }
  if (report.memo_written != (fs.Find(kOutMemo) != nullptr)) Fail("the memo file is not as said");

  corvex::RunState state;
  PrepareRun(state, false);
  state.SelectDir = "/out";
  corvex::RunCheckPass(state, fs, front_end);
  CheckEntry(state);
  const corvex::ListEntry& entry = state.FixFiles[0];
  if (entry.verdict != corvex::Verdict::kValid && !entry.selected) {
    Fail("the salvaged table is '" + entry.text() + "'");
  }
  // Valid apart from what the report names, a kept memo root's free list
  // and chains included.
  if (report.left_for_fix.empty() && report.damaged_count == 0 &&
      entry.verdict != corvex::Verdict::kValid) {
    Fail("the salvaged table needs fixing and its report names nothing");
  }
  return 0;
}
