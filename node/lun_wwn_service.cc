// Placeholder until the LUN WWN service lands: answers every query with an
// empty WWN list.
#include "node/node_service.h"

namespace bk {
namespace {
class EmptyLunService : public NodeService {
 public:
  void Handle(const BasicCommand&, BasicCommand* reply) override {
    GenericReply* generic = reply->MutableExtension(GenericReply::cmd);
    generic->add_resultcode(0);
    generic->MutableExtension(GetLunWwnReply::reply);
  }
};
}  // namespace
std::unique_ptr<NodeService> MakeLunWwnService(const std::string&) {
  return std::make_unique<EmptyLunService>();
}
}  // namespace bk
