// Why a request to a node failed, in one line an operator can act on.
//
// CallRecorder is handed to the gRPC layer (GrpcLayerOptions::onCallEnd) and
// keeps how the last request to each address ended. When a command's result
// is missing, Diagnose names the cause:
//   refused      the node refused the connection (nothing listens there)
//   unreachable  no route to the host
//   silent       no answer until the time-out (host down, cable pulled,
//                firewall dropping, or an agent that does not answer)
//   tls          the TLS handshake failed (certificate refused either way,
//                or one side speaks TLS and the other not)
//   no-service   the node does not offer the service asked
//   unreadable   an answer came but is not one this request expects
// A request that never left (the layer found the node unreachable before
// sending) is retried once as a probe, so its cause too comes from gRPC itself.
//
// Threads: the recorder is written on the layer's completion threads and read
// on the caller's; it locks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/comm/grpc_layer.h"

namespace bk {
namespace cli {

enum class FailureCause { kRefused, kUnreachable, kSilent, kTls, kNoService, kUnreadable, kOther };

struct Failure {
  FailureCause cause = FailureCause::kOther;
  std::string detail;  // gRPC's own words, for the log and the JSON output
};

class CallRecorder {
 public:
  // For GrpcLayerOptions::onCallEnd.
  std::function<void(const GrpcCallEnd&)> Observer();
  // How the last request to `address` ended, if one did.
  std::optional<GrpcCallEnd> Last(const std::string& address) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, GrpcCallEnd> last_;
};

// The cause of a request that ended without a reply (code != 0).
Failure ClassifyTransport(const GrpcCallEnd& end);

// The cause of a failed request to `address`: from its recorded end, or from
// a probe sent now (an identify request, `timeoutMs` at most) when none was
// recorded.
Failure Diagnose(GrpcLayer* layer, CallRecorder* recorder, const std::string& address,
                 int timeoutMs);

// The one line naming the cause, without the "bkctl: " prefix, e.g.
// "node 127.0.0.5 refused the connection on port 47700".
std::string Describe(const Failure& failure, const std::string& address, int port, int timeoutMs);

// Why the reply `payload` of `node` to a LUN WWN query for `lun` gave no WWN:
// unreadable, the LUN unknown to the node, the query rejected, or a known LUN
// without a WWN.
std::string LunAnswerProblem(const std::string& payload, const std::string& node,
                             const std::string& lun);

// Stable short name of a cause for JSON output ("refused", "silent", ...).
const char* CauseName(FailureCause cause);

}  // namespace cli
}  // namespace bk
