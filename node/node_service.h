// NodeService: one named service hosted by the node agent.
//
// The agent parses each request into a BasicCommand and hands it to the
// service named by the call; the service fills `reply` (a BasicCommand that
// carries its GenericReply in the GenericReply::cmd extension). A request that
// does not parse reaches no service: the agent answers it with a GenericReply
// whose resultCode is 1. Handle runs on the agent's threads, possibly concurrently.
#pragma once

#include <memory>
#include <string>

#include "proto/bkcore.pb.h"

namespace bk {

class NodeService {
 public:
  virtual ~NodeService() = default;
  virtual void Handle(const BasicCommand& request, BasicCommand* reply) = 0;
};

// The "BackupNodeManager" service answering LUN WWN queries: from the WWN
// table file when `wwnTableFile` is not empty, else from the node's disks
// (node/lun_wwn_service.h). Throws bk::WwnTableError (a std::runtime_error
// naming the file and line) when the table cannot be read or is malformed.
std::unique_ptr<NodeService> MakeLunWwnService(const std::string& wwnTableFile);

}  // namespace bk
