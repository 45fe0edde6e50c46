// One dispatch pass over the real gRPC layer, next to a raw gRPC fan-out of
// the same calls to the same nodes, in the same run.
//
//   dispatcher: from the start of ExecuteNow to HandleFinishAllCmds, every node
//               pinged with its session (the NodeAgent ping) and answered.
//   raw:        the same pings, one generic unary gRPC call per node on its
//               own channel, sent together and awaited on one completion
//               queue; each reply parsed.
//
// The nodes are N loopback addresses 127.10.x.y, served by agent processes
// (forked at start, 5,000 addresses each) running a gRPC server that listens
// on each of their addresses, answers as the node agent's "NodeAgent" service
// does and accepts the layer's keepalive as the node agent does. The raw
// fan-out runs in a process of its own too, driven pass by pass. Each process
// raises its descriptor limit as far as it may: 20,000 nodes need a limit
// above 20,000 in the dispatching process.
// N = 100, 1000, 10000, 20000, or the list in BKCORE_BENCH_DISPATCH_SIZES
// (e.g. "1000" to measure one size in a process of its own, which keeps the
// memory figures of one size free of the allocations of another);
// BKCORE_BENCH_DISPATCH_PASSES sets the paired steady passes per N (e.g. to
// profile steady passes), BKCORE_BENCH_DISPATCH_PING_TIMEOUT_MS the floor of
// the layer's keepalive probe answer time, BKCORE_BENCH_DISPATCH_KEEPALIVE_MS
// its keepalive time (0: no probes). Every C++ allocation is counted
// (bench/allocation_count.h): allocations per node of a steady pass. Both
// clients stay connected and their passes alternate (which one goes first
// alternates too), so that load on the machine touches both alike.
//
// Reported per N, for each client: the first pass (connections set up) and
// the median steady pass, their ratio (goal <= 1.1), the process CPU time
// (all threads, getrusage) per node of a steady pass, and the resident memory
// per node each client added in its own process (/proc/self/statm before it
// connected and after its first pass), with the load average of the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/allocation_count.h"
#include "bench/bench_stats.h"
#include "dispatch/simple_cmd_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/mutex_cycle_checks.h"
#include "platform/comm/node_address.h"
#include "platform/comm/scoped_layer_install.h"
#include "platform/log/log_proxy.h"
#include "proto/bkcore.pb.h"
#include "tests/support/simulated_fleet.h"

namespace {

using bk::bench::LoadAverage;
using bk::bench::Median;
using bk::bench::ResidentKb;
using Clock = std::chrono::steady_clock;
const char* const kSession = bk::testing::SimulatedFleet::kSession;
int g_maxNodes = 0;  // addresses the agent process serves: the largest N
const int kTimeoutMs = 30000;

std::string Address(int i) { return bk::testing::FleetAddress(i); }

int g_agentPort = 0;

// The figures of one N, for the closing table.
struct SizeFigures {
  double dispFirst = 0, rawFirst = 0;  // s
  double disp = 0, raw = 0;            // median steady pass, s
  double dispCpu = 0, rawCpu = 0;      // median process CPU per steady pass, s
  double dispNew = 0, rawNew = 0;      // median allocations (new) per steady pass
  double dispKb = 0, rawKb = 0;        // resident KB added per node
  double growthKb = 0;                 // KB per node added over the steady passes
  double load = 0;                     // 1-minute load average at the end
};
std::map<int, SizeFigures>& Results() {
  static std::map<int, SizeFigures> results;
  return results;
}

double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
      if (call->status.ok() && reply.ParseFromString(bk::testing::FlattenBuffer(call->reply)) &&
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

// The raw fan-out runs in a process of its own (forked before gRPC starts):
// at 10,000 nodes the two clients' connections would not fit one process's
// descriptor limit, and its resident memory is then measured alone, as the
// dispatcher's is. The benchmark drives it pass by pass through two pipes.
struct RawOrder {
  int n = 0;  // set up n nodes (connect, first pass); 0: one pass; -1: tear down
};
struct RawResult {
  double seconds = 0, cpu = 0, kb = 0, allocations = 0;
  int good = 0;
};

int RunRawProcess(int orders, int results) {
  // The same gRPC as the dispatcher's layer runs: without abseil's lock-order
  // graph, whose look-ups grow with the number of channels.
  bk::TurnOffMutexCycleChecks();
  std::unique_ptr<RawFanout> raw;
  RawOrder order;
  while (read(orders, &order, sizeof order) == sizeof order) {
    RawResult r;
    const double cpu = ProcessCpu(), rss = ResidentKb();
    const uint64_t allocations = bk::bench::Allocations();
    if (order.n > 0) {
      raw = std::make_unique<RawFanout>(order.n);
      r.seconds = raw->Pass();
      r.kb = (ResidentKb() - rss) / order.n;
    } else if (order.n == 0 && raw) {
      r.seconds = raw->Pass();
    } else {
      raw.reset();
    }
    r.cpu = ProcessCpu() - cpu;
    r.allocations = static_cast<double>(bk::bench::Allocations() - allocations);
    r.good = raw ? raw->good() : 0;
    if (write(results, &r, sizeof r) != sizeof r) return 1;
  }
  return 0;
}

int g_rawOrders = -1, g_rawResults = -1;

RawResult AskRaw(int n) {
  RawOrder order;
  order.n = n;
  RawResult r;
  if (write(g_rawOrders, &order, sizeof order) != sizeof order ||
      read(g_rawResults, &r, sizeof r) != sizeof r) {
    r.good = -1;
  }
  return r;
}

void BM_PassToFinish(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bk::GrpcLayerOptions options;
  options.nodePort = g_agentPort;
  options.firstContactBudgetMs = 1000;
  // BKCORE_BENCH_DISPATCH_PING_TIMEOUT_MS: the floor of the keepalive probe's
  // answer time (the layer's default otherwise).
  if (const char* env = std::getenv("BKCORE_BENCH_DISPATCH_PING_TIMEOUT_MS");
      env && std::atoi(env) > 0) {
    options.keepaliveTimeoutMs = std::atoi(env);
  }
  // BKCORE_BENCH_DISPATCH_KEEPALIVE_MS: the keepalive time (0: no pings), to
  // tell the cost of the pings on a pass longer than the keepalive time from
  // that of the dispatcher (the raw fan-out sends none).
  if (const char* env = std::getenv("BKCORE_BENCH_DISPATCH_KEEPALIVE_MS"); env && *env) {
    options.keepaliveTimeMs = std::atoi(env);
  }
  bk::StatusOr<std::unique_ptr<bk::GrpcLayer>> made = bk::GrpcLayer::Create(options);
  if (!made.ok()) return state.SkipWithError(made.status().message().c_str());
  std::unique_ptr<bk::GrpcLayer> layer = std::move(made).value();
  bk::ScopedLayerInstall installed(layer.get());

  NodesList nodes;
  for (int i = 0; i < n; ++i) {
    ClusterNodeID node;
    node.nodeIP = Address(i);
    node.upSessionID = kSession;
    nodes.insert(node);
  }
  // Resident memory added by each client in its own process, its first pass
  // included (the dispatcher's layer, created above, has no channel yet).
  SizeFigures f;
  BenchDispatcher d(nodes);
  d.Init(nodes, "NodeAgent", 1000, kTimeoutMs, true);
  const double before = ResidentKb();
  f.dispFirst = d.TimedPass();  // connects every channel
  f.dispKb = (ResidentKb() - before) / n;
  const RawResult rawSetUp = AskRaw(n);
  f.rawFirst = rawSetUp.seconds;
  f.rawKb = rawSetUp.kb;
  const double steadyFrom = ResidentKb();

  std::vector<double> dispTimes, rawTimes, dispCpu, rawCpu, dispNew, rawNew;
  bool rawFirst = true;
  int rawGood = 0;
  auto rawPass = [&] {
    const RawResult r = AskRaw(0);
    rawTimes.push_back(r.seconds);
    rawCpu.push_back(r.cpu);
    rawNew.push_back(r.allocations);
    rawGood = r.good;
  };
  for (auto _ : state) {
    if (rawFirst) rawPass();
    const double c = ProcessCpu();
    const uint64_t a = bk::bench::Allocations();
    const double t = d.TimedPass();
    dispCpu.push_back(ProcessCpu() - c);
    dispNew.push_back(static_cast<double>(bk::bench::Allocations() - a));
    if (!rawFirst) rawPass();
    rawFirst = !rawFirst;
    state.SetIterationTime(t);
    dispTimes.push_back(t);
  }
  AskRaw(-1);
  if (d.Answered() != static_cast<size_t>(n) || rawGood != n) {
    state.SkipWithError("not every node answered");
  }
  f.disp = Median(dispTimes);
  f.raw = Median(rawTimes);
  f.dispCpu = Median(dispCpu);
  f.rawCpu = Median(rawCpu);
  f.dispNew = Median(dispNew);
  f.rawNew = Median(rawNew);
  f.growthKb = (ResidentKb() - steadyFrom) / n;
  f.load = LoadAverage();
  Results()[n] = f;
  state.counters["disp_ms"] = f.disp * 1e3;
  state.counters["raw_ms"] = f.raw * 1e3;
  state.counters["ratio"] = f.raw > 0 ? f.disp / f.raw : 0;
  state.counters["us_per_node"] = f.disp * 1e6 / n;
  state.counters["cpu_us_per_node"] = f.dispCpu * 1e6 / n;
  state.counters["kb_per_node"] = f.dispKb;
  state.counters["new_per_node"] = f.dispNew / n;
  state.counters["raw_new_per_node"] = f.rawNew / n;
  layer->Shutdown();
}

std::vector<int> Sizes() {
  std::vector<int> sizes;
  const char* env = std::getenv("BKCORE_BENCH_DISPATCH_SIZES");
  std::string list = env && *env ? env : "100,1000,10000,20000";
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const int n = std::atoi(list.substr(at, comma - at).c_str());
    if (n > 0 && n <= 60000) sizes.push_back(n);
    at = comma + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = Sizes();
  for (int n : sizes) g_maxNodes = std::max(g_maxNodes, n);
  bk::testing::RaiseDescriptorLimit();
  // Every child is forked before this process touches gRPC.
  std::string error;
  std::unique_ptr<bk::testing::SimulatedFleet> fleet =
      bk::testing::SimulatedFleet::Start(g_maxNodes, &error);
  if (!fleet) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  g_agentPort = fleet->port();
  int orders[2], results[2];
  if (pipe(orders) != 0 || pipe(results) != 0) return 1;
  const pid_t rawProcess = fork();
  if (rawProcess == 0) {
    close(orders[1]);
    close(results[0]);
    _exit(RunRawProcess(orders[0], results[1]));
  }
  close(orders[0]);
  close(results[1]);
  g_rawOrders = orders[1];
  g_rawResults = results[0];

  // Logging at its default threshold (2), as in production: the per-node
  // traces of a pass (level 1) are filtered out.
  benchmark::Initialize(&argc, argv);
  // Paired passes per N; more of them where a pass is short.
  for (int n : sizes) {
    int passes = n <= 100 ? 30 : n <= 1000 ? 8 : 5;
    if (const char* env = std::getenv("BKCORE_BENCH_DISPATCH_PASSES"); env && std::atoi(env) > 0) {
      passes = std::atoi(env);
    }
    benchmark::RegisterBenchmark("BM_PassToFinish", BM_PassToFinish)
        ->Arg(n)
        ->Iterations(passes)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(g_rawOrders);  // the raw fan-out's process ends (it holds the fleet's pipe too)
  waitpid(rawProcess, nullptr, 0);
  fleet->Stop();  // and the agent processes

  std::printf("\n%7s %11s %11s %10s %10s %6s %9s %9s %10s %8s %8s %8s %8s %8s %6s\n", "N",
              "first disp", "first raw", "disp ms", "raw ms", "ratio", "us/node", "cpu/node",
              "cpu raw", "new/node", "new raw", "KB/node", "KB raw", "growth", "load");
  for (const auto& kv : Results()) {
    const int n = kv.first;
    const SizeFigures& f = kv.second;
    std::printf(
        "%7d %11.1f %11.1f %10.2f %10.2f %6.2f %9.1f %9.1f %10.1f %8.1f %8.1f %8.1f %8.1f %8.2f "
        "%6.1f\n",
        n, f.dispFirst * 1e3, f.rawFirst * 1e3, f.disp * 1e3, f.raw * 1e3,
        f.raw > 0 ? f.disp / f.raw : 0.0, f.disp * 1e6 / n, f.dispCpu * 1e6 / n, f.rawCpu * 1e6 / n,
        f.dispNew / n, f.rawNew / n, f.dispKb, f.rawKb, f.growthKb, f.load);
  }
  std::printf(
      "(times in ms, per node in us; cpu: process CPU of all threads per node of a "
      "steady pass; new: allocations (operator new) per node of a steady pass; KB: resident memory "
      "added per node; goal ratio <= 1.1)\n");
  return 0;
}
