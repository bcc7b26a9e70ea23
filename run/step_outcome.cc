/*
 * Turns each StepOutcome into its words, and for streams into words plus number: kFailed prints as
 * "failed (3)" and kIoFailed as "i/o failed (65535)".
 */
#include "run/step_outcome.h"

#include <ostream>

namespace corvex {

const char* StepOutcomeName(StepOutcome outcome) {
  switch (outcome) {
    case StepOutcome::kOk:
      return "ok";
    case StepOutcome::kProblems:
      return "problems";
    case StepOutcome::kFailed:
      return "failed";
    case StepOutcome::kEncryptedRecord:
      return "encrypted record";
    case StepOutcome::kPointerReset:
      return "pointer reset";
    case StepOutcome::kIoFailed:
      return "i/o failed";
  }
  // Numbers with no enumerator, such as 2, are not named by the switch and print as "unknown" with
  // their number beside it.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, StepOutcome outcome) {
  return out << StepOutcomeName(outcome) << " (" << static_cast<unsigned>(outcome) << ")";
}

}  // namespace corvex
