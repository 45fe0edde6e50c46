// The node agent's protocol: the services an agent hosts, their command codes
// and result codes, and the requests callers send. The agent (node/) answers
// what is declared here and every caller (the identify round, the LUN query,
// bkctl) builds its requests here, so the two sides cannot drift apart.
//
// A request is a BasicCommand sent to "/bkcore.<service>/Call" of the node's
// agent; the reply is a BasicCommand with a GenericReply whose first result
// code is 0 on success.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "proto/bkcore.pb.h"

namespace bk {

// Hosted by every agent: ping and identify.
inline constexpr char kNodeAgentService[] = "NodeAgent";
// Hosted by agents that answer LUN WWN queries.
inline constexpr char kLunWwnService[] = "BackupNodeManager";

// Command codes (BasicCommand.commandCode).
constexpr int32_t kNodeAgentPing = 1;        // NodeAgent: is upsessionid(0) your session?
constexpr int32_t kNodeAgentIdentify = 2;    // NodeAgent: your NodeIdentity (no session needed)
constexpr int32_t kLunWwnCommandCode = 301;  // BackupNodeManager: the WWNs of one LUN

// Result codes (GenericReply.resultCode(0)).
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultUnknownCommand = 1;   // NodeAgent; BackupNodeManager: a bad request
constexpr int32_t kResultSessionMismatch = 2;  // ping of another session
constexpr int32_t kResultUnknownLun = 3;       // BackupNodeManager: no such LUN

// Ping of the agent whose session is `session`.
BasicCommand MakePingCommand(const std::string& session);
// Identify: the agent answers with its NodeIdentity.
BasicCommand MakeIdentifyCommand();
// The WWNs of `lun`: a SCSI address "host:channel:target:lun" (e.g. "2:0:0:1")
// or a device name ("sdb" or "/dev/sdb"), matched against the node's known
// LUNs only, never used as a path.
BasicCommand MakeLunWwnCommand(const std::string& lun);

}  // namespace bk
