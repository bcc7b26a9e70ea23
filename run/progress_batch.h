// Progress steps gathered and handed to the front end in batches: one call
// per batch instead of two per record, which costs as much as the record's
// own check when the records are short.
#pragma once

#include <cstdint>

#include "run/front_end.h"

namespace corvex {

class ProgressBatch {
 public:
  // Steps handed on at once at most; a window stays responsive at this pace
  // (a few milliseconds of records).
  static constexpr uint64_t kMaxSteps = 4096;

  explicit ProgressBatch(FrontEnd& front_end) : front_end_(front_end) {}
  ~ProgressBatch() { Flush(); }
  ProgressBatch(const ProgressBatch&) = delete;
  ProgressBatch& operator=(const ProgressBatch&) = delete;

  void Step(uint64_t count = 1) {
    pending_ += count;
    if (pending_ >= kMaxSteps) Flush();
  }

  // Hands the pending steps on and lets the front end handle its events.
  void Flush() {
    if (pending_ == 0) return;
    front_end_.StepProgress(pending_);
    pending_ = 0;
    front_end_.ProcessMessages();
  }

 private:
  FrontEnd& front_end_;
  uint64_t pending_ = 0;
};

}  // namespace corvex
