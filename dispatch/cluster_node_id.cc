/*
 * Turns the dispatcher's status codes and node identities into text for logs.
 */
#include "dispatch/cluster_node_id.h"

#include "platform/log/safe_output.h"

// Takes a plain int32_t rather than the enum so that any stored value still yields text: 7, for
// example, falls to default and gives "unknown", while the bound CMD_MAX keeps its own name.
const char* CmdStatusText(int32_t cmdStatus) {
  switch (cmdStatus) {
    case NodeCmdStatus::CMD_NOT_SENT:
      return "CMD_NOT_SENT";
    case NodeCmdStatus::CMD_WAITING_FOR_RESPONSE:
      return "CMD_WAITING_FOR_RESPONSE";
    case NodeCmdStatus::CMD_RECIEVED_RESPONSE:
      return "CMD_RECIEVED_RESPONSE";
    case NodeCmdStatus::CMD_SEND_FAILED:
      return "CMD_SEND_FAILED";
    case NodeCmdStatus::CMD_RESPOND_TIMEOUT:
      return "CMD_RESPOND_TIMEOUT";
    case NodeCmdStatus::CMD_RESPOND_MISMATCH:
      return "CMD_RESPOND_MISMATCH";
    case NodeCmdStatus::CMD_MAX:
      return "CMD_MAX";
    default:
      return "unknown";
  }
}

const char* NodeStatusText(int32_t nodeStatus) {
  switch (nodeStatus) {
    case NodeCmdStatus::NODE_REGULAR:
      return "NODE_REGULAR";
    case NodeCmdStatus::NODE_REMOVED:
      return "NODE_REMOVED";
    case NodeCmdStatus::NODE_CHANGED_UPSESSION_ID:
      return "NODE_CHANGED_UPSESSION_ID";
    case NodeCmdStatus::NODE_MAX:
      return "NODE_MAX";
    default:
      return "unknown";
  }
}

// Only upSessionID is masked, through GetSafeOutputString with '*' and 8; registerName and nodeIP
// print as they stand.
std::ostream& operator<<(std::ostream& os, const ClusterNodeID& node) {
  return os << "registerName:" << node.registerName << ",nodeIP = " << node.nodeIP
            << ", upSessionID = " << GetSafeOutputString(node.upSessionID, '*', 8);
}
