// GrpcLayer: the communication layer between cluster nodes, over gRPC.
//
// Requests. A node is addressed by its IP; every node agent listens on the
// same configured port. SendRequest makes one generic unary gRPC call to the
// method "/bkcore.<destination>/Call" of that node (see node_address.h),
// carrying the payload bytes (a serialized BasicCommand); the reply bytes are
// the payload handed to the resume with RESUME_OK. The time-out is in
// milliseconds and becomes the call's gRPC deadline; a call that ends without
// a reply for any reason (deadline, unreachable or refusing peer, cancelled,
// unknown service, shutdown) completes with RESUME_TIMEOUT and an empty
// payload, no later than its deadline plus the completion slack: the time for
// gRPC's deadline timer to fire and a completion thread to pick the event up,
// a few milliseconds on an idle host (more when every completion thread is
// busy inside resumes). A call to a refusing or failed node ends at once. A
// request with a time-out <= 0 is not sent: it is accepted and completes with
// RESUME_TIMEOUT at once. The integer `flags` argument is reserved and
// ignored. A resume that is a CallEndResume (call_end.h) is told the cause
// of its request's end before it runs: kUnavailable for a refused
// connection, no route or a lost one, kDeadlineExceeded for a silent node,
// kPermissionDenied for a refused TLS handshake (also counted in
// bkcore_comm_tls_handshakes_refused_total), kNotFound for a service the node
// does not offer, kCorruption for a reply that cannot be read, kAborted at
// shutdown; the message is gRPC's own words.
//
// Alarms. SetAlarm ignores its connection, destination and payload and
// invokes the resume once after `delayMs` milliseconds (<= 0: as soon as a
// completion thread is free). Alarms are grpc::Alarm timers on the layer's
// completion queues.
//
// Threads. Completions and alarms run on the layer's completion threads
// (Options::completionThreads, each polling its own queue; requests and
// alarms are spread over them in turn), possibly concurrently, never inside
// the call that handed the resume over. The threads carry a LayerThreadMark
// (layer_thread.h). Every member may be called from any thread, resumes
// included, except Shutdown and the destructor, which wait for running
// resumes: Shutdown called on a completion thread writes a level-4 record and
// returns without shutting down; the destructor must not run there.
//
// Ownership. SendRequest and SetAlarm take the resume whatever they return.
// They return false, destroying it uninvoked, when nothing was sent or armed:
// the layer is stopping, the connection is empty or not an IP address, the
// destination is not a valid service name, or memory ran out. True means the
// resume will be invoked exactly once and then destroyed. A resume that throws
// is still destroyed; the exception is logged and dropped.
//
// Connections. GetConnection(ip) is cheap. The layer keeps one gRPC channel
// per address, created on first use and dropped when nobody asked for the
// node for Options::idleChannelDropMs (a node that left the cluster; asked
// again, it is a first contact). A known address is answered from its channel's state without
// waiting: a channel in failure is reported unreachable (empty Connection) at
// once; a ready, idle or connecting channel is reported reachable (a request
// on a connecting channel waits for the connection within its own deadline).
// Reconnection back-off is capped by Options::reconnectBackoffMaxMs.
//
// Silent nodes. A node whose cable is pulled, or that is partitioned away,
// does not refuse: its packets vanish, TCP backs its retransmissions off
// exponentially, and a connection that looked ready would carry nothing for
// seconds after the network healed. Two things keep that short:
//  - The layer's liveness watchdog (one thread per layer). A connection with
//    requests in flight that heard nothing from its peer for
//    Options::keepaliveTimeMs, and for the answer time below (a request is
//    not probed before it is overdue), gets a probe: a health check call
//    ("/grpc.health.v1.Health/Check") that the peer's gRPC server answers by
//    itself (a server without the health service answers UNIMPLEMENTED, which
//    counts the same); one probe at a time per connection, and at most two
//    after each request sent on it (a request that takes longer than that is
//    then left to its deadline, as gRPC's keepalive left it). Anything heard
//    from the peer after the probe (its answer, a reply, a status) proves the
//    connection alive. When nothing was heard for the answer time since the
//    probe, the connection is dead: its
//    requests end at once (gRPC code UNAVAILABLE, "keepalive watchdog
//    timeout") and the node gets a fresh channel (below). The answer time
//    follows the round trips the layer measures on all its connections (the
//    probes' and the replies'; a reply's includes the peer's work, so a slow
//    command lengthens it, never beyond the ceiling), the
//    way TCP's retransmission time-out follows its round trips: smoothed
//    value plus four times its variation (liveness_estimator.h); while other
//    connections wait too, it is at least the time the host takes to answer
//    them at the rate answers come in, and it is at least twice the age of
//    the oldest request answered in the last seconds (while live peers answer
//    requests that old, a probe younger than that proves nothing;
//    connection_liveness.h); always at least Options::keepaliveTimeoutMs and
//    at most Options::keepaliveTimeoutMaxMs. When every connection waits and nothing
//    is answered (every peer silent at once, or this host stalled), they are
//    found after twice the ceiling (probed once overdue, then the answer
//    time), or by their deadlines. On an
//    idle host a request to a node that went silent ends after about
//    keepaliveTimeMs plus keepaliveTimeoutMs (two seconds by default); on a
//    loaded host, where a live peer (or this process) answers late, the
//    answer time grows with the round trips instead of cutting live requests,
//    and a silent peer among them is found after about twice the answer
//    time, or by its request's deadline.
//    A connection still being set up is not probed (the request waits for
//    it within its own deadline).
//  - A channel that failed, or whose last request ended without a reply
//    (even one that still looks ready: its connection may hold the request
//    in TCP back-off), is replaced by a fresh one when GetConnection is asked
//    for its node, at most once per Options::freshChannelMinAgeMs (a refusing
//    node costs one connection attempt per pass). A fresh channel connects
//    at once (rather than when the old one's back-off and pending
//    retransmissions allow) and is awaited like a first contact, so a node
//    whose outage ended, however short it was, is answered at the next pass
//    that asks for it, and a refusing node is still reported unreachable.
//    In-flight requests finish on the channel they were sent on.
// Peers with gRPC's default ping policy. A gRPC server of default settings
// permits no pings on a connection without calls and closes a connection
// that pings more than three times between its own writes (GOAWAY
// "too_many_pings"). The layer sends no HTTP/2 pings at all (its probes are
// calls), and lets gRPC re-send a request whose connection closed before it
// was written, or that the peer's GOAWAY reports unprocessed, on a new
// connection within its deadline (gRPC's transparent retry); nothing is sent
// twice to a node that may have processed it.
// keepaliveTimeMs 0 turns both off (the behaviour of plain gRPC channels):
// no watchdog thread, no probes.
// Only the first contact with an address waits, for
// the connection attempt to succeed or fail, and at most
// Options::firstContactBudgetMs: a refusing node fails within a round trip
// and is reported unreachable, a live one is reported once connected. A
// silent node (one that drops packets) would make each first contact wait
// the whole budget, so such waits are drawn from one allowance shared by
// every caller: it holds at most one budget, refills at a tenth of real time,
// and is charged only for waits that ended with the node still silent (a
// node that accepted or refused was worth waiting for). A first contact
// waits no longer than the allowance holds; one that waits none is answered
// from the channel's state, connecting counting as reachable (a request to
// it then times out by its deadline). A pass asking 1000 addresses of which
// 500 are silent therefore blocks for about one budget plus a tenth of its
// own length, plus the round trips of the nodes that answer, instead of 500
// budgets.
//
// Mutual TLS (optional). With Options::useTls the layer presents its node
// certificate to every node agent and accepts only agents whose certificate
// is signed by the configured CA and names the node's IP (or
// Options::tlsServerName when set). Create fails when the files cannot be
// read, hold no certificate, or the key does not belong to the certificate.
//
// Shutdown. Shutdown (also run by the destructor) refuses new requests and
// alarms, completes every outstanding request with RESUME_TIMEOUT, destroys
// every outstanding alarm without invoking it (an alarm firing at that moment
// is not invoked either), waits until every resume has been destroyed, then
// stops the completion threads (the watchdog thread stops first). Every resume is destroyed exactly
// once.
//
// Process-wide: Create turns off abseil's check of every mutex lock against
// a graph of all mutexes (a debugging aid of abseil builds without NDEBUG,
// whose cost per lock grows with the channels and calls alive).
//
// Failure. Create gives the cause as a bk::Status; once made, the layer
// reports each request's end to its resume (see "Requests").
//
// A process installs the layer with CommunicationLayerAPI::InstallLayer, or
// for a scope with ScopedLayerInstall (scoped_layer_install.h); the
// destructor removes it when it is still installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/comm/call_end.h"
#include "platform/comm/communication_layer_api.h"
#include "platform/comm/node_address.h"
#include "platform/comm/tls_files.h"
#include "platform/status/status.h"

namespace grpc {
class ChannelCredentials;
class CompletionQueue;
class Status;
}  // namespace grpc

namespace bk {

class LivenessEstimator;

// How one request ended, as gRPC saw it, for an observer of every request
// (GrpcLayerOptions::onCallEnd). A request's own resume learns the cause as a
// CallEnd (call_end.h).
struct GrpcCallEnd {
  std::string address;      // the node's IP
  std::string destination;  // the service asked
  int code = 0;             // grpc::StatusCode; 0 (OK): a reply came
  std::string detail;       // gRPC's status message (no payload, no secret)
  std::string payload;      // the reply bytes when code is 0
};

struct GrpcLayerOptions {
  // The port every node agent listens on.
  int nodePort = kDefaultNodePort;
  // The port of one node where nodes do not share one (etcd membership
  // records name each agent's port): asked, on any thread, whenever a
  // channel to the node is made, so a node that moved is reached on its new
  // port once its old channel failed. Unset, or 0 for a node: nodePort.
  std::function<int(const std::string& address)> nodePortOf;
  // Threads that run completions and alarms (at least 1).
  int completionThreads = 2;
  // Longest wait of a first contact in GetConnection, in milliseconds (>= 0).
  int firstContactBudgetMs = 200;
  // Upper bound of the reconnection back-off of a failed channel, in ms.
  int reconnectBackoffMaxMs = 1000;
  // Quiet time after which a connection with requests in flight is probed,
  // in ms (see "Silent nodes"); 0: no keepalive and no replacement of silent
  // channels.
  int keepaliveTimeMs = 1000;
  // The probe's answer time follows the measured round trips, within these
  // bounds, in ms (the floor is the answer time of an idle host; a ceiling
  // at or below the floor: a fixed answer time). The ceiling is above the
  // time-out of a pass over thousands of nodes on a loaded host (20 s), so
  // that the keepalive cuts no live request that its deadline would have let
  // finish; when every connection waits and nothing is answered, requests
  // end by their deadline or after twice the ceiling, whichever comes first.
  int keepaliveTimeoutMs = 1000;
  int keepaliveTimeoutMaxMs = 30000;
  // A silent channel is replaced at most this often, in ms.
  int freshChannelMinAgeMs = 1000;
  // The channel of a node that nobody asked for (GetConnection, SendRequest)
  // for this long, in ms, is dropped (a node that left the cluster); 0: kept.
  int idleChannelDropMs = 300000;
  // Mutual TLS with the node agents; `tls` empty means TlsFiles::Default().
  bool useTls = false;
  TlsFiles tls;
  // Name the node certificates are checked against instead of the node's IP.
  std::string tlsServerName;
  // Called on a completion thread as each request ends, before its resume
  // runs; must not call back into the layer. Exceptions are dropped.
  std::function<void(const GrpcCallEnd&)> onCallEnd;
};

class GrpcLayer : public CommunicationLayerAPI {
 public:
  // A started layer, or why there is none: invalid-argument for options out
  // of range, LoadTlsMaterial's Status for TLS files that cannot be used.
  static StatusOr<std::unique_ptr<GrpcLayer>> Create(const GrpcLayerOptions& options);

  GrpcLayer(const GrpcLayer&) = delete;
  GrpcLayer& operator=(const GrpcLayer&) = delete;
  // Shuts down; removes the layer from the process when it is installed.
  ~GrpcLayer() override;

  Connection GetConnection(std::string address) override;
  bool SendRequest(const Connection& connection, const std::string& destination,
                   const std::string& payload, HandlerResume* resume, int flags,
                   int timeoutMs) override;
  bool SetAlarm(const Connection& connection, const std::string& destination,
                const std::string& payload, HandlerResume* resume, int flags, int delayMs) override;

  // See "Shutdown" above. Idempotent; refused (level-4 record) on a
  // completion thread.
  void Shutdown();

  const GrpcLayerOptions& options() const { return options_; }

 private:
  class Op;
  class Call;
  class Probe;
  class AlarmOp;
  struct Peer;

  GrpcLayer(const GrpcLayerOptions& options, std::shared_ptr<grpc::ChannelCredentials> creds);
  void Start();
  void Worker(grpc::CompletionQueue* cq);
  grpc::CompletionQueue* NextQueue();
  // The peer of `address`, created on first use; `created` tells which.
  std::shared_ptr<Peer> PeerFor(const std::string& address, bool* created);
  std::shared_ptr<Peer> NewPeer(const std::string& address);  // peersMu_ held
  // Drops the peers unused for Options::idleChannelDropMs; peersMu_ held.
  void DropIdlePeers(int64_t nowNs);
  // Whether `peer` went silent and should get a fresh channel.
  bool IsStale(const Peer& peer, int state) const;  // a grpc_connectivity_state
  // Puts a fresh peer in place of `stale`, unless another thread already
  // did; `created` tells whether the returned peer is new.
  std::shared_ptr<Peer> Replace(const std::shared_ptr<Peer>& stale, bool* created);
  // Waits for a first contact to settle, within the shared allowance.
  void AwaitFirstContact(Peer* peer);
  void CallDone(Call* call);
  CallEnd EndOf(const grpc::Status& status);
  void AlarmDone(AlarmOp* alarm, bool fired);
  void Link(Op** head, Op* op);    // mu_ held
  void Unlink(Op** head, Op* op);  // mu_ held; wakes Shutdown on the last one
  // Arms an alarm for `resume` (taken whatever the result).
  bool Arm(HandlerResume* resume, int delayMs, bool expiredRequest);
  // The liveness watchdog (see "Silent nodes"): requests in flight counted
  // per connection, the watchdog thread, its probes, and what a request's end
  // tells it.
  void Watch(const std::shared_ptr<Peer>& peer);
  void WatchConnections();
  void StopWatchdog();
  void SendProbe(const std::shared_ptr<Peer>& peer, int64_t nowNs);
  void ProbeDone(Probe* probe);
  void CutConnections(const std::vector<Peer*>& dead);  // takes mu_
  void NoteCallEnd(Call* call);
  // Invokes (when `invoke`) and destroys `resume`, containing exceptions.
  static void RunAndDestroy(HandlerResume* resume, std::string payload, ResumeStatus status,
                            bool invoke);

  const GrpcLayerOptions options_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned> nextQueue_{0};
  std::atomic<bool> stopping_{false};

  std::mutex shutdownMu_;         // serialises Shutdown
  std::mutex mu_;                 // guards the lists below
  std::condition_variable idle_;  // outstanding_ reached 0
  // Requests and alarms handed to gRPC whose resume is not yet destroyed.
  Op* calls_ = nullptr;
  Op* alarms_ = nullptr;
  size_t outstanding_ = 0;
  // The gRPC method of each destination asked so far, made once (a request
  // refers to its entry; entries are never removed).
  std::map<std::string, std::string, std::less<>> methods_;

  std::mutex peersMu_;  // guards peers_
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;
  int64_t lastIdleSweepNs_ = 0;  // peersMu_

  const std::unique_ptr<LivenessEstimator> liveness_;
  std::thread watchdog_;
  std::mutex watchMu_;  // guards the watchdog's list and stop flag
  std::condition_variable watchWake_;
  std::vector<std::shared_ptr<Peer>> watched_;  // connections with requests in flight
  bool watchStop_ = false;
  // Answers heard from peers (replies, statuses, probe answers), ever.
  std::atomic<uint64_t> answers_{0};
  // The age of the oldest request answered since the watchdog last looked.
  std::atomic<int64_t> oldestAnsweredNs_{0};

  std::mutex allowanceMu_;  // guards the first-contact allowance
  int64_t allowanceNs_;
  int64_t allowanceStampNs_;
};

}  // namespace bk
