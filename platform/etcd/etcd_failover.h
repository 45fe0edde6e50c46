// EtcdFailover: the endpoints of one EtcdClient, a channel to each, the
// current one, and the one loop every call to etcd goes through (unary
// calls, watch streams and the keep-alive stream alike).
//
// Call(what, rule, attempt) picks the current endpoint and then the others
// in turn, once round the list. For each it connects (waiting while the
// channel connects, giving up at once when the connection fails: a member
// that is down refuses it), runs `attempt` on the channel with the deadline
// of the request time-out, and decides from the attempt's gRPC status:
//   OK                  done; this endpoint becomes current.
//   etcd's own refusal  (not found, bad request, ...) final: another member
//                       would answer the same. kFailedPrecondition and co.
//   anything else       the endpoint failed: its channel is made anew (a
//                       connection that never completed its handshake is not
//                       waited on again), and the rule says whether the next
//                       endpoint may be tried:
//     kAnyFailure   reads, watches, lease keep-alives: sending them again
//                   changes nothing, so the next endpoint is tried.
//     kOnlyUnsent   writes: only when the request certainly never reached a
//                   member (refused, no route, TLS refused, no connection
//                   made by the deadline). Otherwise (a deadline on an open
//                   connection, a connection lost under the call) it may
//                   have been applied: the call fails with kAborted
//                   "outcome unknown (the write may have been applied)" and
//                   the caller re-reads before it writes again.
// When no endpoint answered: kUnavailable "no etcd endpoint answered", and
// the next call starts with the next endpoint. Messages name each endpoint
// tried and its cause, never a value sent.
//
// Ownership: owned by the client; channels are shared with the streams open
// on them. Threads: every member from any thread, concurrently.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/etcd/etcd_endpoints.h"
#include "platform/status/status.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace bk {

// Whether a call that failed on one endpoint may go on to the next.
enum class EtcdRetry {
  kAnyFailure,  // reads, watches, keep-alives
  kOnlyUnsent,  // writes: only when the failed endpoint certainly never got it
};

// One endpoint's turn at a call.
struct EtcdTurn {
  std::shared_ptr<grpc::Channel> channel;
  std::chrono::system_clock::time_point deadline;
  size_t index = 0;
  std::string endpoint;  // "IP:PORT"
};

// The cause of a failure as one line naming `endpoint` ("... refused the
// connection (no etcd listening there)"), for a gRPC status that is not OK.
std::string DescribeEtcdFailure(const std::string& endpoint, const grpc::Status& status);

class EtcdFailover {
 public:
  // What an attempt did on one endpoint: OK, etcd's refusal, or a failure.
  using Attempt = std::function<grpc::Status(const EtcdTurn& turn)>;

  EtcdFailover(std::vector<EtcdEndpoint> endpoints, std::shared_ptr<grpc::ChannelCredentials> creds,
               int requestTimeoutMs);
  ~EtcdFailover();
  EtcdFailover(const EtcdFailover&) = delete;
  EtcdFailover& operator=(const EtcdFailover&) = delete;

  // Runs `attempt` as described above. `what` starts each message ("put").
  // `tryLast`: an endpoint that just failed the same call (its failure is in
  // `earlier`), tried after the others.
  Status Call(const char* what, EtcdRetry rule, const Attempt& attempt,
              std::optional<size_t> tryLast = std::nullopt, const std::string& earlier = "");

  // Counts an answer of etcd for LastAnswerAgeMs.
  void Answered();
  int64_t LastAnswerAgeMs() const;
  // The endpoint calls go to now ("IP:PORT").
  std::string CurrentEndpoint() const;
  // Endpoints tried (each counts once per call).
  uint64_t Requests() const { return requests_.load(); }
  // Makes the channel of endpoint `index` anew (after a stream on it failed).
  void Rebuild(size_t index);

 private:
  std::shared_ptr<grpc::Channel> Channel(size_t index) const;
  // Waits until the channel is connected; false when the connection failed
  // or `deadline` passed first.
  static bool Connect(grpc::Channel& channel, std::chrono::system_clock::time_point deadline);

  const std::vector<EtcdEndpoint> endpoints_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  const int requestTimeoutMs_;
  mutable std::mutex channelMu_;  // guards channels_
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<size_t> current_{0};
  std::atomic<int64_t> lastAnswerNs_;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace bk
