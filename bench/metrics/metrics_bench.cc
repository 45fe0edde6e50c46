// The cost of the library's metrics: the same work with a registry installed
// and without one, alternated in one loop (paired_timing.h), so that the
// ratio (goal <= 1.05) is not the machine's load.
//
//   BM_DispatchPassWithMetrics/N: one dispatch pass over N nodes on the
//       in-process layer, every request answered at once, from ExecuteNow
//       to HandleFinishAllCmds. The completions run on the layer's worker
//       thread, so besides the paired thread and wall times the CPU time of
//       the whole process per pass is reported (proc_cpu_ratio), which the
//       load of a shared machine disturbs least.
//   BM_VaultRoundTripWithMetrics: VaultEncryptInfo + VaultDecryptInfo of a
//       64-byte secret, in batches of 200 (thread CPU time and wall time).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "bench/paired_timing.h"
#include "dispatch/simple_cmd_dispatcher.h"
#include "platform/metrics/metrics.h"
#include "platform/security/vault.h"
#include "proto/bkcore.pb.h"
#include "tests/support/inprocess_layer.h"

namespace {

// The installed metrics of the run; On()/Off() switch the library between
// them and none without building anything inside the timed loops.
struct MetricsSwitch {
  MetricsSwitch() : install(std::make_shared<prometheus::Registry>()), on(bk::metrics::Get()) {}
  void On() const { bk::metrics::detail::installed.store(on, std::memory_order_release); }
  void Off() const { bk::metrics::detail::installed.store(nullptr, std::memory_order_release); }
  bk::metrics::ScopedMetricsInstall install;
  const bk::metrics::Installed* on;
};

double ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Pings every node; tells a waiting caller when the pass has finished.
class PassDispatcher : public SimpleCmdDispatcher {
 public:
  explicit PassDispatcher(NodesList nodes) : nodes_(std::move(nodes)) {
    Init(nodes_, "Bench", 1000, 30000, true);
  }
  NodesList GetNodes() override { return nodes_; }
  void BuildCmd(BasicCommand* cmd) override { cmd->set_commandcode(1); }
  void HandleReply(ClusterNodeID& /*node*/, GenericReply* /*reply*/) override {}
  void HandleFinishAllCmds() override {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void Pass() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = false;
    }
    ExecuteNow();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return finished_; });
  }

 private:
  NodesList nodes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

void BM_DispatchPassWithMetrics(benchmark::State& state) {
  MetricsSwitch metrics;
  bk::test::InProcessLayer layer(1);
  layer.Install();
  BasicCommand reply;
  reply.MutableExtension(GenericReply::cmd)->add_resultcode(0);
  const std::string answer = reply.SerializeAsString();
  layer.SetResponder([&answer](const bk::test::InProcessLayer::Request&) {
    return std::optional<bk::test::InProcessLayer::Outcome>(
        bk::test::InProcessLayer::Outcome{RESUME_OK, answer});
  });
  NodesList nodes;
  for (int i = 0; i < state.range(0); ++i) {
    ClusterNodeID node;
    node.nodeIP = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    node.upSessionID = "session";
    nodes.insert(node);
  }
  {
    PassDispatcher dispatcher(nodes);
    std::vector<double> processCpu[2];  // [0] with metrics, [1] without
    auto pass = [&](int side) {
      const double start = ProcessCpuNs();
      dispatcher.Pass();
      processCpu[side].push_back(ProcessCpuNs() - start);
    };
    bk::bench::RunPaired(
        state, 1,
        [&] {
          metrics.On();
          pass(0);
        },
        [&] {
          metrics.Off();
          pass(1);
        });
    state.counters["proc_cpu_ns"] = Median(processCpu[0]);
    state.counters["base_proc_cpu_ns"] = Median(processCpu[1]);
    state.counters["proc_cpu_ratio"] = Median(processCpu[0]) / Median(processCpu[1]);
    layer.ForgetHistory();
    layer.Shutdown();
  }
  metrics.On();
}
BENCHMARK(BM_DispatchPassWithMetrics)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_VaultRoundTripWithMetrics(benchmark::State& state) {
  static bk::bench::BenchRoot root;
  MetricsSwitch metrics;
  const std::string secret(64, 's');
  const int batch = 200;
  auto roundTrips = [&] {
    std::string cipher, plain;
    for (int i = 0; i < batch; ++i) {
      if (SecuritySS::VaultEncryptInfo(secret, cipher) != 0 ||
          SecuritySS::VaultDecryptInfo(cipher, plain) != 0) {
        std::abort();
      }
      benchmark::DoNotOptimize(plain.data());
    }
  };
  bk::bench::RunPaired(
      state, batch,
      [&] {
        metrics.On();
        roundTrips();
      },
      [&] {
        metrics.Off();
        roundTrips();
      });
  metrics.On();
}
BENCHMARK(BM_VaultRoundTripWithMetrics)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
