#include "platform/comm/grpc_layer.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <unordered_set>

#include "platform/comm/call_end.h"
#include "platform/comm/channel_credentials.h"
#include "platform/comm/comm_metrics.h"
#include "platform/comm/connection_liveness.h"
#include "platform/comm/grpc_log.h"
#include "platform/comm/layer_thread.h"
#include "platform/comm/liveness_estimator.h"
#include "platform/comm/mutex_cycle_checks.h"
#include "platform/comm/transport_failure.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace bk {
namespace {

const std::string kModule = "GrpcLayer";

// A request ended because its connection's keepalive probe went unanswered:
// the watchdog names the keepalive in the status (NoteCallEnd).
bool IsKeepaliveClose(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
         status.error_message().find("keepalive") != std::string::npos;
}

// Refill rate of the first-contact allowance: one part in ten of real time.
constexpr int64_t kAllowanceRefillDivisor = 10;

// The liveness probe: gRPC's standard health check, which a gRPC server
// answers on its own (SERVING, or UNIMPLEMENTED without the service); the
// empty message asks about the server as a whole.
const char kProbeMethod[] = "/grpc.health.v1.Health/Check";

// The watchdog looks at its connections at most this often.
constexpr int64_t kWatchTickNs = 50 * 1000000LL;

// The age of the oldest request answered is remembered for one to two of
// these windows: long enough to span the gaps between answers of a pass on a
// loaded host, short enough that one slow command's reply does not slow the
// detection of a silent peer for long.
constexpr int64_t kOldestAnsweredWindowNs = 2000 * 1000000LL;

// Whether a call's status came from the peer (anything but what this side
// makes of a deadline, a lost connection or a cancellation).
bool HeardFromPeer(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::CANCELLED:
      return false;
    default:
      return true;
  }
}

gpr_timespec DeadlineAfterMs(int64_t ms) {
  if (ms < 0) ms = 0;
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Flatten(const grpc::ByteBuffer& buffer, std::string* out) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  size_t total = 0;
  for (const auto& s : slices) total += s.size();
  out->reserve(total);
  for (const auto& s : slices) out->append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

bool IsFailed(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

bool IsUnsettled(grpc_connectivity_state state) {
  return state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING;
}

}  // namespace

// A completion-queue tag: every operation the layer hands to gRPC.
//
// The completion queue orders everything a thread wrote into an operation
// before handing it to gRPC before the completion thread's reading it, but it
// does so inside an uninstrumented library; HandOver/TakeBack state that
// order once more in this code, so ThreadSanitizer sees it too (free on x86).
class GrpcLayer::Op {
 public:
  virtual ~Op() = default;
  virtual void Done(GrpcLayer* layer, bool ok) = 0;
  void HandOver() { handedOver_.store(true, std::memory_order_release); }
  void TakeBack() { (void)handedOver_.load(std::memory_order_acquire); }

  // Links of the layer's list of outstanding operations (under mu_).
  Op* prev = nullptr;
  Op* next = nullptr;

 private:
  std::atomic<bool> handedOver_{false};
};

void GrpcLayer::Link(Op** head, Op* op) {
  op->prev = nullptr;
  op->next = *head;
  if (*head) (*head)->prev = op;
  *head = op;
  ++outstanding_;
}

void GrpcLayer::Unlink(Op** head, Op* op) {
  if (op->prev)
    op->prev->next = op->next;
  else
    *head = op->next;
  if (op->next) op->next->prev = op->prev;
  if (--outstanding_ == 0) idle_.notify_all();
}

// One request in flight.
class GrpcLayer::Call : public GrpcLayer::Op {
 public:
  void Done(GrpcLayer* layer, bool) override { layer->CallDone(this); }

  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  grpc::ByteBuffer reply;
  grpc::Status status;
  HandlerResume* resume = nullptr;
  std::shared_ptr<Peer> peer;
  const std::string* destination = nullptr;  // the service asked
  const std::string* method = nullptr;       // its gRPC method
  int64_t sentNs = 0;                        // when it was handed to gRPC
  // Cancelled because the watchdog took its connection for dead.
  std::atomic<bool> cut{false};
};

// A liveness probe in flight: a call without a resume, in the list of calls
// (Shutdown cancels it like any other).
class GrpcLayer::Probe : public GrpcLayer::Call {
 public:
  void Done(GrpcLayer* layer, bool) override { layer->ProbeDone(this); }
};

// One alarm set, or a request whose time-out had run out before it could
// be sent (it times out through an alarm due at once).
class GrpcLayer::AlarmOp : public GrpcLayer::Op {
 public:
  void Done(GrpcLayer* layer, bool ok) override { layer->AlarmDone(this, ok); }

  grpc::Alarm alarm;
  HandlerResume* resume = nullptr;
  bool expiredRequest = false;
};

struct GrpcLayer::Peer {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  int64_t createdNs = 0;
  // Requests in a row that ended without a reply; 0 after any reply.
  std::atomic<int> missed{0};
  // When GetConnection or SendRequest last asked for the node.
  std::atomic<int64_t> usedNs{0};
  // What the liveness watchdog knows of the connection.
  ConnectionLiveness live;
};

StatusOr<std::unique_ptr<GrpcLayer>> GrpcLayer::Create(const GrpcLayerOptions& options) {
  if (options.nodePort < 1 || options.nodePort > 65535) {
    return Status::InvalidArgument("node port must be 1..65535");
  }
  if (options.completionThreads < 1 || options.completionThreads > 256) {
    return Status::InvalidArgument("completion threads must be 1..256");
  }
  if (options.firstContactBudgetMs < 0) {
    return Status::InvalidArgument("first-contact budget must not be negative");
  }
  if (options.reconnectBackoffMaxMs < 1) {
    return Status::InvalidArgument("reconnect back-off must be at least 1 ms");
  }
  if (options.keepaliveTimeMs < 0 || options.keepaliveTimeoutMs < 1 ||
      options.freshChannelMinAgeMs < 0 || options.idleChannelDropMs < 0) {
    return Status::InvalidArgument(
        "keepalive time, fresh-channel age and idle-channel time must not be negative, "
        "keepalive time-out >= 1 ms");
  }
  RouteGrpcLogsIfAllowed();
  // Thousands of channels: no lock-order graph look-up per lock (see there).
  TurnOffMutexCycleChecks();
  StatusOr<std::shared_ptr<grpc::ChannelCredentials>> creds =
      ChannelCredentialsFor(options.useTls, options.tls);
  if (!creds.ok()) return creds.status();
  std::unique_ptr<GrpcLayer> layer(new GrpcLayer(options, std::move(creds).value()));
  layer->Start();
  return layer;
}

GrpcLayer::GrpcLayer(const GrpcLayerOptions& options,
                     std::shared_ptr<grpc::ChannelCredentials> creds)
    : options_(options),
      creds_(std::move(creds)),
      liveness_(std::make_unique<LivenessEstimator>(
          std::chrono::milliseconds(options.keepaliveTimeoutMs),
          std::chrono::milliseconds(options.keepaliveTimeoutMaxMs))),
      allowanceNs_(int64_t{options.firstContactBudgetMs} * 1000000),
      allowanceStampNs_(NowNs()) {}

void GrpcLayer::Start() {
  for (int i = 0; i < options_.completionThreads; ++i) {
    queues_.push_back(std::make_unique<grpc::CompletionQueue>());
  }
  for (auto& q : queues_) {
    grpc::CompletionQueue* cq = q.get();
    workers_.emplace_back([this, cq] { Worker(cq); });
  }
  if (options_.keepaliveTimeMs > 0) watchdog_ = std::thread([this] { WatchConnections(); });
}

GrpcLayer::~GrpcLayer() {
  // Uninstalled first: nobody may pick up a layer that is shutting down.
  if (CommunicationLayerAPI::GetLayer() == this) CommunicationLayerAPI::InstallLayer(nullptr);
  Shutdown();
}

void GrpcLayer::Worker(grpc::CompletionQueue* cq) {
  LayerThreadMark mark;
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    Op* op = static_cast<Op*>(tag);
    op->TakeBack();
    op->Done(this, ok);
  }
}

grpc::CompletionQueue* GrpcLayer::NextQueue() {
  unsigned n = nextQueue_.fetch_add(1, std::memory_order_relaxed);
  return queues_[n % queues_.size()].get();
}

std::shared_ptr<GrpcLayer::Peer> GrpcLayer::PeerFor(const std::string& address, bool* created) {
  const int64_t now = NowNs();
  std::lock_guard<std::mutex> lock(peersMu_);
  DropIdlePeers(now);
  auto it = peers_.find(address);
  if (it != peers_.end()) {
    *created = false;
    it->second->usedNs.store(now, std::memory_order_relaxed);
    return it->second;
  }
  auto peer = NewPeer(address);
  peers_.emplace(address, peer);
  *created = true;
  return peer;
}

void GrpcLayer::DropIdlePeers(int64_t now) {
  const int64_t idleNs = int64_t{options_.idleChannelDropMs} * 1000000;
  // One walk per tenth of the idle time: linear in the nodes known, rare.
  if (options_.idleChannelDropMs == 0 || now - lastIdleSweepNs_ < idleNs / 10) return;
  lastIdleSweepNs_ = now;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (now - it->second->usedNs.load(std::memory_order_relaxed) >= idleNs) {
      // Requests in flight keep the channel until they end.
      BK_LOG(1, kModule, 0) << "channel to " << it->first << " dropped, unused";
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<GrpcLayer::Peer> GrpcLayer::NewPeer(const std::string& address) {
  grpc::ChannelArguments args;
  int backoffMax = options_.reconnectBackoffMaxMs;
  // Retry a failed node soon and often. (GRPC_ARG_MIN_RECONNECT_BACKOFF_MS
  // is left alone: gRPC also takes it as the time a connection attempt,
  // handshakes included, may last.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(100, backoffMax));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoffMax);
  // Our own subchannels: the layer's view of a node is not shared with other
  // channels of the process (and a fresh channel means a fresh connection).
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A request reaches its node at most once; one that never left this process
  // (its connection was closed before the request was written, or the peer's
  // GOAWAY says the stream was never processed) is re-sent on a fresh
  // connection within its deadline. Without a retry policy gRPC retries only
  // such calls (transparent retries).
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
  // Commands and replies are small: no bandwidth probing (it costs pings a
  // peer of gRPC's default ping policy counts against us).
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // No channelz records: nothing here serves channelz, and the channel,
  // subchannel and socket nodes with their trace events cost about 2.5 KB of
  // every node's memory (docs/PERFORMANCE.md).
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // No HTTP/2 keepalive pings: the layer's watchdog probes a quiet
  // connection itself and judges the answer by the round trips it measures
  // (gRPC's own keepalive would close a connection whose ping acknowledgement
  // came late on a loaded host, whatever else it received meanwhile).
  if (options_.useTls && !options_.tlsServerName.empty()) {
    args.SetSslTargetNameOverride(options_.tlsServerName);
  }
  auto peer = std::make_shared<Peer>();
  peer->address = address;
  peer->createdNs = NowNs();
  peer->usedNs.store(peer->createdNs, std::memory_order_relaxed);
  const int port = options_.nodePortOf ? options_.nodePortOf(address) : 0;
  peer->channel = grpc::CreateCustomChannel(
      HostPort(address, port > 0 && port <= 65535 ? port : options_.nodePort), creds_, args);
  peer->stub = std::make_unique<grpc::GenericStub>(peer->channel);
  metrics::Count(CommMetrics(), &CommSeries::channelsOpened);
  return peer;
}

bool GrpcLayer::IsStale(const Peer& peer, int state) const {
  if (options_.keepaliveTimeMs == 0) return false;
  // A failed channel, or one whose last request ended without a reply. The
  // latter also when it still looks ready: after an outage shorter than the
  // keepalive's reach its connection may still hold the request's segments
  // in TCP back-off, and carry nothing for seconds after the network healed,
  // while a fresh connection is answered within a round trip.
  bool silent =
      state == GRPC_CHANNEL_TRANSIENT_FAILURE || peer.missed.load(std::memory_order_relaxed) > 0;
  return silent && NowNs() - peer.createdNs >= int64_t{options_.freshChannelMinAgeMs} * 1000000;
}

std::shared_ptr<GrpcLayer::Peer> GrpcLayer::Replace(const std::shared_ptr<Peer>& stale,
                                                    bool* created) {
  std::lock_guard<std::mutex> lock(peersMu_);
  std::shared_ptr<Peer>& slot = peers_[stale->address];
  if (slot && slot != stale) {  // replaced meanwhile (empty: dropped meanwhile)
    *created = false;
    return slot;
  }
  slot = NewPeer(stale->address);
  *created = true;
  metrics::Count(CommMetrics(), &CommSeries::channelsReplaced);
  BK_LOG(1, kModule, 0) << "GetConnection, fresh channel to silent node " << stale->address;
  return slot;
}

void GrpcLayer::AwaitFirstContact(Peer* peer) {
  const int64_t budgetNs = int64_t{options_.firstContactBudgetMs} * 1000000;
  int64_t start = NowNs();
  int64_t allowedNs;
  {
    std::lock_guard<std::mutex> lock(allowanceMu_);
    allowanceNs_ =
        std::min(budgetNs, allowanceNs_ + (start - allowanceStampNs_) / kAllowanceRefillDivisor);
    allowanceStampNs_ = start;
    allowedNs = std::min(budgetNs, allowanceNs_);
  }
  grpc_connectivity_state state = peer->channel->GetState(true);
  if (allowedNs <= 0 || !IsUnsettled(state)) return;
  gpr_timespec deadline =
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(allowedNs, GPR_TIMESPAN));
  while (IsUnsettled(state)) {
    if (!peer->channel->WaitForStateChange(state, deadline)) break;  // allowance spent
    state = peer->channel->GetState(true);
  }
  if (!IsUnsettled(state)) return;  // the node answered: that wait was worth it
  int64_t spent = NowNs() - start;
  std::lock_guard<std::mutex> lock(allowanceMu_);
  allowanceNs_ = std::max<int64_t>(0, allowanceNs_ - spent);
}

// The liveness watchdog (see "Silent nodes" in the header).

void GrpcLayer::Watch(const std::shared_ptr<Peer>& peer) {
  ConnectionLiveness& live = peer->live;
  const int64_t now = NowNs();
  live.probesLeft.store(kProbesPerRequest, std::memory_order_relaxed);
  if (live.inFlight.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  live.busySinceNs.store(now, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(watchMu_);
  if (live.watched) return;  // still listed from its last busy spell
  live.watched = true;
  watched_.push_back(peer);
  if (watched_.size() == 1) watchWake_.notify_one();
}

void GrpcLayer::NoteCallEnd(Call* call) {
  if (options_.keepaliveTimeMs == 0) return;
  const int64_t now = NowNs();
  ConnectionLiveness& live = call->peer->live;
  if (HeardFromPeer(call->status)) {
    live.heardNs.store(now, std::memory_order_relaxed);
    answers_.fetch_add(1, std::memory_order_relaxed);
    // The oldest request answered since the watchdog's last look.
    const int64_t age = now - call->sentNs;
    int64_t oldest = oldestAnsweredNs_.load(std::memory_order_relaxed);
    while (age > oldest &&
           !oldestAnsweredNs_.compare_exchange_weak(oldest, age, std::memory_order_relaxed)) {
    }
    // A reply's round trip: the path, both hosts' queues and the peer's
    // work; at least what a probe of the same moment would take, so the
    // answer time errs towards waiting for a live peer.
    if (call->status.ok()) liveness_->AddSample(std::chrono::nanoseconds(now - call->sentNs));
  } else if (call->cut.load(std::memory_order_acquire) &&
             call->status.error_code() == grpc::StatusCode::CANCELLED &&
             !stopping_.load(std::memory_order_acquire)) {
    // Ended by the watchdog: reported as a connection closed for an
    // unanswered keepalive, as gRPC's own keepalive does.
    call->status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "keepalive watchdog timeout");
  }
  live.inFlight.fetch_sub(1, std::memory_order_acq_rel);
}

void GrpcLayer::WatchConnections() {
  const int64_t keepaliveNs = int64_t{options_.keepaliveTimeMs} * 1000000;
  const int64_t floorNs = int64_t{options_.keepaliveTimeoutMs} * 1000000;
  const int64_t ceilingNs =
      int64_t{std::max(options_.keepaliveTimeoutMs, options_.keepaliveTimeoutMaxMs)} * 1000000;
  double answersPerSecond = 0;
  uint64_t lastAnswers = answers_.load(std::memory_order_relaxed);
  int64_t lastScanNs = NowNs();
  RecentMax oldestAnswered(kOldestAnsweredWindowNs);
  std::vector<std::shared_ptr<Peer>> probes;
  std::vector<Peer*> dead;
  std::unique_lock<std::mutex> lock(watchMu_);
  while (!watchStop_) {
    const int64_t now = NowNs();
    int64_t next = now + keepaliveNs;
    probes.clear();
    dead.clear();
    // Answers heard per second, smoothed over about a second.
    const uint64_t answers = answers_.load(std::memory_order_relaxed);
    if (now > lastScanNs) {
      const double dt = static_cast<double>(now - lastScanNs) / 1e9;
      const double gain = std::min(1.0, dt);
      answersPerSecond +=
          gain * (static_cast<double>(answers - lastAnswers) / dt - answersPerSecond);
    }
    lastAnswers = answers;
    lastScanNs = now;
    oldestAnswered.Add(now, oldestAnsweredNs_.exchange(0, std::memory_order_relaxed));
    // Requests waiting for an answer, on every connection.
    int requests = 0;
    for (const auto& peer : watched_)
      requests += peer->live.inFlight.load(std::memory_order_relaxed);
    const int64_t answerNs =
        AnswerTime(liveness_->Timeout().count(), requests - 1, answersPerSecond,
                   oldestAnswered.Get(now), floorNs, ceilingNs);
    for (size_t i = 0; i < watched_.size();) {
      Peer* peer = watched_[i].get();
      ConnectionLiveness& live = peer->live;
      if (live.inFlight.load(std::memory_order_acquire) == 0) {
        live.watched = false;
        live.probeSentNs.store(0, std::memory_order_relaxed);
        watched_[i] = std::move(watched_.back());
        watched_.pop_back();
        continue;
      }
      int64_t due = 0;
      const bool mayProbe = !live.probeOut.load(std::memory_order_acquire) &&
                            live.probesLeft.load(std::memory_order_relaxed) > 0;
      switch (NextLivenessStep(now, live.busySinceNs.load(std::memory_order_relaxed),
                               live.heardNs.load(std::memory_order_relaxed),
                               live.probeSentNs.load(std::memory_order_relaxed), mayProbe,
                               keepaliveNs, answerNs, &due)) {
        case LivenessStep::kWait:
          next = std::min(next, due);
          break;
        case LivenessStep::kProbe:
          // A connection still being set up is not probed: its requests wait
          // for it within their own deadlines.
          if (peer->channel->GetState(false) == GRPC_CHANNEL_READY) {
            probes.push_back(watched_[i]);
            next = std::min(next, now + answerNs);
          } else {
            live.busySinceNs.store(now, std::memory_order_relaxed);
          }
          break;
        case LivenessStep::kDead:
          dead.push_back(peer);
          // Its requests end now; any sent meanwhile start a new quiet spell.
          live.probeSentNs.store(0, std::memory_order_relaxed);
          live.busySinceNs.store(now, std::memory_order_relaxed);
          break;
      }
      ++i;
    }
    lock.unlock();
    for (const auto& peer : probes) SendProbe(peer, now);
    if (!dead.empty()) CutConnections(dead);
    lock.lock();
    if (watchStop_) break;
    if (watched_.empty()) {
      watchWake_.wait(lock);
      // What was answered while nothing was watched is no news of now.
      oldestAnsweredNs_.store(0, std::memory_order_relaxed);
    } else {
      const int64_t wakeNs = std::max(next, NowNs() + kWatchTickNs);
      watchWake_.wait_for(lock, std::chrono::nanoseconds(wakeNs - NowNs()));
    }
  }
  watched_.clear();
}

void GrpcLayer::StopWatchdog() {
  if (!watchdog_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  watchdog_.join();
}

void GrpcLayer::SendProbe(const std::shared_ptr<Peer>& peer, int64_t nowNs) {
  Probe* probe;
  grpc::ByteBuffer empty;
  try {
    auto fresh = std::make_unique<Probe>();
    fresh->peer = peer;
    fresh->sentNs = nowNs;
    // Long enough for any answer the watchdog would still accept.
    fresh->context.set_deadline(
        DeadlineAfterMs(int64_t{options_.keepaliveTimeoutMaxMs} + options_.keepaliveTimeMs));
    grpc::Slice slice("", 0);
    empty = grpc::ByteBuffer(&slice, 1);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load(std::memory_order_relaxed)) return;
    probe = fresh.release();
    Link(&calls_, probe);
  } catch (const std::bad_alloc&) {
    BK_LOG(4, kModule, 0) << "liveness probe, malloc failed.";
    return;
  }
  peer->live.probeOut.store(true, std::memory_order_relaxed);
  peer->live.probesLeft.fetch_sub(1, std::memory_order_relaxed);
  peer->live.probeSentNs.store(nowNs, std::memory_order_relaxed);
  probe->reader = peer->stub->PrepareUnaryCall(&probe->context, kProbeMethod, empty, NextQueue());
  probe->reader->StartCall();
  probe->HandOver();
  probe->reader->Finish(&probe->reply, &probe->status, probe);
}

void GrpcLayer::ProbeDone(Probe* probe) {
  if (HeardFromPeer(probe->status)) {
    const int64_t now = NowNs();
    probe->peer->live.heardNs.store(now, std::memory_order_relaxed);
    answers_.fetch_add(1, std::memory_order_relaxed);
    liveness_->AddSample(std::chrono::nanoseconds(now - probe->sentNs));
  }
  probe->peer->live.probeOut.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unlink(&calls_, probe);
  }
  delete probe;
}

void GrpcLayer::CutConnections(const std::vector<Peer*>& dead) {
  std::unordered_set<const Peer*> cut(dead.begin(), dead.end());
  for (const Peer* peer : dead) {
    BK_LOG(2, kModule, 0) << "node " << peer->address
                          << " did not answer a keepalive probe in time; its requests end";
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (Op* op = calls_; op; op = op->next) {
    Call* call = static_cast<Call*>(op);
    if (cut.count(call->peer.get()) == 0) continue;
    call->cut.store(true, std::memory_order_release);
    call->context.TryCancel();
  }
}

Connection GrpcLayer::GetConnection(std::string address) {
  if (stopping_.load(std::memory_order_acquire)) return Connection();
  if (!IsIpAddress(address)) {
    BK_LOG(3, kModule, 0) << "GetConnection, not an IP address: " << address;
    return Connection();
  }
  try {
    bool created = false;
    std::shared_ptr<Peer> peer = PeerFor(address, &created);
    if (!created && IsStale(*peer, peer->channel->GetState(false))) peer = Replace(peer, &created);
    if (created) AwaitFirstContact(peer.get());
    grpc_connectivity_state state = peer->channel->GetState(true);
    if (IsFailed(state)) {
      BK_LOG(1, kModule, 0) << "GetConnection, node unreachable: " << address;
      return Connection();
    }
    return Connection(address);
  } catch (const std::bad_alloc&) {
    BK_LOG(4, kModule, 0) << "GetConnection, malloc failed.";
    return Connection();
  }
}

bool GrpcLayer::SendRequest(const Connection& connection, const std::string& destination,
                            const std::string& payload, HandlerResume* resume, int /*flags*/,
                            int timeoutMs) {
  std::unique_ptr<HandlerResume> owned(resume);
  if (!resume || stopping_.load(std::memory_order_acquire) || connection.IsEmpty()) return false;
  const std::string& address = connection.GetAddress();
  if (!IsValidServiceName(destination)) {
    BK_LOG(3, kModule, 0) << "SendRequest, invalid destination service name: " << destination;
    return false;
  }
  if (!IsIpAddress(address)) {
    BK_LOG(3, kModule, 0) << "SendRequest, not an IP address: " << address;
    return false;
  }
  if (timeoutMs <= 0) return Arm(owned.release(), 0, /*expiredRequest=*/true);
  Call* call;
  grpc::ByteBuffer request;
  try {
    auto fresh = std::make_unique<Call>();
    bool created = false;
    fresh->peer = PeerFor(address, &created);
    fresh->context.set_deadline(DeadlineAfterMs(timeoutMs));
    grpc::Slice slice(payload);
    request = grpc::ByteBuffer(&slice, 1);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    auto route = methods_.find(destination);
    if (route == methods_.end()) {
      route = methods_.emplace(destination, MethodForService(destination)).first;
    }
    fresh->destination = &route->first;
    fresh->method = &route->second;
    call = fresh.release();
    Link(&calls_, call);
    call->resume = owned.release();
  } catch (const std::bad_alloc&) {
    BK_LOG(4, kModule, 0) << "SendRequest, malloc failed.";
    return false;
  }
  // From here on the call is known to Shutdown, which may already be
  // cancelling it: a context cancelled before its call starts cancels the
  // call as it starts, so the completion below still comes.
  call->sentNs = NowNs();
  if (options_.keepaliveTimeMs > 0) Watch(call->peer);
  call->reader =
      call->peer->stub->PrepareUnaryCall(&call->context, *call->method, request, NextQueue());
  call->reader->StartCall();
  call->HandOver();
  call->reader->Finish(&call->reply, &call->status, call);
  return true;
}

bool GrpcLayer::SetAlarm(const Connection& /*connection*/, const std::string& /*destination*/,
                         const std::string& /*payload*/, HandlerResume* resume, int /*flags*/,
                         int delayMs) {
  if (!resume) return false;
  return Arm(resume, delayMs, /*expiredRequest=*/false);
}

bool GrpcLayer::Arm(HandlerResume* resume, int delayMs, bool expiredRequest) {
  std::unique_ptr<HandlerResume> owned(resume);
  if (stopping_.load(std::memory_order_acquire)) return false;
  try {
    auto fresh = std::make_unique<AlarmOp>();
    fresh->expiredRequest = expiredRequest;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    AlarmOp* alarm = fresh.release();
    Link(&alarms_, alarm);
    alarm->resume = owned.release();
    // Set under the lock: Shutdown cancels only alarms that are set.
    alarm->HandOver();
    alarm->alarm.Set(NextQueue(), DeadlineAfterMs(delayMs), alarm);
    return true;
  } catch (const std::bad_alloc&) {
    BK_LOG(4, kModule, 0) << (expiredRequest ? "SendRequest" : "SetAlarm") << ", malloc failed.";
    return false;
  }
}

void GrpcLayer::RunAndDestroy(HandlerResume* resume, std::string payload, ResumeStatus status,
                              bool invoke) {
  if (invoke) {
    try {
      (*resume)(std::move(payload), status);
    } catch (const std::exception& e) {
      BK_LOG(4, kModule, 0) << "resume threw: " << e.what();
    } catch (...) {
      BK_LOG(4, kModule, 0) << "resume threw an unknown exception";
    }
  }
  delete resume;
}

// The cause of a request that ended without a reply, as gRPC told it.
CallEnd GrpcLayer::EndOf(const grpc::Status& status) {
  const grpc::StatusCode code = status.error_code();
  if (code == grpc::StatusCode::CANCELLED && stopping_.load(std::memory_order_acquire)) {
    return CallEnd{Status::Aborted("the communication layer is shutting down"),
                   TransportFailure::kOther};
  }
  const TransportFailure kind = ClassifyTransportFailure(code, status.error_message());
  // One refused handshake per request that ended on it: counted from the
  // request's own end, whatever gRPC logs about it.
  if (kind == TransportFailure::kTls)
    metrics::Count(CommMetrics(), &CommSeries::tlsHandshakesRefused);
  return TransportCallEnd(kind, status.error_message());
}

void GrpcLayer::CallDone(Call* call) {
  NoteCallEnd(call);
  std::string payload;
  ResumeStatus status = RESUME_TIMEOUT;
  CallEnd end;
  try {
    if (call->status.ok()) {
      call->peer->missed.store(0, std::memory_order_relaxed);
      if (Flatten(call->reply, &payload)) {
        status = RESUME_OK;
      } else {
        BK_LOG(3, kModule, 0) << "reply from " << call->peer->address << " to " << *call->method
                              << " cannot be read";
        end.status = Status::Corruption("the reply of " + call->peer->address + " to " +
                                        *call->destination + " cannot be read");
      }
    } else {
      grpc::StatusCode code = call->status.error_code();
      bool expected = code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                      code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::CANCELLED;
      if (code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE) {
        call->peer->missed.fetch_add(1, std::memory_order_relaxed);
      }
      if (IsKeepaliveClose(call->status))
        metrics::Count(CommMetrics(), &CommSeries::keepaliveCloses);
      BK_LOG(expected ? 1 : 3, kModule, 0)
          << "request to " << call->peer->address << " " << *call->method
          << " ended without reply, code " << static_cast<int>(code) << ": "
          << call->status.error_message();
      end = EndOf(call->status);
    }
  } catch (const std::bad_alloc&) {
    BK_LOG(4, kModule, 0) << "CallDone, malloc failed.";
    payload.clear();
    status = RESUME_TIMEOUT;
    end = CallEnd{};
  }
  if (options_.onCallEnd) {
    try {
      options_.onCallEnd(GrpcCallEnd{call->peer->address, *call->destination,
                                     static_cast<int>(call->status.error_code()),
                                     call->status.error_message(), payload});
    } catch (...) {
      BK_LOG(3, kModule, 0) << "call observer threw; ignored";
    }
  }
  // A resume that takes the cause gets it; one that cannot be told (memory
  // ran out above) keeps what its status says.
  if (status == RESUME_OK || !end.status.ok()) ReportCallEnd(call->resume, end);
  RunAndDestroy(call->resume, std::move(payload), status, true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unlink(&calls_, call);
  }
  delete call;
}

void GrpcLayer::AlarmDone(AlarmOp* alarm, bool fired) {
  if (alarm->expiredRequest) {
    // A request: it times out whether its alarm fired or was cancelled.
    RunAndDestroy(alarm->resume, std::string(), RESUME_TIMEOUT, true);
  } else {
    bool invoke = fired && !stopping_.load(std::memory_order_acquire);
    RunAndDestroy(alarm->resume, std::string(), RESUME_OK, invoke);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unlink(&alarms_, alarm);
  }
  delete alarm;
}

void GrpcLayer::Shutdown() {
  if (OnLayerThread()) {
    // It would wait for this very resume to return.
    BK_LOG(4, kModule, 0) << "Shutdown called on a completion thread; refused (it would wait for "
                             "itself)";
    return;
  }
  std::lock_guard<std::mutex> serial(shutdownMu_);
  if (workers_.empty()) return;
  StopWatchdog();
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_.store(true, std::memory_order_release);
    for (Op* op = calls_; op; op = op->next) static_cast<Call*>(op)->context.TryCancel();
    for (Op* op = alarms_; op; op = op->next) static_cast<AlarmOp*>(op)->alarm.Cancel();
    idle_.wait(lock, [this] { return outstanding_ == 0; });
  }
  for (auto& q : queues_) q->Shutdown();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

}  // namespace bk
