// libFuzzer harness for the check pass, memo check included. The input is a
// table file, optionally followed by kMemoSeparator and the table's memo
// file; both lie in an in-memory file system. The check pass runs as the
// product runs it and must leave both files as they were and its entry in a
// consistent state; any other outcome aborts, so libFuzzer keeps the input.

#include <cstdint>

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
  corvex::RunCheckPass(state, fs, front_end);

  if (!fs.Same(kTablePath, split.table, split.table_size)) Fail("the check pass changed the table");
  if (split.memo != nullptr && !fs.Same(kMemoPath, split.memo, split.memo_size)) {
    Fail("the check pass changed the memo file");
  }
  CheckEntry(state);
  return 0;
}
