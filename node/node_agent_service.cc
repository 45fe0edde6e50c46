#include "node/node_agent_service.h"

#include <openssl/crypto.h>

namespace bk {
namespace {

// Compares a presented session with the node's own in time that does not
// depend on where they differ (only on the presented length), so a caller
// cannot guess the session byte by byte from answer times.
bool SameSession(const std::string& presented, const std::string& own) {
  return presented.size() == own.size() &&
         CRYPTO_memcmp(presented.data(), own.data(), own.size()) == 0;
}

}  // namespace

void NodeAgentService::Handle(const BasicCommand& request, BasicCommand* reply) {
  GenericReply* generic = reply->MutableExtension(GenericReply::cmd);
  if (request.has_requestnumber()) reply->set_requestnumber(request.requestnumber());
  reply->set_commandcode(request.commandcode());
  switch (request.commandcode()) {
    case kPing: {
      bool match = request.upsessionid_size() > 0 &&
                   SameSession(request.upsessionid(0), identity_.upsessionid());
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
