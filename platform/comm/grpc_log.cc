#include "platform/comm/grpc_log.h"

#include <grpc/support/log.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "platform/comm/comm_metrics.h"
#include "platform/metrics/metrics.h"

namespace bk {
namespace {

const std::string kModule = "grpc";
std::atomic<bool> g_countServerRefusals{false};

int LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return 1;
    case GPR_LOG_SEVERITY_INFO:
      return 2;
    default:
      return 4;
  }
}

void Forward(gpr_log_func_args* args) {
  const char* message = args->message ? args->message : "";
  const int level = LevelOf(args->severity);
  if (std::strstr(message, "andshake fail")) {
    // One error record per failed handshake (the debug records repeat it).
    // A server learns of a refused handshake from nothing but this record;
    // a client counts its own from the ends of its requests (GrpcLayer).
    if (args->severity == GPR_LOG_SEVERITY_ERROR &&
        g_countServerRefusals.load(std::memory_order_acquire)) {
      metrics::Count(CommMetrics(), &CommSeries::tlsHandshakesRefused);
    }
    BK_LOG(level, kModule, 0) << "TLS handshake refused: " << message;
  } else {
    BK_LOG(level, kModule, 0) << message << " (" << (args->file ? args->file : "?") << ":"
                              << args->line << ")";
  }
}

}  // namespace

namespace {
std::atomic<bool> g_routingAllowed{true};
}  // namespace

void SetGrpcLogRoutingAllowed(bool allowed) {
  g_routingAllowed.store(allowed, std::memory_order_release);
}

bool GrpcLogRoutingAllowed() { return g_routingAllowed.load(std::memory_order_acquire); }

void CountServerHandshakeRefusals() {
  g_countServerRefusals.store(true, std::memory_order_release);
}

void RouteGrpcLogsIfAllowed() {
  if (GrpcLogRoutingAllowed()) RouteGrpcLogs();
}

void RouteGrpcLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(Forward); });
}

}  // namespace bk
