/*
 * Asks a node's agent for its NodeIdentity and maps each way the call can end to either the
 * identity or a CallFailure. The checks run in order: no layer, wrong thread, no connection
 * (passed to Diagnose for a probe), then the outcome of the awaited call, the transport status,
 * and finally the reply's parse and extensions.
 */
#include "query/identify_node.h"

#include "platform/comm/layer_thread.h"
#include "proto/node_protocol.h"
#include "query/awaited_call.h"
#include "query/call_diagnosis.h"

namespace bk {

StatusOr<NodeIdentity> IdentifyNode(CommunicationLayerAPI* layer, const std::string& address,
                                    int timeoutMs) {
  if (layer == nullptr) return CallFailure(FailureCause::kNoLayer, "no layer given");
  // Checked before any connection is looked up, so a layer thread never reaches the blocking wait
  // in AwaitCall.
  if (OnLayerThread()) {
    return CallFailure(FailureCause::kLayerThread, "called on a communication layer thread");
  }
  Connection connection = layer->GetConnection(address);
  if (connection.IsEmpty()) return Diagnose(layer, address, timeoutMs);
  const AwaitedCall call = AwaitCall(layer, connection, kNodeAgentService,
                                     MakeIdentifyCommand().SerializeAsString(), timeoutMs);
  switch (call.outcome) {
    case AwaitedCall::kNotSent:
      return CallFailure(FailureCause::kNotSent, "the layer refused the request");
    case AwaitedCall::kLost:
      return CallFailure(FailureCause::kSilent, "no completion within the time-out");
    case AwaitedCall::kEnded:
      break;
  }
  // A call that ended with a failed transport status returns the layer's own cause, not a generic
  // one.
  if (!call.end.status.ok()) return TransportCause(call.end);
  BasicCommand reply;
  if (!reply.ParseFromString(call.payload) || !reply.HasExtension(GenericReply::cmd) ||
      !reply.GetExtension(GenericReply::cmd).HasExtension(NodeIdentity::identity)) {
    return CallFailure(FailureCause::kUnreadable, "no identity in it");
  }
  return reply.GetExtension(GenericReply::cmd).GetExtension(NodeIdentity::identity);
}

}  // namespace bk
