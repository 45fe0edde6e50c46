#include "query/call_diagnosis.h"

#include <grpcpp/support/status_code_enum.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>

#include "dispatch/node_membership.h"
#include "platform/comm/layer_thread.h"
#include "platform/comm/transport_failure.h"
#include "query/promise.h"
#include "support/log.h"

namespace bk {
namespace {

// A unknown LUN's result code in the node's answer (the node service's
// kResultUnknownLun).
constexpr int32_t kResultUnknownLun = 3;

// How a probe ended: gRPC's view when the layer gives one.
struct ProbeEnd {
  bool answered = false;
  std::optional<GrpcCallEnd> end;
};

// Delivers a probe's end to the waiting Diagnose, if it still waits.
class ProbeResume : public HandlerResume {
 public:
  explicit ProbeResume(boost::shared_ptr<tavo::promise<ProbeEnd>> done) : done_(std::move(done)) {}
  void operator()(std::string, ResumeStatus status) override {
    ProbeEnd result;
    result.answered = status == RESUME_OK;
    if (const GrpcCallEnd* end = GrpcLayer::RunningCallEnd()) result.end = *end;
    done_->set_value(result);
  }

 private:
  boost::shared_ptr<tavo::promise<ProbeEnd>> done_;
};

}  // namespace

boost::posix_time::ptime CompletionDeadline(int timeoutMs) {
  return boost::posix_time::microsec_clock::universal_time() +
         boost::posix_time::milliseconds(static_cast<int64_t>(timeoutMs) + kCompletionMarginMs);
}

std::function<void(const GrpcCallEnd&)> CallRecorder::Observer() {
  return [this](const GrpcCallEnd& end) {
    std::lock_guard<std::mutex> lock(mu_);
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
  // In the order of TransportFailure's values.
  static constexpr FailureCause kCauseOf[] = {FailureCause::kRefused,   FailureCause::kUnreachable,
                                              FailureCause::kSilent,    FailureCause::kTls,
                                              FailureCause::kNoService, FailureCause::kOther};
  Failure f;
  f.detail = end.detail;
  f.cause = kCauseOf[static_cast<int>(ClassifyTransportFailure(end.code, end.detail))];
  return f;
}

Failure Diagnose(CommunicationLayerAPI* layer, CallRecorder* recorder, const std::string& address,
                 int timeoutMs) {
  std::optional<GrpcCallEnd> end;
  if (recorder) end = recorder->Last(address);
  if (!end) {
    if (OnLayerThread()) {
      BK_LOG(4, "CallDiagnosis", 0)
          << "probe of " << address << " asked on a communication layer thread; not sent";
      return Failure{FailureCause::kLayerThread, "a probe would wait on a layer thread"};
    }
    BasicCommand probe;
    probe.set_commandcode(kNodeAgentIdentify);
    auto done = boost::make_shared<tavo::promise<ProbeEnd>>();
    tavo::future<ProbeEnd> future = done->get_future();
    if (layer &&
        layer->SendRequest(Connection(address), kNodeAgentService, probe.SerializeAsString(),
                           new ProbeResume(done), 0, timeoutMs)) {
      ProbeEnd result;
      if (!future.get_until(CompletionDeadline(timeoutMs), &result)) {
        return Failure{FailureCause::kSilent, "no completion within the time-out"};
      }
      if (result.end) {
        end = result.end;
      } else if (!result.answered) {
        // A layer that tells no transport detail: all it says is time-out.
        return Failure{FailureCause::kSilent, "no answer within the time-out"};
      }
      if (!end) end = GrpcCallEnd{address, kNodeAgentService, 0, "", ""};
    }
  }
  if (!end) return Failure{FailureCause::kOther, "no request could be sent"};
  if (end->code != 0) return ClassifyTransport(*end);
  // The probe found the node answering after all: it was only unreachable
  // for a moment (a restart), which the caller still reports as a failure.
  return Failure{FailureCause::kOther, "the node answers again; try once more"};
}

Failure LunReplyFailure(const GenericReply& generic, const std::string& lun) {
  const int32_t result = generic.resultcode_size() > 0 ? generic.resultcode(0) : 0;
  if (result == kResultUnknownLun) return Failure{FailureCause::kUnknownLun, lun};
  if (result != 0) return Failure{FailureCause::kRejected, std::to_string(result)};
  if (!generic.HasExtension(GetLunWwnReply::reply)) {
    return Failure{FailureCause::kUnreadable, "no LUN WWN answer in the reply"};
  }
  return Failure{FailureCause::kNoWwn, lun};
}

Failure LunAnswerFailure(const std::string& payload, const std::string& lun) {
  BasicCommand reply;
  if (!reply.ParseFromString(payload) || !reply.HasExtension(GenericReply::cmd)) {
    return Failure{FailureCause::kUnreadable, "not a reply to a LUN WWN query"};
  }
  return LunReplyFailure(reply.GetExtension(GenericReply::cmd), lun);
}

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
      return DescribeTlsFailure(f.detail, node, address);
    case FailureCause::kNoService:
      return node + " does not offer the service asked (" + f.detail + ")";
    case FailureCause::kUnreadable:
      return "the answer of " + node + " is unreadable (" + f.detail + ")";
    case FailureCause::kUnknownLun:
      return "LUN " + f.detail + " is unknown to " + node;
    case FailureCause::kRejected:
      return node + " rejected the query (result code " + f.detail + ")";
    case FailureCause::kNoWwn:
      return node + " knows LUN " + f.detail + " but reports no WWN for it";
    case FailureCause::kNotSent:
      return "the request to " + node + " was not sent (" + f.detail + ")";
    case FailureCause::kNoLayer:
      return "no communication layer is installed";
    case FailureCause::kLayerThread:
      return "the request to " + node +
             " was not sent: a blocking call made on a communication layer thread";
    case FailureCause::kOther:
      break;
  }
  return node + " failed: " + f.detail;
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
    case FailureCause::kUnknownLun:
      return "unknown-lun";
    case FailureCause::kRejected:
      return "rejected";
    case FailureCause::kNoWwn:
      return "no-wwn";
    case FailureCause::kNotSent:
      return "not-sent";
    case FailureCause::kNoLayer:
      return "no-layer";
    case FailureCause::kLayerThread:
      return "layer-thread";
    case FailureCause::kOther:
      break;
  }
  return "other";
}

}  // namespace bk
