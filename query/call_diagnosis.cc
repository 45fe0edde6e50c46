/*
 * Encodes a failed call as a Status whose message starts with a cause's short name and ": ". It
 * decodes such a message by matching that prefix against kCauses, whose entries follow
 * FailureCause's order. TransportCause maps the layer's account of a request's end onto a cause,
 * Diagnose probes a node through AwaitCall, and the LUN functions read a reply's result code.
 * Describe turns any such Status into one line for an operator.
 */
#include "query/call_diagnosis.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/comm/layer_thread.h"
#include "proto/node_protocol.h"
#include "query/awaited_call.h"
#include "support/log.h"

namespace bk {
namespace {

// Each cause's short name and Status code, in the order of FailureCause.
struct CauseInfo {
  const char* name;
  StatusCode code;
};
// clang-format off
constexpr CauseInfo kCauses[] = {
  {"refused",      StatusCode::kUnavailable},
  {"unreachable",  StatusCode::kUnavailable},
  {"silent",       StatusCode::kDeadlineExceeded},
  {"tls",          StatusCode::kPermissionDenied},
  {"no-service",   StatusCode::kNotFound},
  {"unreadable",   StatusCode::kCorruption},
  {"unknown-lun",  StatusCode::kNotFound},
  {"rejected",     StatusCode::kFailedPrecondition},
  {"no-wwn",       StatusCode::kNotFound},
  {"not-sent",     StatusCode::kUnavailable},
  {"no-layer",     StatusCode::kFailedPrecondition},
  {"layer-thread", StatusCode::kFailedPrecondition},
  {"other",        StatusCode::kUnavailable},
};
// clang-format on
static_assert(sizeof(kCauses) / sizeof(kCauses[0]) == static_cast<size_t>(FailureCause::kOther) + 1,
              "one entry per cause");

// Where the detail starts in a message of CallFailure, or npos.
size_t DetailStart(const std::string& message, FailureCause* cause) {
  // Only the first ": " ends the cause, so a detail may contain more: "tls: handshake: bad cert"
  // gives kTls and the detail "handshake: bad cert".
  const size_t colon = message.find(": ");
  if (colon == std::string::npos) return std::string::npos;
  for (size_t i = 0; i < sizeof(kCauses) / sizeof(kCauses[0]); ++i) {
    // The whole prefix must equal a name, so "no" matches nothing; without a match npos is
    // returned and *cause keeps the value the caller set.
    if (message.compare(0, colon, kCauses[i].name) == 0) {
      *cause = static_cast<FailureCause>(i);
      return colon + 2;
    }
  }
  return std::string::npos;
}

}  // namespace

boost::posix_time::ptime CompletionDeadline(int timeoutMs) {
  // Widening before the sum keeps a timeoutMs near INT_MAX from overflowing int; 5000 ms gives now
  // plus 7000 ms.
  return boost::posix_time::microsec_clock::universal_time() +
         boost::posix_time::milliseconds(static_cast<int64_t>(timeoutMs) + kCompletionMarginMs);
}

Status CallFailure(FailureCause cause, const std::string& detail) {
  // Assumes a declared cause; the static_assert ties the table's length to the enum.
  const CauseInfo& info = kCauses[static_cast<int>(cause)];
  return Status(info.code, std::string(info.name) + ": " + detail);
}

FailureCause CauseOf(const Status& status) {
  // kOther stands when the message carries no known prefix, since DetailStart then leaves it
  // untouched.
  FailureCause cause = FailureCause::kOther;
  DetailStart(status.message(), &cause);
  return cause;
}

std::string CauseDetail(const Status& status) {
  FailureCause cause;
  const size_t at = DetailStart(status.message(), &cause);
  // A Status not made by CallFailure keeps its whole message as the detail.
  return at == std::string::npos ? status.message() : status.message().substr(at);
}

Status TransportCause(const CallEnd& end) {
  // A corrupt end means something arrived but could not be read, so it wins over the transport
  // value.
  if (end.status.code() == StatusCode::kCorruption) {
    return CallFailure(FailureCause::kUnreadable, end.status.message());
  }
  // In the order of TransportFailure's values.
  static constexpr FailureCause kCauseOf[] = {FailureCause::kRefused,   FailureCause::kUnreachable,
                                              FailureCause::kSilent,    FailureCause::kTls,
                                              FailureCause::kNoService, FailureCause::kOther};
  return CallFailure(kCauseOf[static_cast<int>(end.transport)], end.status.message());
}

Status Diagnose(CommunicationLayerAPI* layer, const std::string& address, int timeoutMs) {
  // The probe would wait for a completion that needs a layer thread, so it is refused here.
  if (OnLayerThread()) {
    BK_LOG(4, "CallDiagnosis", 0) << "probe of " << address
                                  << " asked on a communication layer thread; not sent";
    return CallFailure(FailureCause::kLayerThread, "a probe would wait on a layer thread");
  }
  // Identify needs no session, so any agent at the address can answer it.
  const AwaitedCall probe = AwaitCall(layer, Connection(address), kNodeAgentService,
                                      MakeIdentifyCommand().SerializeAsString(), timeoutMs);
  switch (probe.outcome) {
    case AwaitedCall::kNotSent:
      // Covers both a null layer and a send the layer refused.
      return CallFailure(FailureCause::kOther, "no request could be sent");
    case AwaitedCall::kLost:
      return CallFailure(FailureCause::kSilent, "no completion within the time-out");
    case AwaitedCall::kEnded:
      break;
  }
  // The probe's own transport failure names the cause; a clean end means the node answers.
  if (!probe.end.status.ok()) return TransportCause(probe.end);
  // The probe found the node answering after all: it was only unreachable
  // for a moment (a restart), which the caller still reports as a failure.
  return CallFailure(FailureCause::kOther, "the node answers again; try once more");
}

Status LunReplyFailure(const GenericReply& generic, const std::string& lun) {
  // A reply without result codes counts as 0 and falls through to the checks below.
  const int32_t result = generic.resultcode_size() > 0 ? generic.resultcode(0) : 0;
  if (result == kResultUnknownLun) return CallFailure(FailureCause::kUnknownLun, lun);
  if (result != 0) return CallFailure(FailureCause::kRejected, std::to_string(result));
  // No-wwn is returned without looking at the answer's WWNs, so this Status describes the reply
  // only when the answer holds none.
  if (!generic.HasExtension(GetLunWwnReply::reply)) {
    return CallFailure(FailureCause::kUnreadable, "no LUN WWN answer in the reply");
  }
  return CallFailure(FailureCause::kNoWwn, lun);
}

Status LunAnswerFailure(const std::string& payload, const std::string& lun) {
  BasicCommand reply;
  // A well-formed command of another kind, lacking GenericReply, is unreadable just like bytes
  // that fail to parse.
  if (!reply.ParseFromString(payload) || !reply.HasExtension(GenericReply::cmd)) {
    return CallFailure(FailureCause::kUnreadable, "not a reply to a LUN WWN query");
  }
  return LunReplyFailure(reply.GetExtension(GenericReply::cmd), lun);
}

std::string Describe(const Status& failure, const std::string& address, int port, int timeoutMs) {
  const std::string node = "node " + address;
  // A Status not from CallFailure gives kOther and its full message, e.g. "node X failed:
  // <message>".
  const std::string detail = CauseDetail(failure);
  switch (CauseOf(failure)) {
    // Only the refused and silent lines use port and timeoutMs; the rest use the Status's detail.
    case FailureCause::kRefused:
      return node + " refused the connection on port " + std::to_string(port) +
             " (no node agent listening there)";
    case FailureCause::kUnreachable:
      return node + " is unreachable (" + detail + ")";
    case FailureCause::kSilent:
      return node + " did not answer within " + std::to_string(timeoutMs) +
             " ms (host down or unreachable, or the agent is not answering)";
    case FailureCause::kTls:
      return DescribeTlsFailure(detail, node, address);
    case FailureCause::kNoService:
      return node + " does not offer the service asked (" + detail + ")";
    case FailureCause::kUnreadable:
      return "the answer of " + node + " is unreadable (" + detail + ")";
    case FailureCause::kUnknownLun:
      return "LUN " + detail + " is unknown to " + node;
    case FailureCause::kRejected:
      return node + " rejected the query (result code " + detail + ")";
    case FailureCause::kNoWwn:
      return node + " knows LUN " + detail + " but reports no WWN for it";
    case FailureCause::kNotSent:
      return "the request to " + node + " was not sent (" + detail + ")";
    case FailureCause::kNoLayer:
      return "no communication layer is installed";
    case FailureCause::kLayerThread:
      return "the request to " + node +
             " was not sent: a blocking call made on a communication layer thread";
    // kOther takes the generic line after the switch.
    case FailureCause::kOther:
      break;
  }
  return node + " failed: " + detail;
}

const char* CauseName(FailureCause cause) { return kCauses[static_cast<int>(cause)].name; }

// A Status not made by CallFailure is named "other".
const char* CauseName(const Status& status) { return CauseName(CauseOf(status)); }

}  // namespace bk
