/*
 * Builds the LUN WWN request: the command code plus a GetLunWwnRequest extension naming the LUN.
 */
#include "query/lun_wwn_command.h"

namespace bk {

BasicCommand MakeLunWwnCommand(const std::string& lun) {
  BasicCommand command;
  command.set_commandcode(kLunWwnCommandCode);
  command.MutableExtension(GetLunWwnRequest::request)->set_lun(lun);
  return command;
}

}  // namespace bk
