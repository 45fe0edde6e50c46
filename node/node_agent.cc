/*
 * Serves generic gRPC calls with one completion queue and one Serve thread per configured thread.
 * Start builds the server, posts kListenersPerQueue CallHandlers on each queue and starts the
 * Serve loops. A handler whose call arrives posts its replacement, reads the request bytes and
 * passes them to Answer. Answer routes by service name, parses a BasicCommand, applies the term
 * fence and serializes the service's reply. Handlers count their outstanding tags and delete
 * themselves at zero, and live_ counts the handlers so Stop can wait for them. Delayed replies use
 * per-handler alarms listed in delaying_ so that Stop can cancel them.
 */
#include "node/node_agent.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "dispatch/leader_fence.h"
#include "node/layer_keepalive.h"
#include "node/node_agent_service.h"
#include "platform/comm/grpc_log.h"
#include "platform/log/safe_output.h"
#include "platform/text/random_hex.h"
#include "proto/node_protocol.h"
#include "support/log.h"

namespace bk {
namespace {

const std::string kModule = "NodeAgent";
constexpr int kListenersPerQueue = 4;  // calls a queue can accept at once

Status RandomSession(std::string* session) {
  // RandomHex's error code is kept and its message replaced by one that names the session.
  const Status drawn = RandomHex(16, session);
  if (!drawn.ok()) return Status(drawn.code(), "no random source for the session identifier");
  return Status::Ok();
}

// The steady clock keeps heartbeat ages unaffected by changes to the wall clock.
int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped gives an empty request string.
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// One call: waits for it, reads the request, answers (at once, after the
// configured delay, or never) and deletes itself once gRPC has returned
// every tag it was given. All events of a handler arrive on the one queue
// and thread it was created for, so it needs no lock of its own.
class NodeAgent::CallHandler {
 public:
  // There is one Tag per event, held in tags_, so a tag pointer returned by the queue names both
  // the handler and the operation that completed. kEventCount sizes the array.
  enum Event { kRequest, kRead, kDelay, kFinish, kDone, kEventCount };
  struct Tag {
    CallHandler* handler;
    Event event;
  };

  CallHandler(NodeAgent* agent, grpc::ServerCompletionQueue* cq)
      : agent_(agent), cq_(cq), stream_(&context_) {
    for (int e = 0; e < kEventCount; ++e) tags_[e] = Tag{this, static_cast<Event>(e)};
  }

  void Begin() {
    context_.AsyncNotifyWhenDone(&tags_[kDone]);
    // The done tag is not counted yet; it is counted only when kRequest succeeds. A request that
    // never starts returns just its request tag, and pending_ falls to 0.
    pending_ = 1;
    agent_->service_->RequestCall(&context_, &stream_, cq_, cq_, &tags_[kRequest]);
  }

  // Arms the delay alarm (called by NodeAgent::ArmDelay under its lock).
  void SetAlarm(gpr_timespec deadline) { alarm_.Set(cq_, deadline, &tags_[kDelay]); }
  void CancelAlarm() { alarm_.Cancel(); }

  void On(Event event, bool ok) {
    // Every event returns exactly one tag. Each async operation started below adds one to pending_
    // first.
    --pending_;
    switch (event) {
      case kRequest:
        if (ok) {
          ++pending_;  // the done tag comes for every started call
          // The replacement listener is posted before reading, so the queue keeps the same number
          // of handlers waiting for calls.
          agent_->Listen(cq_);
          ++pending_;
          stream_.Read(&request_, &tags_[kRead]);
        }
        break;
      case kRead:
        if (ok) {
          Answer();
        } else {
          FinishWith(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
        }
        break;
      case kDelay:
        // The handler leaves delaying_ before it replies, so Stop will not cancel the alarm of a
        // handler that may be deleted soon. ok is false when Stop cancelled the alarm.
        agent_->Disarm(this);
        if (ok) {
          Reply();
        } else {
          FinishWith(grpc::Status(grpc::StatusCode::UNAVAILABLE, "node agent stopping"));
        }
        break;
      case kFinish:
      case kDone:
      case kEventCount:
        break;
    }
    if (pending_ == 0) {
      // `this` is gone after delete, so the agent is copied first. HandlerGone comes after the
      // delete so Stop's wait ends only once every handler is destroyed.
      NodeAgent* agent = agent_;
      delete this;
      agent->HandlerGone();
    }
  }

 private:
  void Answer() {
    std::string reply;
    // This runs on the serving thread, so a slow service holds back every other call on this queue
    // and its heartbeat.
    grpc::StatusCode code = agent_->Answer(context_.method(), Flatten(request_), &reply);
    request_.Clear();
    if (code != grpc::StatusCode::OK) {
      FinishWith(grpc::Status(code, code == grpc::StatusCode::UNIMPLEMENTED
                                        ? "no such service on this node"
                                        : "the service failed"));
      return;
    }
    grpc::Slice slice(reply);
    reply_ = grpc::ByteBuffer(&slice, 1);
    // No tag is posted here, so only the done tag is pending. The handler stays until the deadline
    // or Stop's Shutdown returns that tag.
    if (agent_->options_.dropReplies) return;  // the caller's deadline ends the call
    if (agent_->options_.replyDelayMs > 0) {
      // The alarm tag is counted before ArmDelay and uncounted if ArmDelay refuses because the
      // agent is stopping.
      ++pending_;
      if (agent_->ArmDelay(this)) return;
      --pending_;
      // Stopping: the answer is not due yet and never will be.
      FinishWith(grpc::Status(grpc::StatusCode::UNAVAILABLE, "node agent stopping"));
      return;
    }
    Reply();
  }

  void Reply() {
    ++pending_;
    // The reply and the OK status go in one operation, which returns the single kFinish tag.
    stream_.WriteAndFinish(reply_, grpc::WriteOptions(), grpc::Status::OK, &tags_[kFinish]);
  }

  void FinishWith(const grpc::Status& status) {
    ++pending_;
    stream_.Finish(status, &tags_[kFinish]);
  }

  NodeAgent* const agent_;
  grpc::ServerCompletionQueue* const cq_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  grpc::Alarm alarm_;
  Tag tags_[kEventCount];
  int pending_ = 0;  // tags given to gRPC and not yet returned
};

NodeAgent::NodeAgent(NodeAgentOptions options) : options_(std::move(options)) {}

NodeAgent::~NodeAgent() { Stop(); }

bool NodeAgent::AddService(const std::string& name, std::unique_ptr<NodeService> service) {
  // started_ is read only on the configuring thread, which is also the one that calls Start.
  if (started_ || !service || !IsValidServiceName(name)) return false;
  services_[name] = std::move(service);
  return true;
}

Status NodeAgent::Start() {
  if (started_) return Status::FailedPrecondition("node agent already started");
  // Every option is checked before any side effect, so a bad option leaves the agent unstarted.
  if (!IsIpAddress(options_.listenIp)) {
    return Status::InvalidArgument("listen address is not an IP address: " + options_.listenIp);
  }
  if (options_.port < 0 || options_.port > 65535) {
    return Status::InvalidArgument("port must be 0..65535");
  }
  if (options_.threads < 1 || options_.threads > 64) {
    return Status::InvalidArgument("threads must be 1..64");
  }
  if (options_.heartbeatMs < 1 || options_.heartbeatMs > 60000) {
    return Status::InvalidArgument("heartbeat must be 1..60000 ms");
  }
  if (options_.replyDelayMs < 0) {
    return Status::InvalidArgument("reply delay must not be negative");
  }

  RouteGrpcLogsIfAllowed();
  if (options_.useTls) CountServerHandshakeRefusals();
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (options_.useTls) {
    TlsMaterial material;
    // ReloadTls uses the same rule, so a reload reads the same files.
    TlsFiles files = options_.tls.empty() ? TlsFiles::Default() : options_.tls;
    BK_RETURN_IF_ERROR(LoadTlsMaterial(files, &material));
    StatusOr<std::shared_ptr<ReloadableServerCredentials>> made =
        ReloadableServerCredentials::Create(material);
    if (!made.ok()) return made.status();
    tlsCredentials_ = std::move(made).value();
    creds = tlsCredentials_;
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  std::string session;
  BK_RETURN_IF_ERROR(RandomSession(&session));
  identity_.set_nodeip(options_.listenIp);
  identity_.set_upsessionid(session);
  // The session now lives in identity_, and the local copy is wiped.
  wipeString(session);
  identity_.set_registername(options_.registerName);
  identity_.set_managementip(options_.managementIp);
  // One the owner added under this name before Start stays (tests observe
  // what reaches a node that way).
  if (services_.count(kNodeAgentService) == 0) {
    services_[kNodeAgentService] = std::make_unique<NodeAgentService>(identity_);
  }
  if (options_.hostLunService) {
    // Plain assignment, so this replaces any service added earlier under the LUN service's name.
    services_[kLunWwnService] = MakeLunWwnService(options_.wwnTableFile);
  }

  service_ = std::make_unique<grpc::AsyncGenericService>();
  // The standard grpc.health.v1.Health service, answering SERVING, for probes
  // and load balancers.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // One agent per address: never share the port with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (!options_.defaultPingPolicy) AcceptLayerKeepalive(&builder);
  // BuildAndStart writes the bound port into port_. It stays 0 when no port could be bound, and
  // with options_.port 0 it becomes the free port the system chose.
  builder.AddListeningPort(HostPort(options_.listenIp, options_.port), creds, &port_);
  builder.RegisterAsyncGenericService(service_.get());
  // Completion queues must be added before BuildAndStart.
  for (int i = 0; i < options_.threads; ++i) queues_.push_back(builder.AddCompletionQueue());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    server_.reset();
    queues_.clear();  // never used; destroying a queue shuts it down
    service_.reset();
    port_ = 0;
    return Status::Unavailable("cannot listen on " + HostPort(options_.listenIp, options_.port));
  }
  // started_ is set first because each Listen here posts a handler on the running server.
  started_ = true;
  for (auto& q : queues_) {
    for (int i = 0; i < kListenersPerQueue; ++i) Listen(q.get());
  }
  // There is one beat per queue and thread. The beats are filled with the current time before
  // serving_ turns true, so Responsive never reads an unset slot and is true right after Start.
  beatCount_ = queues_.size();
  beats_.reset(new std::atomic<int64_t>[beatCount_]);
  for (size_t i = 0; i < beatCount_; ++i) beats_[i] = SteadyMillis();
  serving_ = true;
  for (size_t i = 0; i < queues_.size(); ++i) {
    grpc::ServerCompletionQueue* cq = queues_[i].get();
    std::atomic<int64_t>* beat = &beats_[i];
    // Each thread gets its own queue and its own beat slot.
    threads_.emplace_back([this, cq, beat] { Serve(cq, beat); });
  }
  BK_LOG(2, kModule, 0) << "node agent listening on " << HostPort(options_.listenIp, port_)
                        << " register=" << options_.registerName
                        << " session=" << GetSafeOutputString(identity_.upsessionid(), '*', 8);
  return Status::Ok();
}

void NodeAgent::Serve(grpc::ServerCompletionQueue* cq, std::atomic<int64_t>* beat) {
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    // AsyncNext returns TIMEOUT by this deadline at the latest, so an idle thread still stamps its
    // beat. With heartbeatMs 1000 it stamps about once a second.
    const gpr_timespec wake = gpr_time_add(
        gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(options_.heartbeatMs, GPR_TIMESPAN));
    const auto status = cq->AsyncNext(&tag, &ok, wake);
    // SHUTDOWN comes only after Stop has shut this queue down and it has drained.
    if (status == grpc::CompletionQueue::SHUTDOWN) return;
    if (status == grpc::CompletionQueue::GOT_EVENT) {
      auto* t = static_cast<CallHandler::Tag*>(tag);
      t->handler->On(t->event, ok);
    }
    // The beat is stamped after the event is handled, so a thread stuck inside a service keeps a
    // stale beat.
    beat->store(SteadyMillis(), std::memory_order_relaxed);
  }
}

bool NodeAgent::Responsive(std::chrono::milliseconds within) const {
  if (!serving_) return false;
  // For example, with within 3000 ms and now 10000, since is 7000. A thread last stamped at 6500
  // makes the agent unresponsive.
  const int64_t since = SteadyMillis() - within.count();
  for (size_t i = 0; i < beatCount_; ++i) {
    if (beats_[i].load(std::memory_order_relaxed) < since) return false;
  }
  return true;
}

Status NodeAgent::ReloadTls() {
  // Only Start with useTls sets tlsCredentials_.
  if (!tlsCredentials_) return Status::FailedPrecondition("the node agent serves without TLS");
  TlsMaterial material;
  const TlsFiles files = options_.tls.empty() ? TlsFiles::Default() : options_.tls;
  Status loaded = LoadTlsMaterial(files, &material);
  if (!loaded.ok()) {
    BK_LOG(4, kModule, 0) << "TLS certificate not reloaded, still serving the previous one: "
                          << loaded.message();
    return loaded;
  }
  // Connections already open keep the material they were served; only new ones get this pair.
  tlsCredentials_->Replace(material);
  BK_LOG(2, kModule, 0) << "TLS certificate reloaded from " << files.certFile
                        << "; new connections are served with it";
  return Status::Ok();
}

void NodeAgent::Listen(grpc::ServerCompletionQueue* cq) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The handler is counted before it exists, so Stop's wait for zero cannot end while a handler
    // is still being posted.
    ++live_;
  }
  (new CallHandler(this, cq))->Begin();
}

void NodeAgent::HandlerGone() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--live_ == 0) gone_.notify_all();
}

bool NodeAgent::ArmDelay(CallHandler* handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stop sets stopping_ and cancels every alarm in delaying_ under this same lock. So an alarm is
  // either armed before that cancel, and cancelled by it, or refused here; none outlives Stop.
  if (stopping_) return false;
  delaying_.insert(handler);
  handler->SetAlarm(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                 gpr_time_from_millis(options_.replyDelayMs, GPR_TIMESPAN)));
  return true;
}

void NodeAgent::Disarm(CallHandler* handler) {
  std::lock_guard<std::mutex> lock(mu_);
  delaying_.erase(handler);
}

grpc::StatusCode NodeAgent::Answer(const std::string& method, const std::string& request,
                                   std::string* reply) {
  std::string name = ServiceOfMethod(method);
  // An empty service name counts as not hosted, without a lookup.
  auto it = name.empty() ? services_.end() : services_.find(name);
  if (it == services_.end()) {
    BK_LOG(3, kModule, 0) << "call to a service this node does not host: " << method;
    return grpc::StatusCode::UNIMPLEMENTED;
  }
  BasicCommand command;
  BasicCommand answer;
  if (!command.ParseFromString(request)) {
    // A failed answer the caller can tell from a good one, never an empty "OK".
    BK_LOG(3, kModule, 0) << "request to " << name << " is not a BasicCommand (" << request.size()
                          << " bytes); answering result code "
                          << NodeAgentService::kResultUnknownCommand;
    // The gRPC status is still OK, and the failure is carried in the resultCode.
    answer.MutableExtension(GenericReply::cmd)
        ->add_resultcode(NodeAgentService::kResultUnknownCommand);
  } else if (uint64_t newest = 0; !termFence_.Admit(command.term(), &newest)) {
    // From a deposed leader: nothing of it is carried out.
    BK_LOG(3, kModule, 0) << "refused a command of term " << command.term() << " to " << name
                          << ": term " << newest << " is newer";
    if (command.has_requestnumber()) answer.set_requestnumber(command.requestnumber());
    answer.set_commandcode(command.commandcode());
    answer.set_term(newest);
    answer.MutableExtension(GenericReply::cmd)->add_resultcode(kResultTermRefused);
  } else {
    try {
      // An exception becomes INTERNAL, and no partial reply is serialized.
      it->second->Handle(command, &answer);
    } catch (const std::exception& e) {
      BK_LOG(4, kModule, 0) << "service " << name << " failed: " << e.what();
      return grpc::StatusCode::INTERNAL;
    }
  }
  if (!answer.SerializeToString(reply)) {
    BK_LOG(4, kModule, 0) << "service " << name << " gave a reply that cannot be serialized";
    return grpc::StatusCode::INTERNAL;
  }
  return grpc::StatusCode::OK;
}

void NodeAgent::Stop() {
  // Stop calls are serialized. A second call finds server_ already reset and returns.
  std::lock_guard<std::mutex> serial(stopMu_);
  if (!server_) return;
  // Responsive turns false as soon as stopping begins.
  serving_ = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // A cancelled alarm returns ok false, so its handler finishes with UNAVAILABLE instead of
    // replying.
    for (CallHandler* h : delaying_) h->CancelAlarm();
  }
  // Cancels the calls still open at once; waiting listeners return.
  server_->Shutdown(gpr_now(GPR_CLOCK_MONOTONIC));
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Handlers still receive their tags through the queues and the running Serve threads. The
    // queues are shut only once every handler has been destroyed.
    gone_.wait(lock, [this] { return live_ == 0; });
  }
  // Each Serve loop drains its queue, gets SHUTDOWN and returns, so the joins below end.
  for (auto& q : queues_) q->Shutdown();
  for (auto& t : threads_) t.join();
  threads_.clear();
  server_.reset();
  queues_.clear();
  service_.reset();
  BK_LOG(2, kModule, 0) << "node agent on " << HostPort(options_.listenIp, port_) << " stopped";
}

}  // namespace bk
