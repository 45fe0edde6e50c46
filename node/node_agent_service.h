// NodeAgentService: the "NodeAgent" service every node agent hosts.
//
// Command codes (BasicCommand.commandCode):
//   1 ping      GenericReply with resultCode 0 when upsessionid(0) is this
//               agent's session, 2 (FailureDueToSessionMismatch) otherwise
//               (also when the command carries no session).
//   2 identify  GenericReply with resultCode 0 and the NodeIdentity extension:
//               the node's IP, its current session, register name and
//               management IP. No session is needed to ask.
//   other       GenericReply with resultCode 1 (unknown command).
//
// Identify is how a client learns the members of a cluster and their
// sessions: whoever keeps the node set (the dispatcher demo and its tests; a
// real deployment's membership service the same way) asks each known node
// address for its identity and builds its ClusterNodeID from the answer. A
// node that restarts answers with a new session, which is how a restart is
// noticed. The session travels in clear inside the reply, so deployments
// that do not trust their network run the agents with mutual TLS.
//
// Immutable after construction; Handle may run on any thread at once.
#pragma once

#include <cstdint>

#include "node/node_service.h"
#include "proto/bkcore.pb.h"
#include "proto/node_protocol.h"

namespace bk {

class NodeAgentService : public NodeService {
 public:
  // The codes of the protocol (proto/node_protocol.h), by their old names.
  static constexpr int32_t kPing = kNodeAgentPing;
  static constexpr int32_t kIdentify = kNodeAgentIdentify;
  static constexpr int32_t kResultOk = bk::kResultOk;
  static constexpr int32_t kResultUnknownCommand = bk::kResultUnknownCommand;
  static constexpr int32_t kResultSessionMismatch = bk::kResultSessionMismatch;

  explicit NodeAgentService(NodeIdentity identity) : identity_(std::move(identity)) {}

  void Handle(const BasicCommand& request, BasicCommand* reply) override;

 private:
  const NodeIdentity identity_;
};

}  // namespace bk
