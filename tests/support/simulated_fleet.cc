/*
 * Runs the answering side of a simulated fleet in forked child processes. Start maps a per-node
 * Slot array that this process shares with its children, picks one free port, and forks one agent
 * process per kNodesPerAgent addresses. It waits for each agent to report that its gRPC server
 * listens. Each agent finds the called node from the authority the client dialed, and reads that
 * node's generation and silence from the shared slots when it answers. The owner changes those
 * slots through Restart and SetSilent. Closing the hold pipe's write end in Stop makes every agent
 * shut down, and Stop then reaps them.
 */
#include "tests/support/simulated_fleet.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <new>

#include "node/layer_keepalive.h"
#include "node/node_agent_service.h"
#include "platform/comm/mutex_cycle_checks.h"
#include "platform/comm/node_address.h"
#include "proto/bkcore.pb.h"
#include "tests/support/free_port.h"

namespace bk {
namespace testing {

const char SimulatedFleet::kSession[] = "bench-session";

// Packs 250 nodes per third octet and numbers the last octet from 1, so node 254 is 127.10.1.5.
std::string FleetAddress(int i) {
  return "127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string FlattenBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  buffer.Dump(&slices);
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Generation 0 gives kSession itself; generation 2 gives bench-session-2.
std::string FleetSession(uint32_t generation) {
  std::string session = SimulatedFleet::kSession;
  if (generation > 0) session += "-" + std::to_string(generation);
  return session;
}

namespace {

// The node a call was made to, from its authority "127.10.a.b:port"; -1
// when it names none of the fleet's addresses.
int NodeOfAuthority(const std::string& authority) {
  unsigned a = 0, b = 0;
  if (std::sscanf(authority.c_str(), "127.10.%u.%u", &a, &b) != 2 || b == 0) return -1;
  return static_cast<int>(a * 250 + b - 1);
}

// One agent process's answering side: the NodeAgent service of each session
// its nodes have had, made on first use.
class AgentService : public grpc::CallbackGenericService {
 public:
  AgentService(SimulatedFleet::Slot* slots, int nodes) : slots_(slots), nodes_(nodes) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Answers `request` as node `node` does now; false when it is silent.
  bool Answer(int node, const BasicCommand& request, BasicCommand* reply) {
    // A node outside [0, nodes_), such as -1 for an unknown authority, is answered as a node that
    // was never restarted.
    uint32_t generation = 0;
    if (node >= 0 && node < nodes_) {
      if (slots_[node].silent.load()) {
        // Counts the request in the shared slot, so the owner can see through Held that it
        // arrived.
        slots_[node].held.fetch_add(1);
        return false;
      }
      generation = slots_[node].generation.load();
    }
    ServiceOf(generation).Handle(request, reply);
    return true;
  }

 private:
  // One service per generation is made on first use and shared by every node of this process at
  // that generation. The map keeps each service at a stable address, so the returned reference
  // stays valid after the lock is released.
  NodeAgentService& ServiceOf(uint32_t generation) {
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<NodeAgentService>& service = services_[generation];
    if (!service) {
      NodeIdentity id;
      id.set_upsessionid(FleetSession(generation));
      service = std::make_unique<NodeAgentService>(id);
    }
    return *service;
  }

  SimulatedFleet::Slot* const slots_;
  const int nodes_;
  std::mutex mu_;
  std::map<uint32_t, std::unique_ptr<NodeAgentService>> services_;
};

// One call: read the command, answer it (or, for a silent node, hold it until
// the caller gives up).
class AgentReactor : public grpc::ServerGenericBidiReactor {
 public:
  AgentReactor(AgentService* service, int node) : service_(service), node_(node) {
    // Reads the call's single request as soon as the reactor exists.
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    // No message arrived, as when the client closed its side, so the call ends with OK.
    if (!ok) return FinishOnce(grpc::Status::OK);
    BasicCommand request;
    request.ParseFromString(FlattenBuffer(request_));
    BasicCommand reply;
    if (!service_->Answer(node_, request, &reply)) {
      // OnCancel may run before or after this point. Both sides set their flag under mu_, and
      // whichever comes second finishes the call with CANCELLED.
      std::lock_guard<std::mutex> lock(mu_);
      held_ = true;
      if (cancelled_) FinishLocked(grpc::Status::CANCELLED);
      return;
    }
    grpc::Slice slice(reply.SerializeAsString());
    response_ = grpc::ByteBuffer(&slice, 1);
    std::lock_guard<std::mutex> lock(mu_);
    // finished_ makes Finish or StartWriteAndFinish run at most once per call.
    if (finished_) return;
    finished_ = true;
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnCancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    // A call that is being answered is left to OnReadDone; only a held call is finished here.
    if (held_) FinishLocked(grpc::Status::CANCELLED);
  }
  // CreateReactor makes each reactor with new, and gRPC calls OnDone last, so the reactor deletes
  // itself here.
  void OnDone() override { delete this; }

 private:
  void FinishOnce(const grpc::Status& status) {
    std::lock_guard<std::mutex> lock(mu_);
    FinishLocked(status);
  }
  void FinishLocked(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    Finish(status);
  }

  AgentService* service_;
  const int node_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mu_;
  bool held_ = false, cancelled_ = false, finished_ = false;
};

grpc::ServerGenericBidiReactor* AgentService::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  // All of a process's addresses share one port, so the host the client dialed is what names the
  // node.
  return new AgentReactor(this, NodeOfAuthority(ctx->host()));
}

// An agent process: a server on nodes [first, last) at `port`. Reports 1 once
// it listens (0 on failure); runs until `hold` is closed.
int RunAgentProcess(SimulatedFleet::Slot* slots, int nodes, int first, int last, int port, int hold,
                    int report) {
  AgentService service(slots, nodes);
  grpc::ServerBuilder builder;
  for (int i = first; i < last; ++i) {
    // Every address listens on the same port.
    builder.AddListeningPort(HostPort(FleetAddress(i), port), grpc::InsecureServerCredentials());
  }
  AcceptLayerKeepalive(&builder);
  // The standard health service, as the node agent has: the layer's liveness
  // probe, which a silent node's server still answers.
  grpc::EnableDefaultHealthCheckService(true);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  int ok = server ? 1 : 0;
  // Tells the parent whether the server started. The parent blocks on this pipe before it forks
  // the next agent.
  if (write(report, &ok, sizeof ok) != sizeof ok) ok = 0;
  close(report);
  char c;
  // Blocks until every write end of the hold pipe is closed, either by Stop or by the owner's
  // exit.
  while (read(hold, &c, 1) > 0) {
  }
  if (server) server->Shutdown();
  return ok ? 0 : 1;
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Aims for 2^20 descriptors, capped at the kernel's fs.nr_open ceiling.
  rlim_t want = 1 << 20;
  std::ifstream nrOpen("/proc/sys/fs/nr_open");
  long max = 0;
  if (nrOpen >> max && max > 0) want = std::min<rlim_t>(want, static_cast<rlim_t>(max));
  // Raising the hard limit needs privilege. When it fails or is not needed, the soft limit is
  // raised to the current hard limit.
  if (limit.rlim_max < want) {
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;  // root with the right to
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::unique_ptr<SimulatedFleet> SimulatedFleet::Start(int nodes, std::string* error) {
  std::unique_ptr<SimulatedFleet> fleet(new SimulatedFleet());
  fleet->nodes_ = nodes;
  // The forked agents inherit a shared anonymous mapping, so a write to a slot on either side is
  // seen by the other. At least one slot is mapped, so the length is never zero.
  void* shared = mmap(nullptr, sizeof(Slot) * std::max(nodes, 1), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    *error = "cannot map the fleet's shared state";
    return nullptr;
  }
  fleet->slots_ = static_cast<Slot*>(shared);
  // Constructs the atomics in place in the raw mapping.
  for (int i = 0; i < nodes; ++i) new (&fleet->slots_[i]) Slot();
  fleet->port_ = FreePort(FleetAddress(0));
  int hold[2];
  if (fleet->port_ == 0 || pipe(hold) != 0) {
    *error = "no free port or pipe for the fleet";
    return nullptr;
  }
  fleet->hold_ = hold[1];
  // For 12,000 nodes this forks agents for [0, 5000), [5000, 10000) and [10000, 12000).
  for (int first = 0; first < nodes; first += kNodesPerAgent) {
    int report[2];
    if (pipe(report) != 0) {
      *error = "no pipe for an agent process";
      close(hold[0]);
      return nullptr;
    }
    const pid_t agent = fork();
    if (agent == 0) {
      // The child closes its copy of the write end; without this, its read of hold[0] would never
      // see end of file.
      close(hold[1]);
      close(report[0]);
      _exit(RunAgentProcess(fleet->slots_, nodes, first, std::min(nodes, first + kNodesPerAgent),
                            fleet->port_, hold[0], report[1]));
    }
    close(report[1]);
    if (agent < 0) {
      close(report[0]);
      close(hold[0]);
      *error = "cannot fork an agent process";
      return nullptr;
    }
    fleet->agents_.push_back(agent);
    int ok = 0;
    const bool started = read(report[0], &ok, sizeof ok) == sizeof ok && ok == 1;
    close(report[0]);
    if (!started) {
      close(hold[0]);
      *error = "cannot start the agent process for nodes from " + std::to_string(first);
      // Returning null destroys the fleet, whose destructor closes hold_ and reaps the agents
      // already forked.
      return nullptr;
    }
  }
  // Only the agents keep the read end now, so closing hold_ alone is enough to end them.
  close(hold[0]);
  return fleet;
}

SimulatedFleet::~SimulatedFleet() {
  Stop();
  if (slots_) munmap(slots_, sizeof(Slot) * std::max(nodes_, 1));
}

void SimulatedFleet::Stop() {
  if (hold_ >= 0) close(hold_);
  hold_ = -1;
  for (pid_t agent : agents_) waitpid(agent, nullptr, 0);
  agents_.clear();
}

std::string SimulatedFleet::Session(int i) const {
  return FleetSession(slots_[i].generation.load());
}

// The pre-increment returns the new generation: 0 becomes 1 and gives bench-session-1. Agents read
// the generation per request, so the node's next answer carries the new session.
std::string SimulatedFleet::Restart(int i) { return FleetSession(++slots_[i].generation); }

void SimulatedFleet::SetSilent(int i, bool silent) { slots_[i].silent.store(silent ? 1 : 0); }

uint32_t SimulatedFleet::Held(int i) const { return slots_[i].held.load(); }

}  // namespace testing
}  // namespace bk
