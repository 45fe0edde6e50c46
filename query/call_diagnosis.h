// Why a request to a node failed, as a bk::Status, and the one line an
// operator can act on.
//
// A failed call's Status has a code by its cause and the message
// "<cause>: <detail>", where <cause> is one of the stable short names below
// (also used in JSON output) and <detail> what the cause needs:
//   refused      the node refused the connection (nothing listens there)
//   unreachable  no route to the host
//   silent       no answer until the time-out (host down, cable pulled,
//                firewall dropping, or an agent that does not answer)
//   tls          the TLS handshake failed (certificate refused either way,
//                or one side speaks TLS and the other not)
//   no-service   the node does not offer the service asked
//   unreadable   an answer came but is not one this request expects
//   unknown-lun  the node does not know the LUN asked
//   rejected     the node refused the query (a result code other than 0)
//   no-wwn       the node knows the LUN but reports no WWN for it
//   not-sent     the layer refused the request (stopping, bad address)
//   no-layer     no communication layer is installed
//   layer-thread the call was made on a layer thread, where it must not wait
// The transport causes come from the layer, which tells a request's resume
// how the request ended (platform/comm/call_end.h), or from a probe
// (Diagnose) when the layer found the node unreachable before sending
// anything.
//
// Threads: Diagnose blocks (at most its time-out plus a margin) and so
// refuses to run on a layer thread. The rest are pure.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>

#include "platform/comm/call_end.h"
#include "platform/comm/communication_layer_api.h"
#include "platform/status/status.h"
#include "proto/bkcore.pb.h"

namespace bk {

enum class FailureCause {
  kRefused,
  kUnreachable,
  kSilent,
  kTls,
  kNoService,
  kUnreadable,
  kUnknownLun,
  kRejected,
  kNoWwn,
  kNotSent,
  kNoLayer,
  kLayerThread,
  kOther,
};

// How long a blocking call waits for a completion beyond the request's own
// time-out: the layer completes every accepted request by then (its deadline
// plus the time for a busy completion thread to pick the event up), so a
// wait that runs out means the completion is lost, not late.
constexpr int kCompletionMarginMs = 2000;
// The deadline (UTC, for tavo::future::get_until) of a wait for a request
// with `timeoutMs`: now + timeoutMs + kCompletionMarginMs.
boost::posix_time::ptime CompletionDeadline(int timeoutMs);

// The Status of a failed call: `detail` is gRPC's own words for a transport
// cause, the LUN for unknown-lun and no-wwn, the result code for rejected,
// what is missing for unreadable.
Status CallFailure(FailureCause cause, const std::string& detail);
// The cause a Status of CallFailure names (kOther for any other Status), and
// its detail (the whole message for any other Status).
FailureCause CauseOf(const Status& status);
std::string CauseDetail(const Status& status);

// The Status of a request that ended without a reply, from the layer's
// account of its end.
Status TransportCause(const CallEnd& end);

// The cause of a failed request to `address`, from a probe sent now (an
// identify request to the node agent, `timeoutMs` at most).
Status Diagnose(CommunicationLayerAPI* layer, const std::string& address, int timeoutMs);

// Why the GenericReply `generic` to a LUN WWN query for `lun` gave no WWN:
// the LUN unknown to the node, the query rejected, no answer in the reply, or
// a known LUN without a WWN.
Status LunReplyFailure(const GenericReply& generic, const std::string& lun);
// The same for the serialized reply `payload`, which may also be unreadable.
Status LunAnswerFailure(const std::string& payload, const std::string& lun);

// The one line naming the cause, e.g. "node 127.0.0.5 refused the connection
// on port 47700 (no node agent listening there)".
std::string Describe(const Status& failure, const std::string& address, int port, int timeoutMs);

// Stable short name of a cause for JSON output ("refused", "silent", ...).
const char* CauseName(FailureCause cause);
const char* CauseName(const Status& status);

}  // namespace bk
