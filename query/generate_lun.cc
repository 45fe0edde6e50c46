#include "query/generate_lun.h"

#include <climits>
#include <memory>

#include "dispatch/reply_classification.h"
#include "dispatch/resume_adapters.h"
#include "platform/comm/communication_layer_api.h"
#include "platform/metrics/metrics.h"
#include "support/log.h"

namespace {
// The node service that answers LUN queries.
const char kLunService[] = "BackupNodeManager";
}  // namespace

std::string GenerateLUN::sendCommand(BasicCommand& command, const ClusterNodeID& node,
                                     unsigned int timeout) {
  BK_LOG(1, "GenerateLUN", 0) << "sendCommand start";
  const bk::metrics::Metrics* metrics = bk::metrics::Get();
  bk::metrics::DurationTimer timer(metrics ? metrics->lunQueryDuration : nullptr);
  const std::string address = node.nodeIP;
  std::string result;

  CommunicationLayerAPI* layer = CommunicationLayerAPI::GetLayer();
  if (layer == nullptr) {
    BK_LOG(4, "GenerateLUN", 0) << "Get commeLayer failed";
    bk::metrics::Count(&bk::metrics::Metrics::lunQueryNotSent);
    return result;
  }
  BK_LOG(2, "GenerateLUN", 0) << "send command target nodeip:" << address;

  Connection connection = layer->GetConnection(address);
  m_promise.reset(new tavo::promise<GetLunWwnReply>());
  if (connection.GetAddress().empty()) {
    BK_LOG(4, "GenerateLUN", 0) << "setting timeout";
    bk::metrics::Count(&bk::metrics::Metrics::lunQueryNotSent);
    return result;
  }

  // The layer takes an int: a larger unsigned value would turn negative there.
  const int layerTimeout =
      timeout > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(timeout);
  if (!layer->SendRequestPersistentResume<BasicCommand, BasicCommand, GenerateLUN>(
          connection, kLunService, &command, *this, 0, layerTimeout)) {
    BK_LOG(4, "GenerateLUN", 0) << "commLayer->SendRequest failed. dest:" << kLunService;
    bk::metrics::Count(&bk::metrics::Metrics::lunQueryNotSent);
    return result;
  }

  // No limit of its own: the layer completes every accepted request, at the
  // latest with a time-out.
  tavo::future<GetLunWwnReply> future = m_promise->get_future();
  const GetLunWwnReply answer = future.get();
  if (answer.wwn_size() > 0) {
    result = answer.wwn(0);
    BK_LOG(4, "GenerateLUN", 0) << "get wwn :" << result << " Sucess";
  }
  return result;
}

void GenerateLUN::operator()(BasicCommand* reply, ResumeStatus status) {
  // Our own reference: once the value is set the caller may return and destroy
  // this object, so nothing below the set_value calls touches a member.
  boost::shared_ptr<tavo::promise<GetLunWwnReply>> promise = m_promise;

  BK_LOG(2, "GenerateLUN", 0) << "start operator";
  if (status == RESUME_OK) {
    BK_LOG(0, "GenerateLUN", 0) << "got response to request that was sent";
    const bk::ReplyClass replyClass = bk::ClassifyReply(reply, status);
    if (replyClass == bk::ReplyClass::kUnreadable) {
      BK_LOG(3, "GenerateLUN", 0) << "got an unreadable reply to request that was sent";
    } else if (replyClass != bk::ReplyClass::kNoGenericReply) {
      std::unique_ptr<GenericReply> generic(reply->ReleaseExtension(GenericReply::cmd));
      BK_LOG(4, "GenerateLUN", 0) << "got response to request ok!";
      // The default (empty) answer when the extension is missing.
      const GetLunWwnReply& answer = generic->GetExtension(GetLunWwnReply::reply);
      bk::metrics::Count(answer.wwn_size() > 0 ? &bk::metrics::Metrics::lunQueryAnswered
                                               : &bk::metrics::Metrics::lunQueryEmpty);
      if (promise) promise->set_value(answer);
      return;
    }
  }
  BK_LOG(4, "GenerateLUN", 0) << "timeout waiting for reply to request that was sent !!!!";
  bk::metrics::Count(&bk::metrics::Metrics::lunQueryTimeout);
  if (promise) promise->set_value(GetLunWwnReply());
}
