/*
 * Turns each Status into its words; the stream form adds the number in brackets, so a status
 * prints as its name followed by its numeric value, as in "failed (N)".
 */
#include "run/status.h"

#include <ostream>

namespace corvex {

const char* StatusName(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kProblems:
      return "problems";
    case Status::kFailed:
      return "failed";
    case Status::kEncryptedRecord:
      return "encrypted record";
    case Status::kPointerReset:
      return "pointer reset";
    case Status::kIoFailed:
      return "i/o failed";
  }
  // A value outside the named cases, such as a cast from a stored number, leaves the switch and
  // gets this word.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, Status status) {
  return out << StatusName(status) << " (" << static_cast<unsigned>(status) << ")";
}

}  // namespace corvex
