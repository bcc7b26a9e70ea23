// The memo check and repair of one table's memo file (blocks of the ".KVB"
// file beside the table): pointers, shared blocks, free lists, space held by
// no record. Check mode only reads; fix mode repairs in place.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "memo/block_map.h"
#include "platform/file.h"
#include "run/front_end.h"
#include "table/open_table.h"

namespace corvex {

// What the memo check found, counted for a person's summary; the log holds
// the details.
struct MemoFindings {
  uint32_t shared_values = 0;     // memo values in blocks another value holds
  uint32_t sharing_records = 0;   // records the overlap report names (both sides of a share)
  uint32_t past_end = 0;          // pointers past the end of the memo file
  uint32_t in_header = 0;         // pointers into the memo file's header
  uint32_t bad_free_entries = 0;  // free-list entries over used blocks or past the end
  uint32_t broken_chains = 0;     // extended free-list chains that loop or cannot be read
};

struct MemoCheckOptions {
  // The largest single buffer the check may obtain (record buffer, BlockMap,
  // overlap list, copy buffer); a larger request fails as a refused
  // allocation does.
  uint64_t byte_limit = std::numeric_limits<uint64_t>::max();
  // When given, receives the counts of what the check found.
  MemoFindings* findings = nullptr;
};

// Checks (and in fix mode repairs) the memo file of `table`, reading its
// records through the bundle (and storing them back in fix mode). The
// bundle's field header buffer holds the deciphered field headers; its
// record buffer serves the overlap report; `front_end`'s progress bar is
// stepped once per record. Every finding and repair is logged. Returns kOk
// (no memo file, or it passed), kProblems (problems found; repaired in fix
// mode) or kFailed (open, read or write failure, invalid root, or the record pass stopped
// on an error).
Status MemoCheck(OpenTable& table, FileSystem& fs, FrontEnd& front_end, MemoMode mode,
                 const MemoCheckOptions& options = {});

}  // namespace corvex
