/*
 * Implements Status, where an OK status is a null rep_ and a failure owns a heap Rep with its code
 * and message. Copies allocate their own Rep, message() falls back to a shared empty string, and
 * WithContext prefixes the message in place on an rvalue.
 */
#include "platform/status/status.h"

namespace bk {

namespace {
const std::string& Empty() {
  // The string is allocated once and never freed, so the returned reference stays valid for the
  // whole life of the process.
  static const std::string* const empty = new std::string();
  return *empty;
}
}  // namespace

const char* StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "ok";
    case StatusCode::kInvalidArgument:
      return "invalid-argument";
    case StatusCode::kNotFound:
      return "not-found";
    case StatusCode::kAlreadyExists:
      return "already-exists";
    case StatusCode::kPermissionDenied:
      return "permission-denied";
    case StatusCode::kFailedPrecondition:
      return "failed-precondition";
    case StatusCode::kUnavailable:
      return "unavailable";
    case StatusCode::kDeadlineExceeded:
      return "deadline-exceeded";
    case StatusCode::kCorruption:
      return "corruption";
    case StatusCode::kIoError:
      return "io-error";
    case StatusCode::kAborted:
      return "aborted";
    case StatusCode::kInternal:
      return "internal";
  }
  return "unknown";
}

Status::Status(StatusCode code, std::string message) {
  // An OK code carries no message: there is nothing to explain.
  if (code != StatusCode::kOk) rep_.reset(new Rep{code, std::move(message)});
}

Status::Status(const Status& other) : rep_(other.rep_ ? new Rep(*other.rep_) : nullptr) {}

Status& Status::operator=(const Status& other) {
  if (this != &other) rep_.reset(other.rep_ ? new Rep(*other.rep_) : nullptr);
  return *this;
}

const std::string& Status::message() const { return rep_ ? rep_->message : Empty(); }

std::string Status::ToString() const {
  if (ok()) return "ok";
  return std::string(StatusCodeName(rep_->code)) + ": " + rep_->message;
}

Status Status::WithContext(std::string_view context) const& {
  return Status(*this).WithContext(context);
}

// For example, NotFound("no key 3") with context "reading keyring" becomes "reading keyring: no
// key 3". An empty message becomes just the context, and an OK status or an empty context is
// returned unchanged.
Status Status::WithContext(std::string_view context) && {
  if (rep_ && !context.empty()) {
    rep_->message =
        rep_->message.empty() ? std::string(context) : std::string(context) + ": " + rep_->message;
  }
  return std::move(*this);
}

}  // namespace bk
