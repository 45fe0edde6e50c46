// IdentifyNode: asks one node's agent who it is (the "NodeAgent" identify of
// proto/node_protocol.h) and waits for the answer.
//
// The answer is the node's NodeIdentity: its IP, current session, register
// name and management IP. The session is a secret of the node: callers show
// it only masked. A failure is a Status of bk::CallFailure
// (query/call_diagnosis.h): the transport's cause as the layer told it
// (refused, unreachable, silent, tls, no-service), the cause a probe finds
// when the layer reports the node unreachable before anything is sent,
// not-sent when the layer refuses the request, unreadable when the answer
// carries no identity, layer-thread when called on a layer thread.
//
// Threads: blocks the calling thread for at most `timeoutMs` plus
// kCompletionMarginMs (twice when a probe follows); not on a layer thread.
#pragma once

#include <string>

#include "platform/comm/communication_layer_api.h"
#include "platform/status/status.h"
#include "proto/bkcore.pb.h"

namespace bk {

StatusOr<NodeIdentity> IdentifyNode(CommunicationLayerAPI* layer, const std::string& address,
                                    int timeoutMs);

}  // namespace bk
