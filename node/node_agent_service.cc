#include "node/node_agent_service.h"

namespace bk {

void NodeAgentService::Handle(const BasicCommand& request, BasicCommand* reply) {
  GenericReply* generic = reply->MutableExtension(GenericReply::cmd);
  if (request.has_requestnumber()) reply->set_requestnumber(request.requestnumber());
  reply->set_commandcode(request.commandcode());
  switch (request.commandcode()) {
    case kPing: {
      bool match =
          request.upsessionid_size() > 0 && request.upsessionid(0) == identity_.upsessionid();
      generic->add_resultcode(match ? kResultOk : kResultSessionMismatch);
      break;
    }
    case kIdentify:
      generic->add_resultcode(kResultOk);
      *generic->MutableExtension(NodeIdentity::identity) = identity_;
      break;
    default:
      generic->add_resultcode(kResultUnknownCommand);
      break;
  }
}

}  // namespace bk
