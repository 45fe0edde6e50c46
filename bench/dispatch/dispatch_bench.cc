// One dispatch pass over the real gRPC layer, next to a raw gRPC fan-out of
// the same calls to the same nodes, in the same run.
//
//   dispatcher: from the start of ExecuteNow to HandleFinishAllCmds, every node
//               pinged with its session (the NodeAgent ping) and answered.
//   raw:        the same pings, one generic unary gRPC call per node on its
//               own channel, sent together and awaited on one completion
//               queue; each reply parsed.
//
// The nodes are N loopback addresses 127.10.x.y, all served by one agent
// process (forked at start, so that its sockets do not count against this
// process's descriptor limit) running a gRPC server that listens on every one
// of them and answers as the node agent's "NodeAgent" service does.
// N = 100, 1000, 5000. Both clients stay connected and their passes alternate
// (which one goes first alternates too), so that load on the machine touches
// both alike. The reported time is the dispatcher's pass; the counters and
// the closing table give the median of each, their ratio (goal <= 1.25) and
// the time per node.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/simple_cmd_dispatcher.h"
#include "node/node_agent_service.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/node_address.h"
#include "platform/comm/scoped_layer_install.h"
#include "platform/log/log_proxy.h"
#include "proto/bkcore.pb.h"
#include "tests/support/free_port.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kSession[] = "bench-session";
const int kMaxNodes = 5000;
const int kTimeoutMs = 30000;

std::string Address(int i) {
  return "127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  buffer.Dump(&slices);
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Answers every call as the node agent's "NodeAgent" service does.
class AgentReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit AgentReactor(bk::NodeAgentService* service) : service_(service) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    BasicCommand request;
    request.ParseFromString(ToString(request_));
    BasicCommand reply;
    service_->Handle(request, &reply);
    grpc::Slice slice(reply.SerializeAsString());
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  bk::NodeAgentService* service_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class AgentService : public grpc::CallbackGenericService {
 public:
  AgentService() : service_(Identity()) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new AgentReactor(&service_);
  }

 private:
  static NodeIdentity Identity() {
    NodeIdentity id;
    id.set_upsessionid(kSession);
    return id;
  }
  bk::NodeAgentService service_;
};

// The agent process: a server on all kMaxNodes addresses. Returns the port
// it listens on (0 on failure); it runs until `hold` is closed.
int RunAgentProcess(int hold, int report) {
  AgentService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    port = bk::testing::FreePort(Address(0));
    grpc::ServerBuilder builder;
    for (int i = 0; i < kMaxNodes; ++i) {
      builder.AddListeningPort(bk::HostPort(Address(i), port), grpc::InsecureServerCredentials());
    }
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  if (!server) port = 0;
  if (write(report, &port, sizeof port) != sizeof port) port = 0;
  close(report);
  char c;
  while (read(hold, &c, 1) > 0) {
  }
  if (server) server->Shutdown();
  return port != 0 ? 0 : 1;
}

int g_agentPort = 0;

// Median pass times, per (kind, N), for the closing table.
std::map<std::string, std::map<int, double>>& Results() {
  static std::map<std::string, std::map<int, double>> results;
  return results;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string PingPayload() {
  BasicCommand cmd;
  cmd.set_commandcode(1);
  cmd.add_upsessionid(kSession);
  cmd.set_requestnumber(0);
  return cmd.SerializeAsString();
}

// ---------------------------------------------------------------------------

class BenchDispatcher : public SimpleCmdDispatcher {
 public:
  explicit BenchDispatcher(NodesList nodes) : nodes_(std::move(nodes)) {}
  NodesList GetNodes() override { return nodes_; }
  void BuildCmd(BasicCommand* cmd) override { cmd->set_commandcode(1); }
  void HandleReply(ClusterNodeID&, GenericReply*) override {}
  void HandleFinishAllCmds() override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // One pass, from its start to its finish report.
  double TimedPass() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = false;
    }
    const Clock::time_point start = Clock::now();
    ExecuteNow();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return finished_; });
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  size_t Answered() {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    size_t n = 0;
    for (const auto& e : nodeMap) n += e.second.cmdStatus == NodeCmdStatus::CMD_RECIEVED_RESPONSE;
    return n;
  }

 private:
  NodesList nodes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------

struct RawCall {
  grpc::ClientContext context;
  grpc::ByteBuffer reply;
  grpc::Status status;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
};

// The raw client: one channel and stub per node, one completion queue.
class RawFanout {
 public:
  explicit RawFanout(int n) : n_(n), method_(bk::MethodForService("NodeAgent")) {
    for (int i = 0; i < n; ++i) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      stubs_.push_back(std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
          bk::HostPort(Address(i), g_agentPort), grpc::InsecureChannelCredentials(), args)));
    }
  }
  ~RawFanout() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  // One fan-out: every node's ping sent, every reply awaited and parsed.
  double Pass() {
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<RawCall>> calls(n_);
    for (int i = 0; i < n_; ++i) {
      calls[i] = std::make_unique<RawCall>();
      RawCall* call = calls[i].get();
      call->context.set_deadline(std::chrono::system_clock::now() +
                                 std::chrono::milliseconds(kTimeoutMs));
      grpc::Slice slice(PingPayload());  // each node's command, serialized
      grpc::ByteBuffer request(&slice, 1);
      call->reader = stubs_[i]->PrepareUnaryCall(&call->context, method_, request, &cq_);
      call->reader->StartCall();
      call->reader->Finish(&call->reply, &call->status, call);
    }
    good_ = 0;
    for (int i = 0; i < n_; ++i) {
      void* tag;
      bool ok;
      cq_.Next(&tag, &ok);
      RawCall* call = static_cast<RawCall*>(tag);
      BasicCommand reply;
      if (call->status.ok() && reply.ParseFromString(ToString(call->reply)) &&
          reply.GetExtension(GenericReply::cmd).resultcode_size() > 0 &&
          reply.GetExtension(GenericReply::cmd).resultcode(0) == 0) {
        ++good_;
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  int good() const { return good_; }

 private:
  const int n_;
  const std::string method_;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  grpc::CompletionQueue cq_;
  int good_ = 0;
};

void BM_PassToFinish(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bk::GrpcLayerOptions options;
  options.nodePort = g_agentPort;
  options.firstContactBudgetMs = 1000;
  std::string error;
  std::unique_ptr<bk::GrpcLayer> layer = bk::GrpcLayer::Create(options, &error);
  if (!layer) return state.SkipWithError(error.c_str());
  bk::ScopedLayerInstall installed(layer.get());

  NodesList nodes;
  for (int i = 0; i < n; ++i) {
    ClusterNodeID node;
    node.nodeIP = Address(i);
    node.upSessionID = kSession;
    nodes.insert(node);
  }
  BenchDispatcher d(nodes);
  d.Init(nodes, "NodeAgent", 1000, kTimeoutMs, true);
  RawFanout raw(n);
  d.TimedPass();  // connects every channel of each client
  raw.Pass();

  std::vector<double> dispTimes, rawTimes;
  bool rawFirst = true;
  for (auto _ : state) {
    if (rawFirst) rawTimes.push_back(raw.Pass());
    const double t = d.TimedPass();
    if (!rawFirst) rawTimes.push_back(raw.Pass());
    rawFirst = !rawFirst;
    state.SetIterationTime(t);
    dispTimes.push_back(t);
  }
  if (d.Answered() != static_cast<size_t>(n) || raw.good() != n) {
    state.SkipWithError("not every node answered");
  }
  const double disp = Median(dispTimes), base = Median(rawTimes);
  Results()["dispatcher"][n] = disp;
  Results()["raw"][n] = base;
  state.counters["disp_ms"] = disp * 1e3;
  state.counters["raw_ms"] = base * 1e3;
  state.counters["ratio"] = base > 0 ? disp / base : 0;
  state.counters["us_per_node"] = disp * 1e6 / n;
  layer->Shutdown();
}

// Paired passes per N; more of them where a pass is short.
// clang-format off
BENCHMARK(BM_PassToFinish)->Arg(100)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassToFinish)->Arg(1000)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassToFinish)->Arg(5000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
// clang-format on

}  // namespace

int main(int argc, char** argv) {
  // The agent process is forked before this process touches gRPC.
  int hold[2], report[2];
  if (pipe(hold) != 0 || pipe(report) != 0) return 1;
  const pid_t agent = fork();
  if (agent == 0) {
    close(hold[1]);
    close(report[0]);
    _exit(RunAgentProcess(hold[0], report[1]));
  }
  close(hold[0]);
  close(report[1]);
  if (read(report[0], &g_agentPort, sizeof g_agentPort) != sizeof g_agentPort || g_agentPort == 0) {
    std::fprintf(stderr, "cannot start the agent process\n");
    return 1;
  }
  close(report[0]);

  // Logging at its default threshold (2), as in production: the per-node
  // traces of a pass (level 1) are filtered out.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(hold[1]);  // the agent process ends
  waitpid(agent, nullptr, 0);

  std::printf("\n%-28s %8s %14s %14s %8s %8s %14s\n", "benchmark", "N", "dispatcher ms",
              "raw gRPC ms", "ratio", "goal", "us/node (disp)");
  for (const auto& kv : Results()["dispatcher"]) {
    const int n = kv.first;
    const double disp = kv.second;
    const double raw = Results()["raw"][n];
    std::printf("%-28s %8d %14.2f %14.2f %8.2f %8s %14.1f\n", "pass to HandleFinishAllCmds", n,
                disp * 1e3, raw * 1e3, raw > 0 ? disp / raw : 0.0, "<=1.25", disp * 1e6 / n);
  }
  return 0;
}
