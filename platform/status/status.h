// bk::Status: the outcome of a fallible operation of the library, a code from
// a small fixed set and a message an operator can act on.
//
// Every fallible operation that is not bound to a fixed signature returns a
// Status (or a StatusOr<T> when it also produces a value); a fixed signature
// keeps its shape and offers the cause beside it as a Status out-parameter.
// The message names library things (a file, a node, a key version), never a
// CLI flag or an environment variable, and never holds a secret.
//
// Ownership: a value type. An OK status holds no allocation, so returning
// success costs one null pointer; a failure owns its code and message.
// Threads: a Status is not shared; copies are independent.
// Failure: none of its own; constructing a failure may throw std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bk {

enum class StatusCode : std::uint8_t {
  kOk = 0,
  kInvalidArgument,     // the caller's input is malformed or out of range
  kNotFound,            // a file, key, record or node that is not there
  kAlreadyExists,       // something that must be new is there already
  kPermissionDenied,    // refused by the system, a peer or a certificate
  kFailedPrecondition,  // the state does not allow it (not initialised, locked, not the owner)
  kUnavailable,         // a peer or service cannot be reached now; may succeed later
  kDeadlineExceeded,    // no answer within the time allowed
  kCorruption,          // stored or received data that cannot be read
  kIoError,             // the file system or a device failed
  kAborted,             // stopped before it finished (shutdown, cancelled, outcome unknown)
  kInternal,            // a fault of the library itself
};

// Stable lower-case name of a code ("ok", "invalid-argument", ...), for JSON
// output and metrics labels.
const char* StatusCodeName(StatusCode code);

class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  Status(StatusCode code, std::string message);
  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() = default;

  static Status Ok() { return Status(); }
  static Status InvalidArgument(std::string message) {
    return {StatusCode::kInvalidArgument, std::move(message)};
  }
  static Status NotFound(std::string message) {
    return {StatusCode::kNotFound, std::move(message)};
  }
  static Status AlreadyExists(std::string message) {
    return {StatusCode::kAlreadyExists, std::move(message)};
  }
  static Status PermissionDenied(std::string message) {
    return {StatusCode::kPermissionDenied, std::move(message)};
  }
  static Status FailedPrecondition(std::string message) {
    return {StatusCode::kFailedPrecondition, std::move(message)};
  }
  static Status Unavailable(std::string message) {
    return {StatusCode::kUnavailable, std::move(message)};
  }
  static Status DeadlineExceeded(std::string message) {
    return {StatusCode::kDeadlineExceeded, std::move(message)};
  }
  static Status Corruption(std::string message) {
    return {StatusCode::kCorruption, std::move(message)};
  }
  static Status IoError(std::string message) { return {StatusCode::kIoError, std::move(message)}; }
  static Status Aborted(std::string message) { return {StatusCode::kAborted, std::move(message)}; }
  static Status Internal(std::string message) {
    return {StatusCode::kInternal, std::move(message)};
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return rep_ ? rep_->code : StatusCode::kOk; }
  // The cause in one line; empty when ok.
  const std::string& message() const;
  // "ok", or "<code name>: <message>" (for logs and tests; operators read message()).
  std::string ToString() const;

  // The same code with "<context>: " before the message (a no-op on OK), so a
  // caller can say what it was doing: Status(...).WithContext("reading /etc/x").
  Status WithContext(std::string_view context) const&;
  Status WithContext(std::string_view context) &&;

  // Marks a status as deliberately not inspected.
  void IgnoreError() const {}

  friend bool operator==(const Status& a, const Status& b) {
    return a.code() == b.code() && a.message() == b.message();
  }
  friend bool operator!=(const Status& a, const Status& b) { return !(a == b); }

 private:
  struct Rep {
    StatusCode code;
    std::string message;
  };
  std::unique_ptr<Rep> rep_;  // null when OK
};

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}         // NOLINT: implicit on purpose
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit on purpose
    if (status_.ok()) status_ = Status::Internal("StatusOr made from an OK status without a value");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // Only when ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace bk

// Returns the status of `expr` from the enclosing function when it is not OK.
#define BK_RETURN_IF_ERROR(expr)             \
  do {                                       \
    ::bk::Status bk_status_ = (expr);        \
    if (!bk_status_.ok()) return bk_status_; \
  } while (false)
