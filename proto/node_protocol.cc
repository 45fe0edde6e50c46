/*
 * Builds the three request commands of the node agent protocol, each a fresh BasicCommand with its
 * command code and, for ping and LUN queries, its one argument.
 */
#include "proto/node_protocol.h"

namespace bk {

BasicCommand MakePingCommand(const std::string& session) {
  BasicCommand command;
  command.set_commandcode(kNodeAgentPing);
  command.add_upsessionid(session);
  return command;
}

BasicCommand MakeIdentifyCommand() {
  BasicCommand command;
  command.set_commandcode(kNodeAgentIdentify);
  return command;
}

BasicCommand MakeLunWwnCommand(const std::string& lun) {
  BasicCommand command;
  command.set_commandcode(kLunWwnCommandCode);
  command.MutableExtension(GetLunWwnRequest::request)->set_lun(lun);
  return command;
}

}  // namespace bk
