// Dispatcher failover against a real single-member etcd on loopback
// (tests/support/etcd_server.h), the leader a real `bkctl dispatch
// --leader-elect` process (lease TTL 2 s, the least etcd grants; pass period
// 100 ms), the next leader an in-process LeaderElection standing by.
//
//   BM_Takeover/kill:   SIGKILL of the leader process.
//   BM_Takeover/stop:   SIGSTOP of the leader process (resumed afterwards).
//   BM_Takeover/resign: SIGTERM: the leader resigns (revokes its lease).
//
// Each round: a fresh leader process leads, the standby stands by, the test
// signals the leader and measures, from the signal,
//   - takeover: the standby's TermNow() granting its term (the dispatcher's
//     first pass follows within one pass period);
//   - etcd: a bare watch of the leader prefix seeing the old key deleted (the
//     lease's end as etcd decides it), the floor no election can beat.
// Reported: median and worst takeover over the rounds, as milliseconds and
// against the TTL (kill, stop: goal median <= TTL + 1 period) or the pass
// period (resign: goal <= 1 period), and the median of takeover - etcd (the
// election's own cost).
//
// BKCORE_BENCH_TAKEOVERS sets the rounds per kind (default 30, about five
// minutes in all).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "membership/leader_election.h"
#include "proto/etcd/rpc.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/etcd_server.h"

namespace bk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTtlSeconds = 2;
constexpr int kPeriodMs = 100;
constexpr int kWaitMs = 30000;

int Rounds() {
  const char* n = std::getenv("BKCORE_BENCH_TAKEOVERS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 30;
}

std::string Bkctl() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / ".." / ".." / "tools" / "bkctl" / "bkctl").lexically_normal();
}

std::shared_ptr<EtcdClient> Client(const std::string& url) { return test::EtcdClientOf(url, 500); }

// When the watch saw a key under the prefix deleted, by key.
class DeletionWatch {
 public:
  DeletionWatch(EtcdClient& client, const std::string& prefix) {
    StatusOr<std::unique_ptr<EtcdWatch>> opened = client.WatchPrefix(prefix, 0);
    if (opened.ok()) watch_ = std::move(opened).value();
    thread_ = std::thread([this] {
      etcdserverpb::WatchResponse response;
      while (watch_ && watch_->Next(&response)) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        for (const mvccpb::Event& e : response.events()) {
          if (e.type() == mvccpb::Event::DELETE) deleted_.push_back({e.kv().key(), now});
        }
        cv_.notify_all();
      }
    });
  }
  ~DeletionWatch() {
    if (watch_) watch_->Cancel();
    thread_.join();
  }
  bool Wait(const std::string& key, Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (const auto& d : deleted_) {
        if (d.first == key) {
          *at = d.second;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::unique_ptr<EtcdWatch> watch_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> deleted_;
};

struct Round {
  double takeoverMs = 0;
  double etcdMs = 0;
};

// One round: a leader process, a standby, the signal, the measurements.
bool RunRound(test::EtcdServer& etcd, const std::string& cluster, int sig, Round* out,
              std::string* error) {
  testing::ChildOptions options;
  options.stderrToStdout = true;
  options.setEnv = {"BKCORE_LOG_LEVEL=5"};
  testing::ChildProcess leader;
  if (!leader.Start({Bkctl(), "dispatch", "--members", etcd.Url(), "--cluster", cluster, "--period",
                     std::to_string(kPeriodMs), "--leader-elect", "--lease-ttl",
                     std::to_string(kTtlSeconds), "--candidate", "leader"},
                    options)) {
    *error = "cannot start bkctl";
    return false;
  }
  std::string line;
  bool leads = false;
  while (!leads && leader.ReadLine(&line, kWaitMs)) {
    leads = line.rfind("bkctl: leader of cluster", 0) == 0;
  }
  if (!leads) {
    *error = "the leader process never led";
    return false;
  }
  std::shared_ptr<EtcdClient> client = Client(etcd.Url());
  LeaderView view;
  const Status read = ReadLeader(*client, cluster, &view);
  if (!read.ok()) {
    *error = read.message();
    return false;
  }
  DeletionWatch watch(*client, LeaderPrefix(cluster));

  LeaderElectionOptions eo;
  eo.cluster = cluster;
  eo.candidate = "standby";
  eo.ttlSeconds = kTtlSeconds;
  std::mutex mu;
  std::condition_variable cv;
  bool standing = false;
  Clock::time_point ledAt;
  bool led = false;
  StatusOr<std::unique_ptr<LeaderElection>> created =
      LeaderElection::Create(Client(etcd.Url()), eo);
  if (!created.ok()) {
    *error = created.status().message();
    return false;
  }
  std::unique_ptr<LeaderElection> standby = std::move(created).value();
  standby->SetListener([&](const LeadershipEvent& e) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    if (e.kind == LeadershipEvent::kStandingBy && e.leader == "leader") standing = true;
    if (e.kind == LeadershipEvent::kLeading && !led) {
      led = true;
      ledAt = now;
    }
    cv.notify_all();
  });
  standby->Start();
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return standing; })) {
      *error = "the standby never stood by";
      return false;
    }
  }
  const Clock::time_point signalled = Clock::now();
  leader.Signal(sig);
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return led; })) {
      *error = "the standby never took over";
      return false;
    }
  }
  Clock::time_point deletedAt;
  if (!watch.Wait(view.key, &deletedAt)) deletedAt = ledAt;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  out->takeoverMs = ms(ledAt - signalled);
  out->etcdMs = ms(deletedAt - signalled);
  if (sig == SIGSTOP) leader.Signal(SIGCONT);
  leader.Signal(SIGKILL);
  leader.Wait();
  standby->Stop();
  return true;
}

void BM_Takeover(benchmark::State& state, int sig) {
  test::EtcdServer etcd;
  std::string error;
  if (!etcd.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  static int serial = 0;
  std::vector<double> takeovers, overheads;
  for (auto _ : state) {
    for (int i = 0; i < Rounds(); ++i) {
      Round round;
      const std::string cluster =
          "bench-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
      if (!RunRound(etcd, cluster, sig, &round, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      takeovers.push_back(round.takeoverMs);
      overheads.push_back(round.takeoverMs - round.etcdMs);
    }
  }
  const double median = bench::Median(takeovers);
  const double worst = *std::max_element(takeovers.begin(), takeovers.end());
  const double against = sig == SIGTERM ? kPeriodMs : kTtlSeconds * 1000.0;
  state.counters["rounds"] = static_cast<double>(takeovers.size());
  state.counters["median_ms"] = median;
  state.counters["worst_ms"] = worst;
  state.counters[sig == SIGTERM ? "period_ms" : "ttl_ms"] = against;
  state.counters["median_ratio"] = median / against;
  state.counters["worst_ratio"] = worst / against;
  state.counters["election_cost_ms"] = bench::Median(overheads);
  state.counters["load"] = bench::LoadAverage();
}

BENCHMARK_CAPTURE(BM_Takeover, kill, SIGKILL)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Takeover, stop, SIGSTOP)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Takeover, resign, SIGTERM)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bk

BENCHMARK_MAIN();
