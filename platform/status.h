// How an operation below the passes failed, or that it did not: a kind the
// caller can act on, the system's error number where a system call failed,
// and a message naming the operation and the file. A success carries
// nothing and costs one null pointer, so the calls on every record may
// return one.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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
  // is shown to the user as the cause; `os_error` is the number of the
  // failure beneath it, if any.
  static Status Refused(std::string why, int os_error = 0);

  // A failure of the kind `code` whose message the caller words itself,
  // for a cause a user reads as one sentence ("cannot rename a to b: ...").
  static Status WithMessage(Code code, std::string message, int os_error = 0);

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

inline std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << status.ToString();
}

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

  // A count or position compares with a number as what the call gave: a
  // failure equals none, so `file.Read(buf, n) == n` reads "all n bytes".
  template <std::integral U>
  requires std::integral<T>
  friend bool operator==(const Result& result, U number) {
    return result.has_value_ && std::cmp_equal(result.value_, number);
  }
  friend std::ostream& operator<<(std::ostream& out, const Result& result) requires
      requires(std::ostream& o, const T& v) {
    o << v;
  }
  { return result.has_value_ ? out << result.value_ : out << result.status_; }

 private:
  T value_{};
  Status status_;
  bool has_value_ = false;
};

// A handle that was opened, or why none was. It is used as the handle
// itself (`->`, a test for null); a caller with nothing to say about the
// cause may take the handle alone as a std::unique_ptr and drop the status.
template <typename T>
class Result<std::unique_ptr<T>> {
 public:
  template <typename U>
  requires std::is_convertible_v<U*, T*> Result(std::unique_ptr<U> value)
      : value_(std::move(value)) {  // NOLINT
    if (!value_) status_ = Status::Error(Status::Code::kIoError, "open", "no handle");
  }
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Error(Status::Code::kIoError, "open", "no handle");
  }

  bool ok() const { return value_ != nullptr; }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }

  T* get() const { return value_.get(); }
  T* operator->() const { return value_.get(); }
  T& operator*() const { return *value_; }
  std::unique_ptr<T>& value() & { return value_; }
  std::unique_ptr<T>&& value() && { return std::move(value_); }
  operator std::unique_ptr<T>() && { return std::move(value_); }  // NOLINT
  // Closes the handle; the result is then a failure, as one whose handle
  // was given away.
  void reset() {
    value_.reset();
    status_ = Status::Error(Status::Code::kInvalidArgument, "use", "a closed handle");
  }

  friend bool operator==(const Result& result, std::nullptr_t) { return !result.ok(); }
  friend std::ostream& operator<<(std::ostream& out, const Result& result) {
    return result.ok() ? out << "a handle" : out << result.status_;
  }

 private:
  std::unique_ptr<T> value_;
  Status status_;
};

}  // namespace corvex
