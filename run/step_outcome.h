// What a step of a pass came to. Each step logs its own failure and hands
// back one of these; none throws. The values are the ones the steps have
// always returned, which older notes and scripts quote. How an operation on
// a file failed is a Status (platform/status.h), not one of these.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace corvex {

enum class StepOutcome : uint16_t {
  kOk = 0,
  // Problems found (memo check, free-run check); from the backup offer:
  // cancel the fixes for this file.
  kProblems = 1,
  // A seek, read or format failure that ends the current table's step.
  kFailed = 3,
  // A record marked encrypted in a table that is not.
  kEncryptedRecord = 4,
  // A memo pointer reset instead of copied.
  kPointerReset = 5,
  // A failed record store, memo block transfer (either way) or free-block
  // head read: all bits set. Callers only tell it from kOk.
  kIoFailed = 0xFFFF,
};

// The outcome in words and its number, for messages and test output.
const char* StepOutcomeName(StepOutcome outcome);
std::ostream& operator<<(std::ostream& out, StepOutcome outcome);

// What an operation on a file below the passes gives back: whether it
// worked and, when not, its cause, so that what a pass tells the user names
// the real one and not a guess.
struct IoResult {
  bool ok = false;
  int error = 0;  // the system's error number (errno values); 0: none given
  // Set when a layer between the passes and the disk refused the operation
  // (every change once an undo file could not be written): why, in words.
  std::string refusal;
  explicit operator bool() const { return ok; }
};

}  // namespace corvex
