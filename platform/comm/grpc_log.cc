#include "platform/comm/grpc_log.h"

#include <grpc/support/log.h>

#include <cstring>
#include <mutex>
#include <string>

#include "support/log.h"

namespace bk {
namespace {

const std::string kModule = "grpc";

void Forward(gpr_log_func_args* args) {
  const char* message = args->message ? args->message : "";
  const int level = args->severity == GPR_LOG_SEVERITY_ERROR ? 4 : 2;
  if (std::strstr(message, "andshake fail")) {
    BK_LOG(level, kModule, 0) << "TLS handshake refused: " << message;
  } else {
    BK_LOG(level, kModule, 0) << message << " (" << (args->file ? args->file : "?") << ":"
                              << args->line << ")";
  }
}

}  // namespace

void RouteGrpcLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(Forward); });
}

}  // namespace bk
