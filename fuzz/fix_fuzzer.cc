// libFuzzer harness for the fix pass: check, fix (no backups, extra bytes
// cut), check again, on an input laid out as for check_fuzzer in the shared
// in-memory file system. Both check passes must end with a consistent entry;
// the fix pass must end, and mark a table it went through fixed and
// deselected. The sanitizers catch the rest.

#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::fuzz;
  static corvex::testing::MemoryFileSystem fs;
  if (!LoadInput(fs, data, size)) return -1;

  corvex::RunState state;
  PrepareRun(state, (size & 1) != 0);
  ScriptFrontEnd front_end;
  corvex::RunCheckPass(state, fs, front_end);
  CheckEntry(state);
  if (!state.FixFiles[0].selected) return 0;

  corvex::RunFixPass(state, fs, front_end);
  const corvex::ListEntry& fixed = state.FixFiles[0];
  using corvex::Verdict;
  if (fixed.selected && fixed.verdict == Verdict::kFixed) Fail("fixed yet still selected");
  if (fixed.verdict != Verdict::kNone && fixed.verdict != Verdict::kFixed) {
    Fail("fix pass left '" + fixed.text() + "'");
  }

  corvex::RunCheckPass(state, fs, front_end);
  CheckEntry(state);
  return 0;
}
