#include "platform/etcd/etcd_failover.h"

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <utility>

#include "platform/comm/transport_failure.h"

namespace bk {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// etcd's own refusals: the request reached a working member and was
// answered; another endpoint would answer the same. The code it becomes.
std::optional<StatusCode> Refusal(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND:
      return StatusCode::kNotFound;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::OUT_OF_RANGE:
      return StatusCode::kInvalidArgument;
    case grpc::StatusCode::FAILED_PRECONDITION:
      return StatusCode::kFailedPrecondition;
    case grpc::StatusCode::PERMISSION_DENIED:
      return StatusCode::kPermissionDenied;
    case grpc::StatusCode::ALREADY_EXISTS:
      return StatusCode::kAlreadyExists;
    default:
      return std::nullopt;
  }
}

// Whether a request that failed on `status` certainly never reached a
// member (no connection was made). Past that (a deadline, a connection lost
// under the call, etcd's own "request timed out") a write may have been
// applied, and sent again it could apply twice.
bool NeverSent(const grpc::Status& status) {
  switch (ClassifyTransportFailure(static_cast<int>(status.error_code()), status.error_message())) {
    case TransportFailure::kRefused:
    case TransportFailure::kUnreachable:
    case TransportFailure::kTls:
      return true;
    default:
      return false;
  }
}

// The keepalive ping interval of every channel to etcd.
constexpr int kKeepaliveTimeMs = 10000;

// The largest answer taken from etcd: a node set of some 300,000 nodes.
constexpr int kMaxAnswerBytes = 64 * 1024 * 1024;

}  // namespace

std::string DescribeEtcdFailure(const std::string& endpoint, const grpc::Status& status) {
  // The cause in plain words where it is one an operator acts on (gRPC's
  // text for these names every address it tried and its own internals),
  // gRPC's own words otherwise.
  const int code = static_cast<int>(status.error_code());
  switch (ClassifyTransportFailure(code, status.error_message())) {
    case TransportFailure::kRefused:
      return endpoint + " refused the connection (no etcd listening there)";
    case TransportFailure::kUnreachable:
      return endpoint + " is unreachable (no route to the host)";
    case TransportFailure::kSilent:
      return endpoint + " did not answer within the request time-out";
    default:
      return endpoint + ": " + status.error_message() + " (gRPC code " + std::to_string(code) + ")";
  }
}

EtcdFailover::EtcdFailover(std::vector<EtcdEndpoint> endpoints,
                           std::shared_ptr<grpc::ChannelCredentials> creds, int requestTimeoutMs)
    : endpoints_(std::move(endpoints)),
      creds_(std::move(creds)),
      requestTimeoutMs_(requestTimeoutMs),
      channels_(endpoints_.size()),
      lastAnswerNs_(NowNs()) {
  for (size_t i = 0; i < endpoints_.size(); ++i) Rebuild(i);
}

EtcdFailover::~EtcdFailover() = default;

void EtcdFailover::Rebuild(size_t index) {
  grpc::ChannelArguments args;
  // A restarted member is found again within a second, not after gRPC's
  // default back-off of up to two minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // A dead peer under an open watch or keep-alive stream shows within
  // seconds. etcd's default policy (--grpc-keepalive-min-time 5 s, no pings
  // on a connection without calls) closes a connection that pings more often
  // with GOAWAY "too_many_pings": twice its minimum leaves room for timer
  // jitter, and an idle connection is not pinged.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The full read of a node set is one answer of about 200 bytes per node:
  // gRPC's default limit of 4 MiB stops at some 20,000 nodes.
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(endpoints_[index].HostPort(), creds_, args);
  std::lock_guard<std::mutex> lock(channelMu_);
  channels_[index] = std::move(channel);
}

std::shared_ptr<grpc::Channel> EtcdFailover::Channel(size_t index) const {
  std::lock_guard<std::mutex> lock(channelMu_);
  return channels_[index];
}

bool EtcdFailover::Connect(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
  }
}

void EtcdFailover::Answered() { lastAnswerNs_ = NowNs(); }

int64_t EtcdFailover::LastAnswerAgeMs() const { return (NowNs() - lastAnswerNs_.load()) / 1000000; }

std::string EtcdFailover::CurrentEndpoint() const {
  return endpoints_[current_.load() % endpoints_.size()].HostPort();
}

Status EtcdFailover::Call(const char* what, EtcdRetry rule, const Attempt& attempt,
                          std::optional<size_t> tryLast, const std::string& earlier) {
  const size_t n = endpoints_.size();
  size_t first = current_.load() % n;
  if (tryLast && n > 1 && first == *tryLast) first = (first + 1) % n;
  std::string failures = earlier;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (first + i) % n;
    EtcdTurn turn;
    turn.index = index;
    turn.endpoint = endpoints_[index].HostPort();
    turn.channel = Channel(index);
    turn.deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(requestTimeoutMs_);
    ++requests_;
    grpc::Status status;
    bool neverSent = false;
    if (Connect(*turn.channel, turn.deadline)) {
      status = attempt(turn);
    } else if (std::chrono::system_clock::now() >= turn.deadline) {
      // No connection by the deadline (a member that accepts TCP but never
      // completes the handshake, SYNs into a partition): nothing was sent.
      status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no connection in time");
      neverSent = true;
    } else {
      // The connection failed: the attempt fails at once with gRPC's own
      // words for the cause (refused, no route, TLS).
      status = attempt(turn);
    }
    if (status.ok()) {
      if (index != current_.load() % n) current_ = index;
      return Status::Ok();
    }
    if (const std::optional<StatusCode> refused = Refusal(status.error_code())) {
      Answered();
      if (index != current_.load() % n) current_ = index;
      return Status(*refused, std::string(what) + " refused by " +
                                  DescribeEtcdFailure(turn.endpoint, status));
    }
    if (!failures.empty()) failures += "; ";
    failures += DescribeEtcdFailure(turn.endpoint, status);
    Rebuild(index);
    if (rule == EtcdRetry::kOnlyUnsent && !neverSent && !NeverSent(status)) {
      // Re-reading is the caller's part: it knows what the write was for.
      current_ = (index + 1) % n;
      return Status::Aborted(std::string(what) +
                             ": outcome unknown (the write may have been applied): " + failures);
    }
  }
  // Nobody answered: the next call starts with the next endpoint.
  current_ = (first + 1) % n;
  return Status::Unavailable(std::string(what) + ": no etcd endpoint answered: " + failures);
}

}  // namespace bk
