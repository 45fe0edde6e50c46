/*
 * Checks run in order: a non-OK status wins even over a parsed reply, then null, then a missing
 * GenericReply; only the first resultCode can mark a session mismatch.
 */
#include "dispatch/reply_classification.h"

namespace bk {

ReplyClass ClassifyReply(const BasicCommand* reply, ResumeStatus status) {
  if (status != RESUME_OK) return ReplyClass::kTimedOut;
  if (reply == nullptr) return ReplyClass::kUnreadable;
  if (!reply->HasExtension(GenericReply::cmd)) return ReplyClass::kNoGenericReply;
  const GenericReply& generic = reply->GetExtension(GenericReply::cmd);
  if (generic.resultcode_size() > 0 && generic.resultcode(0) == FailureDueToSessionMismatch) {
    return ReplyClass::kSessionMismatch;
  }
  return ReplyClass::kAnswered;
}

}  // namespace bk
