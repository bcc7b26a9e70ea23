// The check pass: examines every table of the chosen directory and gives
// each list entry its verdict. It reads only; the log is the one file it
// writes. It builds the list of entries and TableCryptList for the fix pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "run/front_end.h"
#include "run/run_state.h"

namespace corvex {

// How the record scan cuts its work into batches; the defaults suit every
// table, and tests choose small batches to put batch edges where they want.
struct ScanTuning {
  uint64_t batch_records = 0;  // records per batch at most; 0: as many as 1 MiB holds
  unsigned threads = 0;        // threads the scan may use, its own included; 0: one per core
  // Records spanning this many bytes or more are scanned in two halves at
  // once, where there are two threads and the file offers a second handle;
  // 0: 8 MiB.
  uint64_t split_bytes = 0;
};

// Runs the whole check pass over state.FileList in state.SelectDir: replaces
// the log, rebuilds state.FixFiles and state.TableCryptList, and judges each
// table.
void RunCheckPass(RunState& state, FileSystem& fs, FrontEnd& front_end,
                  const ScanTuning& tuning = {});

}  // namespace corvex
