// Cluster node records: ClusterNodeID (a node's identity), SortByIP (the one
// ordering of every container of them, by nodeIP alone), NodesList (a node
// set) and NodeCmdStatus (the per-node state of the last command sent).
//
// Plain value types without locks; the dispatcher guards its own map of them.
// Printing a ClusterNodeID never shows the clear session identifier.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

struct ClusterNodeID {
  std::string nodeIP;
  std::string upSessionID;
  std::string extraText1;
  std::string managementIP;
  std::string extraText2;
  std::string extraText3;
  std::string extraText4;
  std::string extraText5;
  int64_t extraValue1 = 4;
  std::string extraText6;
  int64_t extraValue2 = 0;
  std::string extraText7;
  int64_t extraValue3 = 0;
  std::string registerName;
  int64_t extraValue4 = 0;

  ClusterNodeID() = default;
  ClusterNodeID(const ClusterNodeID&) = default;
  ClusterNodeID& operator=(const ClusterNodeID&) = default;
};

// True when a.nodeIP sorts below b.nodeIP (plain string order).
struct SortByIP {
  bool operator()(const ClusterNodeID& a, const ClusterNodeID& b) const {
    return a.nodeIP < b.nodeIP;
  }
};

typedef std::set<ClusterNodeID, SortByIP> NodesList;

struct NodeCmdStatus {
  enum CmdStatus : int32_t {
    CMD_NOT_SENT = 0,
    CMD_WAITING_FOR_RESPONSE = 1,
    CMD_RECIEVED_RESPONSE = 2,
    CMD_SEND_FAILED = 3,
    CMD_RESPOND_TIMEOUT = 4,
    CMD_RESPOND_MISMATCH = 5,
    CMD_MAX = 6,
  };
  enum NodeStatus : int32_t {
    NODE_REGULAR = 0,
    NODE_REMOVED = 1,
    NODE_CHANGED_UPSESSION_ID = 2,
    NODE_MAX = 3,
  };

  CmdStatus cmdStatus = CMD_NOT_SENT;
  NodeStatus nodeStatus = NODE_REGULAR;
  std::string latestUpSessionID;
  // The dispatcher's number of the latest send attempt to this entry (0: none
  // since the entry was created). Only the completion of that request may
  // change the entry; an older one is late and changes nothing. Kept on this
  // side, never sent to the node.
  uint64_t requestGeneration = 0;
};

typedef std::map<ClusterNodeID, NodeCmdStatus, SortByIP> NodeMap;

// The enumerator's name, or "unknown" for any other value.
const char* CmdStatusText(int32_t cmdStatus);
const char* NodeStatusText(int32_t nodeStatus);

// "registerName:<name>,nodeIP = <ip>, upSessionID = <masked session>"
std::ostream& operator<<(std::ostream& os, const ClusterNodeID& node);
