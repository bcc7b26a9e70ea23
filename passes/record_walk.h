// The walk over a table's records that the check's record scan and the
// fix's record repair share: the records lying wholly in the file's read
// buffer are handed over a batch at a time, in place; any other record (one
// crossing the buffer's edge, every record of a file that offers no view,
// or one a batch left alone) goes on its own. Progress is stepped in
// batches, and the user may stop the walk between two batches or records.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/file.h"
#include "run/front_end.h"
#include "run/progress_batch.h"

namespace corvex {

// The records to walk: from the first record's offset to `end`.
struct RecordSpan {
  uint64_t first;
  uint64_t end;
  uint32_t record_length;
  uint32_t number = 1;  // the first record's
};

// What a walker did with a batch of records.
struct BatchDone {
  uint64_t records = 0;  // taken to their end
  // The record after them ends the walk: it counts as stepped over, and the
  // walker has said why.
  bool stop = false;
};

// What a walker did with one record read on its own.
enum class RecordStep {
  kNext,
  kStop,  // the walk ends here, and that is no failure
  kFail,  // the walk ends on a failure the walker has logged
};

enum class WalkEnd { kLastRecord, kStopped, kFailed, kInterrupted };

// Walks the records of `span`, starting with the file at `span.first`.
// `walker` offers:
//   uint64_t BatchLimit();
//     records one batch may take at most; 0: the next record goes alone.
//   BatchDone Batch(const uint8_t* records, uint64_t count, uint64_t position, uint32_t first);
//     `count` whole records in memory from file offset `position`, the
//     first of them number `first`; 0 records taken and no stop: the next
//     record goes alone.
//   RecordStep Single(uint32_t n, uint64_t& position);
//     reads record `n` at the file's position and sets `position` to where
//     the next one begins.
//   void SeekFailed(uint32_t n);
//     logs that record `n`, after a batch, could not be reached.
template <typename Walker>
WalkEnd WalkRecords(File& file, FrontEnd& front_end, const RecordSpan& span, Walker& walker) {
  const uint32_t length = span.record_length;
  ProgressBatch steps(front_end);
  uint64_t position = span.first;
  uint32_t n = span.number;
  while (position < span.end) {
    if (front_end.Interrupted()) return WalkEnd::kInterrupted;
    if (const uint64_t limit = walker.BatchLimit(); limit != 0) {
      const BufferedBytes view = file.Buffered();
      const uint64_t whole = std::min({view.size / length, (span.end - position) / length, limit});
      const BatchDone done = whole == 0 ? BatchDone{} : walker.Batch(view.data, whole, position, n);
      if (done.records > 0 || done.stop) {
        steps.Step(done.records + (done.stop ? 1 : 0));
        if (done.stop) return WalkEnd::kStopped;
        position += done.records * length;
        n += static_cast<uint32_t>(done.records);
        if (!SeekTo(file, position)) {
          walker.SeekFailed(n);
          return WalkEnd::kFailed;
        }
        continue;
      }
    }
    steps.Step();
    switch (walker.Single(n, position)) {
      case RecordStep::kNext:
        ++n;
        break;
      case RecordStep::kStop:
        return WalkEnd::kStopped;
      case RecordStep::kFail:
        return WalkEnd::kFailed;
    }
  }
  return WalkEnd::kLastRecord;
}

}  // namespace corvex
