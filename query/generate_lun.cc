#include "query/generate_lun.h"

#include <climits>
#include <memory>
#include <mutex>
#include <new>

#include "dispatch/reply_classification.h"
#include "dispatch/resume_adapters.h"
#include "platform/comm/call_end.h"
#include "platform/comm/communication_layer_api.h"
#include "platform/comm/layer_thread.h"
#include "platform/metrics/metrics.h"
#include "proto/node_protocol.h"
#include "query/lun_query_metrics.h"
#include "support/log.h"

struct GenerateLUN::Outcome {
  std::string lun;  // the LUN asked, set before the request leaves
  std::mutex mu;
  bk::Status failure;  // under mu
  void Record(bk::Status status) {
    std::lock_guard<std::mutex> lock(mu);
    failure = std::move(status);
  }
};

namespace {
using bk::kLunWwnService;

// The completion's own GenerateLUN, kept alive by the resume: a caller that
// gave up waiting may destroy its object while the completion is still due.
struct SharedCompletion {
  std::shared_ptr<GenerateLUN> target;
  void operator()(BasicCommand* reply, ResumeStatus status) { (*target)(reply, status); }
};

// The query's resume: the usual adapter, which parses the reply for the
// completion, and the transport's cause of a request that ended without one.
class LunQueryResume : public bk::CallEndResume {
 public:
  LunQueryResume(std::shared_ptr<GenerateLUN> completion,
                 std::shared_ptr<GenerateLUN::Outcome> outcome)
      : adapter_(new SharedCompletion{std::move(completion)}), outcome_(std::move(outcome)) {}
  void OnCallEnd(const bk::CallEnd& end) override {
    if (!end.status.ok()) outcome_->Record(bk::TransportCause(end));
  }
  void operator()(std::string payload, ResumeStatus status) override {
    adapter_(std::move(payload), status);
  }

 private:
  WrapperResume<BasicCommand, SharedCompletion> adapter_;
  std::shared_ptr<GenerateLUN::Outcome> outcome_;
};
}  // namespace

std::string GenerateLUN::sendCommand(BasicCommand& command, const ClusterNodeID& node,
                                     unsigned int timeout) {
  return sendCommand(command, node, timeout, nullptr);
}

std::string GenerateLUN::sendCommand(BasicCommand& command, const ClusterNodeID& node,
                                     unsigned int timeout, bk::Status* why) {
  BK_LOG(1, "GenerateLUN", 0) << "sendCommand start";
  const bk::LunQuerySeries* metrics = bk::LunQueryMetrics();
  bk::metrics::DurationTimer timer(metrics ? metrics->lunQueryDuration : nullptr);
  const std::string address = node.nodeIP;
  std::string result;
  auto fail = [&](bk::FailureCause cause, const std::string& detail) {
    if (why) *why = bk::CallFailure(cause, detail);
    return std::string();
  };

  if (bk::OnLayerThread()) {
    BK_LOG(4, "GenerateLUN", 0)
        << "sendCommand called on a communication layer thread; refused: it would wait for a "
           "completion that needs a layer thread";
    return fail(bk::FailureCause::kLayerThread, "called on a communication layer thread");
  }
  CommunicationLayerAPI* layer = CommunicationLayerAPI::GetLayer();
  if (layer == nullptr) {
    BK_LOG(4, "GenerateLUN", 0) << "Get commeLayer failed";
    bk::metrics::Count(bk::LunQueryMetrics(), &bk::LunQuerySeries::lunQueryNotSent);
    return fail(bk::FailureCause::kNoLayer, "no communication layer installed");
  }
  BK_LOG(2, "GenerateLUN", 0) << "send command target nodeip:" << address;

  // The layer takes an int: a larger unsigned value would turn negative there.
  const int layerTimeout =
      timeout > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(timeout);
  Connection connection = layer->GetConnection(address);
  m_promise.reset(new tavo::promise<GetLunWwnReply>());
  m_outcome = std::make_shared<Outcome>();
  if (connection.GetAddress().empty()) {
    BK_LOG(4, "GenerateLUN", 0) << "setting timeout";
    bk::metrics::Count(bk::LunQueryMetrics(), &bk::LunQuerySeries::lunQueryNotSent);
    if (why) *why = bk::Diagnose(layer, address, layerTimeout);
    return result;
  }

  if (command.HasExtension(GetLunWwnRequest::request)) {
    m_outcome->lun = command.GetExtension(GetLunWwnRequest::request).lun();
  }
  bool sent = false;
  try {
    auto completion = std::make_shared<GenerateLUN>();
    completion->m_promise = m_promise;
    completion->m_outcome = m_outcome;
    std::string payload;
    command.SerializeToString(&payload);
    HandlerResume* resume = new LunQueryResume(std::move(completion), m_outcome);
    sent = layer->SendRequest(connection, kLunWwnService, payload, resume, 0, layerTimeout);
  } catch (const std::bad_alloc& e) {
    BK_LOG(4, "GenerateLUN", 0) << "sendCommand, malloc failed. error:" << e.what();
  }
  if (!sent) {
    BK_LOG(4, "GenerateLUN", 0) << "commLayer->SendRequest failed. dest:" << kLunWwnService;
    bk::metrics::Count(bk::LunQueryMetrics(), &bk::LunQuerySeries::lunQueryNotSent);
    return fail(bk::FailureCause::kNotSent, "the layer refused the request");
  }

  // The layer completes every accepted request, at the latest with a
  // time-out; the margin only guards against a layer that loses one.
  tavo::future<GetLunWwnReply> future = m_promise->get_future();
  GetLunWwnReply answer;
  if (!future.get_until(bk::CompletionDeadline(layerTimeout), &answer)) {
    BK_LOG(4, "GenerateLUN", 0) << "no completion within the time-out and its margin; giving up";
    return fail(bk::FailureCause::kSilent, "no completion within the time-out");
  }
  if (answer.wwn_size() > 0) {
    result = answer.wwn(0);
    BK_LOG(4, "GenerateLUN", 0) << "get wwn :" << result << " Sucess";
  } else if (why) {
    std::lock_guard<std::mutex> lock(m_outcome->mu);
    *why = m_outcome->failure;
  }
  return result;
}

void GenerateLUN::operator()(BasicCommand* reply, ResumeStatus status) {
  // Our own references: once the value is set the caller may return and
  // destroy its object, so nothing below the set_value calls touches a member.
  boost::shared_ptr<tavo::promise<GetLunWwnReply>> promise = m_promise;
  std::shared_ptr<Outcome> outcome = m_outcome;
  // A cause the transport told (LunQueryResume) stands; these name what
  // only the reply tells.
  auto record = [&outcome](bk::Status failure) {
    if (outcome) outcome->Record(std::move(failure));
  };

  BK_LOG(2, "GenerateLUN", 0) << "start operator";
  if (status == RESUME_OK) {
    BK_LOG(0, "GenerateLUN", 0) << "got response to request that was sent";
    const bk::ReplyClass replyClass = bk::ClassifyReply(reply, status);
    if (replyClass == bk::ReplyClass::kUnreadable) {
      BK_LOG(3, "GenerateLUN", 0) << "got an unreadable reply to request that was sent";
    } else if (replyClass != bk::ReplyClass::kNoGenericReply) {
      std::unique_ptr<GenericReply> generic(reply->ReleaseExtension(GenericReply::cmd));
      BK_LOG(4, "GenerateLUN", 0) << "got response to request ok!";
      record(bk::LunReplyFailure(*generic, outcome ? outcome->lun : std::string()));
      // The default (empty) answer when the extension is missing.
      const GetLunWwnReply& answer = generic->GetExtension(GetLunWwnReply::reply);
      bk::metrics::Count(bk::LunQueryMetrics(), answer.wwn_size() > 0
                                                    ? &bk::LunQuerySeries::lunQueryAnswered
                                                    : &bk::LunQuerySeries::lunQueryEmpty);
      if (promise) promise->set_value(answer);
      return;
    }
    record(bk::CallFailure(bk::FailureCause::kUnreadable, "not a reply to a LUN WWN query"));
  } else if (outcome) {
    std::lock_guard<std::mutex> lock(outcome->mu);
    if (outcome->failure.ok()) {
      outcome->failure =
          bk::CallFailure(bk::FailureCause::kSilent, "no answer within the time-out");
    }
  }
  BK_LOG(4, "GenerateLUN", 0) << "timeout waiting for reply to request that was sent !!!!";
  bk::metrics::Count(bk::LunQueryMetrics(), &bk::LunQuerySeries::lunQueryTimeout);
  if (promise) promise->set_value(GetLunWwnReply());
}
