/*
 * Sends one request and blocks on a promise that AwaitedResume fulfils when the layer ends the
 * request. The resume holds its own shared pointer to the promise, so a completion that comes
 * after the wait gave up still writes to live state.
 */
#include "query/awaited_call.h"

#include <boost/make_shared.hpp>
#include <optional>

#include "query/call_diagnosis.h"
#include "query/promise.h"

namespace bk {
namespace {

// Delivers the request's end to the waiting caller, if it still waits.
class AwaitedResume : public CallEndResume {
 public:
  explicit AwaitedResume(boost::shared_ptr<tavo::promise<AwaitedCall>> done)
      : done_(std::move(done)) {}
  void OnCallEnd(const CallEnd& end) override { end_ = end; }
  void operator()(std::string payload, ResumeStatus status) override {
    // The layer's account from OnCallEnd wins; without one, the end is derived from the resume
    // status alone.
    done_->set_value(AwaitedCall{AwaitedCall::kEnded, end_ ? *end_ : CallEndFromStatus(status),
                                 std::move(payload)});
  }

 private:
  boost::shared_ptr<tavo::promise<AwaitedCall>> done_;
  std::optional<CallEnd> end_;
};

}  // namespace

AwaitedCall AwaitCall(CommunicationLayerAPI* layer, const Connection& connection,
                      const std::string& service, const std::string& payload, int timeoutMs) {
  auto done = boost::make_shared<tavo::promise<AwaitedCall>>();
  tavo::future<AwaitedCall> future = done->get_future();
  if (!layer ||
      !layer->SendRequest(connection, service, payload, new AwaitedResume(done), 0, timeoutMs)) {
    // The default AwaitedCall reports kNotSent with an empty end and payload.
    return AwaitedCall{};
  }
  AwaitedCall result;
  // Expires after timeoutMs plus the margin; a completion that never came yields kLost.
  if (!future.get_until(CompletionDeadline(timeoutMs), &result)) {
    result = AwaitedCall{AwaitedCall::kLost, CallEnd{}, std::string()};
  }
  return result;
}

}  // namespace bk
