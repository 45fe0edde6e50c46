// HandlerResume and ResumeStatus: how the communication layer reports the
// outcome of a request or an alarm.
//
// The layer owns every resume handed to it, invokes it at most once on one of
// its own threads (never inside the call that handed it over) and destroys it
// afterwards, or destroys it without invoking it when it never will.
#pragma once

#include <string>

// A fixed underlying type, so that a layer passing any other value (which
// the adapters treat like a time-out) does not leave the enumeration's range.
enum ResumeStatus : int {
  RESUME_OK = 0,       // a reply arrived; the payload carries it
  RESUME_TIMEOUT = 1,  // no reply in time (deadline, unreachable peer, shutdown)
};

class HandlerResume {
 public:
  virtual void operator()(std::string payload, ResumeStatus status) = 0;
  virtual ~HandlerResume() = default;
};
