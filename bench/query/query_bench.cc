// LUN WWN query round trip next to a raw gRPC unary call of the same size, in
// the same run, against the same node agent on loopback:
//  - BM_LunQuery: GenerateLUN::sendCommand through the installed gRPC layer
//    (adapters, completion thread, one-shot promise), log records filtered;
//  - BM_LunQueryLogged: the same with the query's level-4 records written to
//    a rotating log file, as a deployment keeps them;
//  - BM_RawGrpcUnary (baseline): the same request bytes to the same method
//    with a generic unary call, completed on the caller's own queue;
//  - BM_QueryVsRawPaired: the two alternating, ratio of the per-call medians.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/node_agent.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/node_address.h"
#include "platform/comm/scoped_layer_install.h"
#include "platform/log/log_proxy.h"
#include "query/generate_lun.h"
#include "query/lun_wwn_command.h"

namespace {

const char kIp[] = "127.0.0.2";
const char kLun[] = "2:0:0:1";
const char kWwn[] = "0x600508b1001c4d5e";

// One agent and one installed layer for the whole run.
class Rig {
 public:
  Rig() : table_("/tmp/bkcore-bench-wwn-" + std::to_string(getpid())) {
    std::ofstream(table_) << kLun << " " << kWwn << " naa.600508b1001c4d5e\n";
    bk::NodeAgentOptions options;
    options.listenIp = kIp;
    options.port = 0;
    options.hostLunService = true;
    options.wwnTableFile = table_;
    agent_ = std::make_unique<bk::NodeAgent>(options);
    if (const bk::Status started = agent_->Start(); !started.ok()) {
      throw std::runtime_error("agent: " + started.message());
    }
    bk::GrpcLayerOptions layerOptions;
    layerOptions.nodePort = agent_->port();
    bk::StatusOr<std::unique_ptr<bk::GrpcLayer>> made = bk::GrpcLayer::Create(layerOptions);
    if (!made.ok()) throw std::runtime_error("layer: " + made.status().message());
    layer_ = std::move(made).value();
    install_ = std::make_unique<bk::ScopedLayerInstall>(layer_.get());
  }
  ~Rig() {
    install_.reset();
    layer_.reset();
    agent_.reset();
    std::remove(table_.c_str());
  }
  int port() const { return agent_->port(); }

 private:
  std::string table_;
  std::unique_ptr<bk::NodeAgent> agent_;
  std::unique_ptr<bk::GrpcLayer> layer_;
  std::unique_ptr<bk::ScopedLayerInstall> install_;
};

Rig& TheRig() {
  static Rig* rig = new Rig;  // lives for the run; agents and layers stop at exit
  return *rig;
}

void RunQueries(benchmark::State& state) {
  TheRig();
  ClusterNodeID node;
  node.nodeIP = kIp;
  BasicCommand command = bk::MakeLunWwnCommand(kLun);
  for (auto _ : state) {
    GenerateLUN query;
    std::string wwn = query.sendCommand(command, node, 5000);
    if (wwn != kWwn) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(wwn);
  }
}

void BM_LunQuery(benchmark::State& state) {
  bk::log::SetLevel(5);
  RunQueries(state);
}
BENCHMARK(BM_LunQuery)->UseRealTime();

void BM_LunQueryLogged(benchmark::State& state) {
  const std::string log = "/tmp/bkcore-bench-query-" + std::to_string(getpid()) + ".log";
  bk::log::SetFile(log);
  bk::log::SetLevel(2);
  RunQueries(state);
  bk::log::SetLevel(5);
  bk::log::SetFile("");
  std::remove(log.c_str());
}
BENCHMARK(BM_LunQueryLogged)->UseRealTime();

// One generic unary call of the query's request bytes to the agent's
// "BackupNodeManager" method, completed on the caller's own queue.
class RawCaller {
 public:
  explicit RawCaller(int port)
      : stub_(grpc::CreateChannel(bk::HostPort(kIp, port), grpc::InsecureChannelCredentials())),
        method_(bk::MethodForService("BackupNodeManager")),
        payload_(bk::MakeLunWwnCommand(kLun).SerializeAsString()) {}
  ~RawCaller() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // True when the reply came and parses.
  bool Call() {
    grpc::Slice slice(payload_);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    auto call = stub_.PrepareUnaryCall(&context, method_, request, &cq_);
    call->StartCall();
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    cq_.Next(&tag, &ok);
    std::vector<grpc::Slice> slices;
    response.Dump(&slices);
    std::string reply;
    for (const auto& s : slices) reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
    BasicCommand parsed;
    return status.ok() && parsed.ParseFromString(reply);
  }

 private:
  grpc::GenericStub stub_;
  grpc::CompletionQueue cq_;
  const std::string method_;
  const std::string payload_;
};

void BM_RawGrpcUnary(benchmark::State& state) {
  RawCaller raw(TheRig().port());
  for (auto _ : state) {
    if (!raw.Call()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_RawGrpcUnary)->UseRealTime();

// Query and raw call alternate in one loop, each timed on its own; the
// medians of the per-call times give the ratio. Alternating pairs see the same
// machine load, which the separate benchmarks above do not on a busy host.
void BM_QueryVsRawPaired(benchmark::State& state) {
  bk::log::SetLevel(5);
  RawCaller raw(TheRig().port());
  ClusterNodeID node;
  node.nodeIP = kIp;
  BasicCommand command = bk::MakeLunWwnCommand(kLun);
  std::vector<double> queryNs, rawNs;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    GenerateLUN query;
    if (query.sendCommand(command, node, 5000) != kWwn) state.SkipWithError("wrong answer");
    auto t1 = std::chrono::steady_clock::now();
    if (!raw.Call()) state.SkipWithError("call failed");
    auto t2 = std::chrono::steady_clock::now();
    queryNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    rawNs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  if (queryNs.empty()) return;
  const double q = median(queryNs), r = median(rawNs);
  state.counters["query_us"] = q / 1000;
  state.counters["raw_us"] = r / 1000;
  state.counters["ratio"] = q / r;
}
BENCHMARK(BM_QueryVsRawPaired)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
