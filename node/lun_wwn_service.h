// LunWwnService: the "BackupNodeManager" service of the node agent, which
// answers LUN WWN queries (see query/lun_wwn_command.h for the request).
//
// A well-formed request (commandCode 301 with a non-empty GetLunWwnRequest.lun)
// gets a GenericReply with resultCode 0 and a GetLunWwnReply listing the LUN's
// WWNs; a LUN the node does not know gets resultCode kResultUnknownLun and an
// empty GetLunWwnReply (so a query reports it as empty, and a tool can tell
// it from a known LUN without a WWN). Any other request gets resultCode
// kResultBadRequest and no GetLunWwnReply, which a query reports as empty.
//
// The LUN text is only ever compared with the known LUNs: those of a fixed
// table, or those of a disk scan made for each request (so disks added or
// removed later are seen). "/dev/X" names the same LUN as "X".
//
// Handle may run on any number of threads at once; the service is immutable.
#pragma once

#include <cstdint>
#include <optional>

#include "node/disk_wwn_scanner.h"
#include "node/lun_wwn_map.h"
#include "node/node_service.h"
#include "proto/node_protocol.h"

namespace bk {

class LunWwnService : public NodeService {
 public:
  // resultCode of a request that is not a well-formed LUN WWN query.
  static constexpr int32_t kResultBadRequest = bk::kResultUnknownCommand;
  // resultCode of a query for a LUN the node does not know.
  static constexpr int32_t kResultUnknownLun = bk::kResultUnknownLun;

  // Answers from a fixed table.
  explicit LunWwnService(LunWwnMap table);
  // Answers from the disks `scanner` finds at each request.
  explicit LunWwnService(DiskWwnScanner scanner);

  void Handle(const BasicCommand& request, BasicCommand* reply) override;

 private:
  std::optional<LunWwnMap> table_;
  std::optional<DiskWwnScanner> scanner_;
};

}  // namespace bk
