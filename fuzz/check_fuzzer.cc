// libFuzzer harness for the check pass, memo check included. The input is a
// table file, optionally followed by kMemoSeparator and the table's memo
// file; both lie in an in-memory file system. The check pass runs as the
// product runs it and must leave both files as they were and its entry in a
// consistent state; any other outcome aborts, so libFuzzer keeps the input.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "passes/check_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::fuzz;
  static corvex::testing::MemoryFileSystem fs;
  const Split split = SplitInput(data, size);
  if (!Worthwhile(split)) return -1;
  PutInput(fs, split);

  corvex::RunState state;
  PrepareRun(state, (size & 1) != 0);
  ScriptFrontEnd front_end;
  corvex::RunCheckPass(state, fs, front_end, corvex::ScanTuning{0, 1});

  if (!fs.Same(kTablePath, split.table, split.table_size)) Fail("the check pass changed the table");
  if (split.memo != nullptr && !fs.Same(kMemoPath, split.memo, split.memo_size)) {
    Fail("the check pass changed the memo file");
  }
  CheckEntry(state);

  // Scanned in two halves at once, the table must be judged and logged as
  // on one thread.
  // The log past its header, which carries the time.
  auto body = [&](const corvex::RunState& run) {
    const std::vector<uint8_t>& bytes = *fs.Find(run.LogInfo.LogFileName);
    const std::string text(bytes.begin(), bytes.end());
    const size_t started = text.find("Started on ");
    return started == std::string::npos ? text : text.substr(text.find("\r\n", started));
  };
  const std::string log = body(state);
  corvex::RunState halves;
  PrepareRun(halves, (size & 1) != 0);
  ScriptFrontEnd halves_front_end;
  corvex::RunCheckPass(halves, fs, halves_front_end, corvex::ScanTuning{0, 2, 1});
  if (body(halves) != log) Fail("the scan in halves logged otherwise");
  if (halves.FixFiles.size() != state.FixFiles.size()) Fail("the scan in halves listed otherwise");
  for (size_t i = 0; i < state.FixFiles.size(); ++i) {
    const corvex::ListEntry& one = state.FixFiles[i];
    const corvex::ListEntry& two = halves.FixFiles[i];
    if (one.text() != two.text() || one.selected != two.selected ||
        one.reasons.size() != two.reasons.size()) {
      Fail("the scan in halves judged otherwise");
    }
    for (size_t k = 0; k < one.reasons.size(); ++k) {
      if (one.reasons[k].text != two.reasons[k].text) Fail("the scan in halves gave other reasons");
    }
  }
  return 0;
}
