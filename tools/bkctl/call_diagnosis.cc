/*
 * Records how each request ended, maps a gRPC status and its detail text to a FailureCause, and
 * writes the operator's one-line message. Diagnose reads the recorder first. When nothing was
 * recorded for the address, it sends an identify probe through the layer, waits on a promise that
 * ProbeResume fulfils, and reads the recorder again. ClassifyTransport decides by status code
 * first and then by substrings of the detail. Describe and TlsProblem turn a cause into words, and
 * CauseName gives its short JSON name.
 */
#include "tools/bkctl/call_diagnosis.h"

#include <grpcpp/support/status_code_enum.h>

#include <future>

#include "dispatch/node_membership.h"
#include "node/lun_wwn_service.h"
#include "proto/bkcore.pb.h"

namespace bk {
namespace cli {
namespace {

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Delivers a probe's completion; the recorder has seen its end by then.
class ProbeResume : public HandlerResume {
 public:
  explicit ProbeResume(std::promise<void> done) : done_(std::move(done)) {}
  // The payload and status are ignored: Diagnose takes the outcome from the recorder, not from
  // here. set_value is called once, the only time the layer runs this resume.
  void operator()(std::string, ResumeStatus) override { done_.set_value(); }

 private:
  std::promise<void> done_;
};

}  // namespace

std::function<void(const GrpcCallEnd&)> CallRecorder::Observer() {
  // The lambda captures this, so the recorder must outlive every call the layer makes to the
  // observer.
  return [this](const GrpcCallEnd& end) {
    std::lock_guard<std::mutex> lock(mu_);
    // Each end overwrites the previous one for the same address, so only the latest request per
    // address is kept.
    last_[end.address] = end;
  };
}

std::optional<GrpcCallEnd> CallRecorder::Last(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_.find(address);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

Failure ClassifyTransport(const GrpcCallEnd& end) {
  Failure f;
  f.detail = end.detail;
  const std::string& d = end.detail;
  // Status codes are tested before the detail text, so a deadline counts as silent even if the
  // text mentions a refused connection.
  if (end.code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    f.cause = FailureCause::kSilent;
  } else if (end.code == grpc::StatusCode::UNIMPLEMENTED) {
    f.cause = FailureCause::kNoService;
  } else if (Has(d, "Connection refused")) {
    f.cause = FailureCause::kRefused;
  } else if (Has(d, "No route to host") || Has(d, "Network is unreachable") ||
             Has(d, "Host is unreachable")) {
    f.cause = FailureCause::kUnreachable;
  } else if (Has(d, "andshake") || Has(d, "SSL") ||
             (Has(d, "failed to connect") && (Has(d, "Socket closed") || Has(d, "reset")))) {
    // A TLS agent closes the connection of a clear-text client, or of one
    // whose certificate it refuses, before HTTP/2 is up: gRPC reports that
    // connection as failed with the socket closed.
    f.cause = FailureCause::kTls;
  } else {
    f.cause = FailureCause::kOther;
  }
  return f;
}

Failure Diagnose(GrpcLayer* layer, CallRecorder* recorder, const std::string& address,
                 int timeoutMs) {
  std::optional<GrpcCallEnd> end = recorder->Last(address);
  // Nothing was recorded for the address, because the request never left. An identify probe asks
  // gRPC itself for the cause.
  if (!end) {
    BasicCommand probe;
    probe.set_commandcode(kNodeAgentIdentify);
    std::promise<void> promise;
    std::future<void> done = promise.get_future();
    // When SendRequest returns false, no probe is in flight and nothing is waited on. end stays
    // empty, and the "no request could be sent" result follows.
    if (layer->SendRequest(Connection(address), kNodeAgentService, probe.SerializeAsString(),
                           new ProbeResume(std::move(promise)), 0, timeoutMs)) {
      // Waits with no limit of its own, until the layer runs the ProbeResume.
      done.wait();
      end = recorder->Last(address);
    }
  }
  if (!end) return Failure{FailureCause::kOther, "no request could be sent"};
  // Any nonzero code is a transport failure. Code 0 means the probe got through.
  if (end->code != 0) return ClassifyTransport(*end);
  // The probe found the node answering after all: it was only unreachable
  // for a moment (a restart), which the caller still reports as a failure.
  return Failure{FailureCause::kOther, "the node answers again; try once more"};
}

namespace {

// Which side of a failed handshake refused what, as far as the TLS library's
// words in gRPC's detail tell.
std::string TlsProblem(const std::string& d, const std::string& node, const std::string& address) {
  // The first match wins: a failed verification is checked before a name mismatch, and both before
  // a generic alert.
  if (Has(d, "certificate verify failed") || Has(d, "CERTIFICATE_VERIFY_FAILED")) {
    return node + " presented a certificate not signed by this cluster's CA (or one that is " +
           "expired or not yet valid)";
  }
  if (Has(d, "Peer name") || Has(d, "not in peer certificate")) {
    return node + " presented a certificate that does not name " + address;
  }
  if (Has(d, "alert") || Has(d, "ALERT")) {
    return node + " refused this machine's certificate (" + d + ")";
  }
  return node + " refused the TLS handshake (certificates, or TLS on one side only)";
}

}  // namespace

// kOther and any cause without a case of its own fall through to the generic "failed:" line with
// gRPC's detail.
std::string Describe(const Failure& f, const std::string& address, int port, int timeoutMs) {
  const std::string node = "node " + address;
  switch (f.cause) {
    case FailureCause::kRefused:
      return node + " refused the connection on port " + std::to_string(port) +
             " (no node agent listening there)";
    case FailureCause::kUnreachable:
      return node + " is unreachable (" + f.detail + ")";
    case FailureCause::kSilent:
      return node + " did not answer within " + std::to_string(timeoutMs) +
             " ms (host down or unreachable, or the agent is not answering)";
    case FailureCause::kTls:
      return TlsProblem(f.detail, node, address);
    case FailureCause::kNoService:
      return node + " does not offer the service asked (" + f.detail + ")";
    case FailureCause::kUnreadable:
      return "the answer of " + node + " is unreadable (" + f.detail + ")";
    case FailureCause::kOther:
      break;
  }
  return node + " failed: " + f.detail;
}

std::string LunAnswerProblem(const std::string& payload, const std::string& node,
                             const std::string& lun) {
  BasicCommand reply;
  // A payload that does not parse, or that carries no GenericReply, is reported as unreadable
  // before any result code is read.
  if (!reply.ParseFromString(payload) || !reply.HasExtension(GenericReply::cmd)) {
    return "the answer of node " + node + " is unreadable (not a reply to a LUN WWN query)";
  }
  const GenericReply& generic = reply.GetExtension(GenericReply::cmd);
  // A reply with no result code counts as 0, which is success. It then goes on to the check for a
  // LUN WWN answer.
  const int32_t result = generic.resultcode_size() > 0 ? generic.resultcode(0) : 0;
  if (result == LunWwnService::kResultUnknownLun)
    return "LUN " + lun + " is unknown to node " + node;
  if (result != 0) {
    return "node " + node + " rejected the query (result code " + std::to_string(result) + ")";
  }
  if (!generic.HasExtension(GetLunWwnReply::reply)) {
    return "the answer of node " + node + " is unreadable (no LUN WWN answer in the reply)";
  }
  // Reached only when the reply succeeded and carries a LUN WWN answer, yet the caller found no
  // WWN in it.
  return "node " + node + " knows LUN " + lun + " but reports no WWN for it";
}

const char* CauseName(FailureCause cause) {
  switch (cause) {
    case FailureCause::kRefused:
      return "refused";
    case FailureCause::kUnreachable:
      return "unreachable";
    case FailureCause::kSilent:
      return "silent";
    case FailureCause::kTls:
      return "tls";
    case FailureCause::kNoService:
      return "no-service";
    case FailureCause::kUnreadable:
      return "unreadable";
    case FailureCause::kOther:
      break;
  }
  // kOther, and any value outside the named cases, gives "other".
  return "other";
}

}  // namespace cli
}  // namespace bk
