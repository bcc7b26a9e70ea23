// How an operation below the passes failed, or that it did not: a kind the
// caller can act on, the system's error number where a system call failed,
// and a message naming the operation and the file. A success carries
// nothing and costs one null pointer, so the calls on every record may
// return one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvex {

class Status {
 public:
  enum class Code : uint8_t {
    kOk = 0,
    kNotFound,      // nothing at the path
    kExists,        // something already at the path
    kInUse,         // another holder has the file
    kRefused,       // a layer above the disk refuses changes; the message says why
    kNotSupported,  // the file system cannot do it at all
    kInvalidArgument,
    kIoError,
  };

  Status() noexcept = default;
  Status(const Status& other) : rep_(other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) rep_ = other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  static Status Ok() { return Status(); }

  // A system call that failed: `os_error` is the error number read right
  // after it (an errno value on every platform unless the call says
  // otherwise), `operation` what was asked ("open", "rename ... to ..."),
  // `path` the file. The kind follows from the number.
  static Status FromSystem(int os_error, std::string_view operation, std::string_view path);

  // A failure of the kind `code` with no system call behind it, or one
  // whose number says less than the kind (kInvalidArgument for a seek
  // before the start).
  static Status Error(Code code, std::string_view operation, std::string_view path,
                      int os_error = 0);

  // A refusal by a layer above the disk: `why` is kept as given, since it
  // is shown to the user as the cause.
  static Status Refused(std::string why);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  // The system's error number; 0 when no system call said why.
  int os_error() const { return rep_ ? rep_->os_error : 0; }
  // "open 'a.kvf': No such file or directory"; for a refusal, its reason;
  // empty for a success.
  const std::string& message() const;

  bool IsNotFound() const { return code() == Code::kNotFound; }
  bool IsExists() const { return code() == Code::kExists; }
  bool IsInUse() const { return code() == Code::kInUse; }
  bool IsRefused() const { return code() == Code::kRefused; }
  bool IsNotSupported() const { return code() == Code::kNotSupported; }

  // The kind in words and the message: "OK", "Not found: open 'a.kvf': ...".
  std::string ToString() const;

 private:
  struct Rep {
    Code code;
    int os_error;
    std::string message;
  };
  Status(Code code, int os_error, std::string message)
      : rep_(std::make_unique<Rep>(Rep{code, os_error, std::move(message)})) {}

  std::unique_ptr<Rep> rep_;
};

// The kind a system error number stands for.
Status::Code CodeForSystemError(int os_error);

// A value, or the status that says why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)), has_value_(true) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {             // NOLINT
    // A success with no value would leave the caller nothing to read.
    if (status_.ok()) status_ = Status::Error(Status::Code::kInvalidArgument, "result", "no value");
  }

  bool ok() const { return has_value_; }
  explicit operator bool() const { return has_value_; }
  const Status& status() const { return status_; }

  // Only once ok() is true.
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // The value, or `fallback` when there is none.
  T value_or(T fallback) const& { return has_value_ ? value_ : std::move(fallback); }

 private:
  T value_{};
  Status status_;
  bool has_value_ = false;
};

}  // namespace corvex
