// The memo check and repair of one table's memo file (blocks of the ".KVB"
// file beside the table): pointers, shared blocks, free lists, space held by
// no record. Check mode only reads; fix mode repairs in place.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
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

// The first steps of a check (not a fix) taken while the table's record
// scan has the records in memory, so that the table is read once: the memo
// file is opened and its root read before the scan (what that found is
// logged only when MemoCheck runs), and the scan hands over its records in
// order, whose values are marked as long as each record is taken with
// nothing to log. MemoCheck then goes on from the first record not taken,
// with the blocks marked so far; its log and findings are what they would
// have been without the ride.
class MemoRide {
 public:
  // Opens the memo file of `table` (which has one) and reads its root.
  MemoRide(OpenTable& table, FileSystem& fs, uint64_t byte_limit);
  ~MemoRide();
  MemoRide(const MemoRide&) = delete;
  MemoRide& operator=(const MemoRide&) = delete;

  // Takes `count` records lying in memory in the clear, the first of them
  // record `first`. The ride ends at the first record it cannot take so, or
  // when `first` does not follow the last record taken.
  void Take(const uint8_t* records, uint64_t count, uint32_t first);
  // Takes record `n`, reading it from `table` at `position`; returns false
  // when the file could not be left at the next record.
  bool TakeFrom(File& table, uint32_t n, uint64_t position);
  // Ends the ride: no record is taken after this.
  void Stop();

  // A ride for the records from `first` on, taken by another thread while
  // this one goes on up to them: the same memo file, a block map of its own.
  // nullptr when this ride has ended or there is no room for the map.
  std::unique_ptr<MemoRide> Fork(uint32_t first) const;
  // Takes over what `later`, forked from this ride, has taken, as if this
  // ride had taken it: when this ride reached the record `later` began with
  // and no block is marked in both. Otherwise this ride ends where it is.
  void Join(const MemoRide& later);

  struct State;
  State& state() { return *state_; }

 private:
  MemoRide();

  std::unique_ptr<State> state_;
};

struct MemoCheckOptions {
  // The largest single buffer the check may obtain (record buffer, BlockMap,
  // overlap list, copy buffer); a larger request fails as a refused
  // allocation does.
  uint64_t byte_limit = std::numeric_limits<uint64_t>::max();
  // When given, receives the counts of what the check found.
  MemoFindings* findings = nullptr;
  // Check mode: the memo file as a ride opened it, and the records it took.
  MemoRide* ride = nullptr;
};

// Checks (and in fix mode repairs) the memo file of `table`, reading its
// records through the bundle (and storing them back in fix mode). The
// bundle's field header buffer holds the deciphered field headers; its
// record buffer serves the overlap report; `front_end`'s progress bar is
// stepped once per record. Every finding and repair is logged. Returns kOk
// (no memo file, or it passed), kProblems (problems found; repaired in fix
// mode) or kFailed (open, read or write failure, invalid root, or the record pass stopped
// on an error).
StepOutcome MemoCheck(OpenTable& table, FileSystem& fs, FrontEnd& front_end, MemoMode mode,
                      const MemoCheckOptions& options = {});

}  // namespace corvex
