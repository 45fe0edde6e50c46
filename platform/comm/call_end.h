// CallEnd: the transport's account of how one request ended, handed by a
// layer to the request's resume as a value beside the ResumeStatus.
//
// A HandlerResume sees only RESUME_OK or RESUME_TIMEOUT. A resume that wants
// to know why a request ended without a reply (the node refused the
// connection, had no route, stayed silent, refused TLS, does not offer the
// service) derives from CallEndResume: every layer that knows more than the
// ResumeStatus calls ReportCallEnd on the resume right before invoking it, on
// the same thread. A resume of a layer that reports nothing gets no call and
// keeps the cause that its status alone tells (CallEndFromStatus).
//
// Ownership: values. Threads: OnCallEnd runs on the layer thread that then
// invokes the same resume; the two never overlap. Failure: none of its own.
#pragma once

#include <string>

#include "platform/comm/handler_resume.h"
#include "platform/comm/transport_failure.h"
#include "platform/status/status.h"

namespace bk {

struct CallEnd {
  // OK when a reply came. Otherwise the cause: kUnavailable (refused, no
  // route, connection lost), kDeadlineExceeded (silent), kPermissionDenied
  // (TLS refused), kNotFound (service not offered), kCorruption (a reply that
  // cannot be read), kAborted (the layer stopped); the message is the
  // transport's own words (no payload, no secret).
  Status status;
  // The kind of a transport failure when status is not OK (kOther for a
  // cause that is not the transport's: an unreadable reply, a shutdown).
  TransportFailure transport = TransportFailure::kOther;
};

// The end a layer that tells nothing more implies by `status`.
CallEnd CallEndFromStatus(ResumeStatus status);

// The end of a transport failure of `kind` with the transport's `detail`.
CallEnd TransportCallEnd(TransportFailure kind, std::string detail);

// A resume that also takes the transport's account of its request's end.
class CallEndResume : public HandlerResume {
 public:
  // Called at most once, before operator() on the same thread.
  virtual void OnCallEnd(const CallEnd& end) = 0;
};

// For layers: hands `end` to `resume` when it takes it. Call right before
// invoking the resume.
void ReportCallEnd(HandlerResume* resume, const CallEnd& end);

}  // namespace bk
