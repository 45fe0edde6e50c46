/*
 * Answers LUN WWN queries: Handle checks the BasicCommand and finds the LUN in a fixed table or a
 * fresh disk scan. It then fills the GenericReply with a result code and the LUN's WWNs.
 * MakeLunWwnService chooses the source: an empty table path means a disk scan for each request,
 * and any other path loads that table once.
 */
#include "node/lun_wwn_service.h"

#include <utility>

#include "node/wwn_table.h"
#include "query/lun_wwn_command.h"
#include "support/log.h"

namespace bk {
namespace {

// The WWNs of `lun` in `known`; a "/dev/" prefix names the same device.
const std::vector<std::string>* Find(const LunWwnMap& known, const std::string& lun) {
  auto it = known.find(lun);
  // This runs only after an exact miss, so a query for "/dev/sdb" falls back to the key "sdb". A
  // key stored with the prefix still matches as it is.
  if (it == known.end() && lun.compare(0, 5, "/dev/") == 0) it = known.find(lun.substr(5));
  return it == known.end() ? nullptr : &it->second;
}

}  // namespace

LunWwnService::LunWwnService(LunWwnMap table) : table_(std::move(table)) {}

LunWwnService::LunWwnService(DiskWwnScanner scanner) : scanner_(std::move(scanner)) {}

void LunWwnService::Handle(const BasicCommand& request, BasicCommand* reply) {
  GenericReply* generic = reply->MutableExtension(GenericReply::cmd);
  const bool wellFormed = request.commandcode() == kLunWwnCommandCode &&
                          request.HasExtension(GetLunWwnRequest::request) &&
                          !request.GetExtension(GetLunWwnRequest::request).lun().empty();
  if (!wellFormed) {
    BK_LOG(3, "LunWwnService", 0) << "malformed LUN WWN request, commandCode "
                                  << request.commandcode();
    generic->add_resultcode(kResultBadRequest);
    return;
  }
  const std::string& lun = request.GetExtension(GetLunWwnRequest::request).lun();
  const std::vector<std::string>* wwns = nullptr;
  // `scanned` lives until Handle returns, so the pointer Find gives into it stays valid while the
  // WWNs are copied below.
  LunWwnMap scanned;
  // The constructors set exactly one of table_ and scanner_.
  if (table_) {
    wwns = Find(*table_, lun);
  } else {
    scanned = scanner_->Scan();
    wwns = Find(scanned, lun);
  }
  generic->add_resultcode(wwns != nullptr ? 0 : kResultUnknownLun);
  // The reply extension is made even for an unknown LUN, so that case carries an empty
  // GetLunWwnReply. A malformed request returned above carries none.
  GetLunWwnReply* answer = generic->MutableExtension(GetLunWwnReply::reply);
  if (wwns != nullptr) {
    for (const std::string& wwn : *wwns) answer->add_wwn(wwn);
  }
  BK_LOG(1, "LunWwnService", 0) << "LUN WWN query answered with " << answer->wwn_size()
                                << " WWN(s)";
}

std::unique_ptr<NodeService> MakeLunWwnService(const std::string& wwnTableFile) {
  if (wwnTableFile.empty()) return std::make_unique<LunWwnService>(DiskWwnScanner());
  return std::make_unique<LunWwnService>(WwnTable::Load(wwnTableFile));
}

}  // namespace bk
