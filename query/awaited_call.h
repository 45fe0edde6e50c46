// AwaitCall: sends one request through a layer and waits for its end, with
// the layer's account of how it ended (platform/comm/call_end.h). For the
// blocking calls of this folder that ask one node one thing.
//
// Ownership: the resume handed to the layer shares the waiting state, so a
// completion that comes after the wait gave up touches nothing freed.
// Threads: blocks the caller for at most `timeoutMs` plus
// kCompletionMarginMs; callers refuse to run on a layer thread first.
#pragma once

#include <string>

#include "platform/comm/call_end.h"
#include "platform/comm/communication_layer_api.h"

namespace bk {

struct AwaitedCall {
  enum Outcome {
    kNotSent,  // the layer refused the request
    kLost,     // no completion within the time-out and its margin
    kEnded,    // `end` (and `payload` when a reply came) tell how
  } outcome = kNotSent;
  CallEnd end;
  std::string payload;
};

AwaitedCall AwaitCall(CommunicationLayerAPI* layer, const Connection& connection,
                      const std::string& service, const std::string& payload, int timeoutMs);

}  // namespace bk
