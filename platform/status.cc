/*
 * Builds the failure records declared in status.h. Describe words the message from the operation,
 * the file and the system's text for the error number, CodeForSystemError picks the kind a caller
 * acts on, and the factories put both into one Rep. A success has no Rep, so message and ToString
 * answer it with fixed text instead of reading one.
 */
#include "platform/status.h"

#include <cerrno>

#include "platform/environment.h"

namespace corvex {

namespace {

// Joins the parts as "operation 'path': text", dropping the quoted path when it is empty and the
// text when the number is 0; Describe("seek", "t.kvf", 0) gives "seek 't.kvf'".
std::string Describe(std::string_view operation, std::string_view path, int os_error) {
  std::string text(operation);
  if (!path.empty()) {
    text += " '";
    text += path;
    text += "'";
  }
  if (os_error != 0) text += ": " + ErrorText(os_error);
  return text;
}

const char* CodeName(Status::Code code) {
  switch (code) {
    case Status::Code::kOk:
      return "OK";
    case Status::Code::kNotFound:
      return "Not found";
    case Status::Code::kExists:
      return "Exists";
    case Status::Code::kInUse:
      return "In use";
    case Status::Code::kRefused:
      return "Refused";
    case Status::Code::kNotSupported:
      return "Not supported";
    case Status::Code::kInvalidArgument:
      return "Invalid argument";
    case Status::Code::kIoError:
      return "IO error";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "Unknown";
}

}  // namespace

Status::Code CodeForSystemError(int os_error) {
  switch (os_error) {
    case ENOENT:
      return Status::Code::kNotFound;
    case EEXIST:
      return Status::Code::kExists;
    // Where EAGAIN and EWOULDBLOCK are the same number, a second case label for it would not
    // compile, so EAGAIN is added only when the two differ; either one means another holder has
    // the file.
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
      return Status::Code::kInUse;
    case ENOSYS:
      return Status::Code::kNotSupported;
    case EINVAL:
      return Status::Code::kInvalidArgument;
    // Every other number, ENOSPC, EIO and EACCES among them, becomes an IO error.
    default:
      return Status::Code::kIoError;
  }
}

Status Status::FromSystem(int os_error, std::string_view operation, std::string_view path) {
  return Status(CodeForSystemError(os_error), os_error, Describe(operation, path, os_error));
}

Status Status::Error(Code code, std::string_view operation, std::string_view path, int os_error) {
  // A failure built with the success kind would hold a Rep yet report kOk, so it becomes an IO
  // error instead.
  if (code == Code::kOk) code = Code::kIoError;
  return Status(code, os_error, Describe(operation, path, os_error));
}

Status Status::WithMessage(Code code, std::string message, int os_error) {
  if (code == Code::kOk) code = Code::kIoError;
  return Status(code, os_error, std::move(message));
}

Status Status::Refused(std::string why, int os_error) {
  return Status(Code::kRefused, os_error, std::move(why));
}

const std::string& Status::message() const {
  // A success has no Rep to hold a string, so a reference to this one shared empty string is
  // returned.
  static const std::string kNone;
  return rep_ ? rep_->message : kNone;
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  return std::string(CodeName(rep_->code)) + ": " + rep_->message;
}

}  // namespace corvex
