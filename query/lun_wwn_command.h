// MakeLunWwnCommand: builds the request that asks a node's "BackupNodeManager"
// service for the world-wide names of one LUN, ready for
// GenerateLUN::sendCommand. Declared with the rest of the node agent's
// protocol (proto/node_protocol.h).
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

#include "proto/node_protocol.h"
