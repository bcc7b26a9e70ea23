// The fix pass: repairs every selected table in list order, in place. For
// each: backup offers, the kept password, record count and header, the
// extra bytes, the record repair, the memo repair; then the entry is marked
// fixed and deselected, unless the steps left something a check would select
// again (extra bytes kept, a failed truncation, an autoincrement at its
// limit): that entry stays bare and selected with those reasons. Every step is
// logged.
#pragma once

#include "platform/file.h"
#include "run/front_end.h"
#include "run/run_state.h"

namespace corvex {

// Runs the fix pass over the selected entries of state.FixFiles, which the
// check pass built together with state.TableCryptList.
void RunFixPass(RunState& state, FileSystem& fs, FrontEnd& front_end);

}  // namespace corvex
