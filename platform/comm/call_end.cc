/*
 * Builds CallEnd values from a resume status or a transport failure kind, and hands them only to
 * resumes that accept them.
 */
#include "platform/comm/call_end.h"

namespace bk {

CallEnd CallEndFromStatus(ResumeStatus status) {
  // RESUME_OK yields a default CallEnd: an OK status with kind kOther.
  if (status == RESUME_OK) return CallEnd{};
  return CallEnd{Status::DeadlineExceeded("no answer within the time-out"),
                 TransportFailure::kSilent};
}

CallEnd TransportCallEnd(TransportFailure kind, std::string detail) {
  StatusCode code = StatusCode::kUnavailable;
  switch (kind) {
    case TransportFailure::kSilent:
      code = StatusCode::kDeadlineExceeded;
      break;
    case TransportFailure::kTls:
      code = StatusCode::kPermissionDenied;
      break;
    case TransportFailure::kNoService:
      code = StatusCode::kNotFound;
      break;
    case TransportFailure::kRefused:
    // Refused, unreachable and other failures keep kUnavailable.
    case TransportFailure::kUnreachable:
    case TransportFailure::kOther:
      break;
  }
  return CallEnd{Status(code, std::move(detail)), kind};
}

void ReportCallEnd(HandlerResume* resume, const CallEnd& end) {
  // A resume that does not derive from CallEndResume is skipped without a call.
  if (auto* taker = dynamic_cast<CallEndResume*>(resume)) taker->OnCallEnd(end);
}

}  // namespace bk
