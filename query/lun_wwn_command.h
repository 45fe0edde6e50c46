// MakeLunWwnCommand: builds the request that asks a node's "BackupNodeManager"
// service for the world-wide names of one LUN, ready for
// GenerateLUN::sendCommand.
//
// The request is a BasicCommand with commandCode kLunWwnCommandCode (301) and
// the GetLunWwnRequest extension naming the LUN, either by SCSI address
// "host:channel:target:lun" (e.g. "2:0:0:1") or by device name ("sdb" or
// "/dev/sdb"). The node answers with a GenericReply (resultCode 0) carrying a
// GetLunWwnReply; an unknown LUN gets an empty WWN list (and resultCode 3). The text is matched
// against the node's known LUNs only, never used as a path.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "proto/bkcore.pb.h"

namespace bk {

// BasicCommand.commandCode of the LUN WWN query.
constexpr int32_t kLunWwnCommandCode = 301;

BasicCommand MakeLunWwnCommand(const std::string& lun);

}  // namespace bk
