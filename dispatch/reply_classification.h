// ClassifyReply: what one completion of a request delivered, as the targets
// of the resume adapters (the dispatcher and the LUN query) judge it.
//
// The adapters hand a target the parsed reply, or null: null with
// RESUME_TIMEOUT (or any status a layer should never report) means that no
// answer came; null with RESUME_OK means that an answer came whose bytes do
// not parse. A parsed reply is a good answer only when it carries the
// GenericReply extension; a reply without one carries nothing to read. A
// GenericReply with an empty status list is a good answer.
//
// Pure function over its arguments; any thread.
#pragma once

#include <cstdint>

#include "platform/comm/handler_resume.h"
#include "proto/bkcore.pb.h"

// The value of a reply's resultCode with which a node rejects a command that
// carries a session identifier other than its current one.
constexpr int32_t FailureDueToSessionMismatch = 2;

namespace bk {

enum class ReplyClass {
  kAnswered,         // a GenericReply whose resultCode is not FailureDueToSessionMismatch
  kSessionMismatch,  // a GenericReply whose resultCode is FailureDueToSessionMismatch
  kTimedOut,         // no answer within the time-out
  kUnreadable,       // an answer that does not parse
  kNoGenericReply,   // a readable answer without a GenericReply
};

ReplyClass ClassifyReply(const BasicCommand* reply, ResumeStatus status);

}  // namespace bk
