// NodeRecord: what a node agent keeps in etcd about itself, under
// "/bkcore/<cluster>/nodes/<nodeIP>", as JSON
//   {"nodeIP":..,"managementIP":..,"registerName":..,"port":N,"session":..}
// The session is the node's secret of the moment: it travels to etcd and back
// but is never printed in clear (GetSafeOutputString).
// Plain values and functions, any thread.
#pragma once

#include <string>

#include "dispatch/cluster_node_id.h"
#include "platform/status/status.h"

namespace bk {

struct NodeRecord {
  std::string nodeIP;
  std::string managementIP;
  std::string registerName;
  int port = 0;
  std::string session;
};

// The cluster of an agent or follower that names none.
constexpr char kDefaultClusterName[] = "bkcore";

// True for 1..64 characters out of letters, digits, '_', '-' and '.'.
bool IsValidClusterName(const std::string& cluster);
// The same as a status: kInvalidArgument "'<name>' is not a cluster name
// (...)" when IsValidClusterName refuses it.
Status CheckClusterName(const std::string& cluster);
// "/bkcore/<cluster>/nodes/" and the key of one node under it.
std::string NodesPrefix(const std::string& cluster);
std::string NodeKey(const std::string& cluster, const std::string& nodeIP);

std::string EncodeNodeRecord(const NodeRecord& record);
// kCorruption with a reason (never the value's text) for a value that is not
// such a JSON object, lacks a field, or carries an address that is not an IP.
Status DecodeNodeRecord(const std::string& json, NodeRecord* record);

// nodeIP, upSessionID, registerName and managementIP of the record.
ClusterNodeID ToClusterNodeID(const NodeRecord& record);

}  // namespace bk
