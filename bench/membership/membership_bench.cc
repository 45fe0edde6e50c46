// Membership in etcd, against a real single-member etcd that the benchmark
// starts on loopback (tests/support/etcd_server.h) and stops at the end.
//
//   BM_ChangeToView: a node joins (its record put under a lease, as an agent
//       registers) and leaves (its lease revoked, as on SIGTERM), alternated.
//       From just before the put or the revoke to
//         - EtcdMembership's listener reporting the change: the follower's
//           view shows it (record decoded, view updated, change logged);
//         - a bare watch of the same prefix receiving the event: EtcdClient's
//           WatchPrefix on a client and connection of its own, no membership
//           logic.
//       Both follow the same change at the same time, so load touches both
//       alike. Medians over the changes; goal ratio <= 1.2. The median of
//       the per-change difference is the follower's own cost.
//   BM_RequestsPerNodeMinute/N: N agents (EtcdRegistration, TTL 5 s, on one
//       shared client, as N agents in one process would be) and one
//       follower (its own client), over a measured interval: the calls the
//       client layer made (EtcdClient::Requests), and what etcd itself
//       counted on its /metrics (gRPC calls started and request messages
//       received, all methods), per node per minute; etcd's CPU time per
//       node per minute (/proc/<pid>/stat).
//   BM_ViewMemory/N: N records put directly (transactions of 100), then one
//       EtcdMembership follows them: the resident memory (/proc/self/statm)
//       it added per node, from before it started (its client connected) to
//       its first full view, beside the bare data size (key + value bytes).
//
// BKCORE_BENCH_MEMBERSHIP_SECONDS sets the measured interval of the request
// count (default 30). The whole run takes about a minute and a half.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "membership/etcd_membership.h"
#include "membership/etcd_registration.h"
#include "proto/etcd/rpc.pb.h"
#include "tests/support/etcd_server.h"

namespace {

using bk::bench::LoadAverage;
using bk::bench::Median;
using bk::bench::ResidentKb;
using Clock = std::chrono::steady_clock;
const int kWaitMs = 30000;

bk::test::EtcdServer* g_etcd = nullptr;

std::shared_ptr<bk::EtcdClient> Client() {
  bk::EtcdOptions options;
  std::string error;
  bk::ParseEtcdEndpoints(g_etcd->Url(), &options.endpoints, &error);
  std::unique_ptr<bk::EtcdClient> client = bk::EtcdClient::Create(options, &error);
  if (!client) {
    std::fprintf(stderr, "cannot create an etcd client: %s\n", error.c_str());
    std::abort();
  }
  return std::shared_ptr<bk::EtcdClient>(std::move(client));
}

std::string Address(int i) {
  return "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

bk::NodeRecord Record(int i) {
  const std::string ip = Address(i);
  // A session as long as the agents' (32 hex digits).
  char session[33];
  std::snprintf(session, sizeof session, "%032x", i * 2654435761u);
  return bk::NodeRecord{ip, ip, "node@" + ip, 47700, session};
}

// etcd's CPU time (user + system), in seconds.
double EtcdCpuSeconds() {
  std::ifstream stat("/proc/" + std::to_string(g_etcd->pid()) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What etcd counted on its gRPC server: calls started and request messages
// received, over every method (its /metrics, read with curl).
struct EtcdCounts {
  double started = 0, received = 0;
};
EtcdCounts ReadEtcdCounts() {
  const std::string url = "http://127.0.0.1:" + std::to_string(g_etcd->clientPort()) + "/metrics";
  EtcdCounts counts;
  FILE* pipe = ::popen(("curl -sS --max-time 10 " + url).c_str(), "r");
  if (pipe == nullptr) return counts;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text = line;
    const size_t space = text.rfind(' ');
    if (space == std::string::npos) continue;
    if (text.rfind("grpc_server_started_total{", 0) == 0) {
      counts.started += std::stod(text.substr(space + 1));
    } else if (text.rfind("grpc_server_msg_received_total{", 0) == 0) {
      counts.received += std::stod(text.substr(space + 1));
    }
  }
  ::pclose(pipe);
  return counts;
}

// ---------------------------------------------------------------------------

struct Figures {
  // change to view
  int changes = 0;
  double followUs = 0, bareUs = 0, diffUs = 0, joinUs = 0, leaveUs = 0;
  double bareJoinUs = 0, bareLeaveUs = 0;
  // requests, per node per minute
  int agents = 0;
  double seconds = 0, clientCalls = 0, followerCalls = 0, etcdCalls = 0, etcdMessages = 0;
  double etcdCpuMs = 0;
  // memory, per node
  std::map<int, std::pair<double, double>> memory;  // N -> (KB per node, bare bytes per node)
  double loadLatency = 0, loadRequests = 0, loadMemory = 0;
};
Figures g_figures;

// The change both sides wait for, and when each saw it.
class Arrivals {
 public:
  void Expect(const std::string& key, bool put) {
    std::lock_guard<std::mutex> lock(mu_);
    key_ = key;
    put_ = put;
    follower_.reset();
    bare_.reset();
  }
  void Follower(const std::string& key, bool put) { Seen(key, put, &follower_); }
  void Bare(const std::string& key, bool put) { Seen(key, put, &bare_); }
  // Waits for both; false after `timeoutMs`.
  bool Wait(int timeoutMs, Clock::time_point* follower, Clock::time_point* bare) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return follower_ && bare_; })) {
      return false;
    }
    *follower = *follower_;
    *bare = *bare_;
    return true;
  }

 private:
  void Seen(const std::string& key, bool put, std::unique_ptr<Clock::time_point>* at) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (key != key_ || put != put_ || *at) return;
    *at = std::make_unique<Clock::time_point>(now);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string key_;
  bool put_ = false;
  std::unique_ptr<Clock::time_point> follower_, bare_;
};

void BM_ChangeToView(benchmark::State& state) {
  const std::string cluster = "latency";
  auto writer = Client();
  Arrivals arrivals;
  bk::EtcdMembershipOptions options;
  options.cluster = cluster;
  bk::EtcdMembership follower(Client(), options);
  follower.SetListener([&](const bk::MembershipChange& change) {
    const bool put = change.kind != bk::MembershipChange::kLeft;
    arrivals.Follower(bk::NodeKey(cluster, change.record.nodeIP), put);
  });
  follower.Start();
  if (!follower.WaitSynced(kWaitMs)) return state.SkipWithError("the follower did not sync");

  auto bareClient = Client();
  std::string error;
  std::unique_ptr<bk::EtcdWatch> watch =
      bareClient->WatchPrefix(bk::NodesPrefix(cluster), 0, &error);
  if (!watch) return state.SkipWithError(error.c_str());
  std::thread bare([&] {
    etcdserverpb::WatchResponse response;
    while (watch->Next(&response)) {
      for (const mvccpb::Event& event : response.events()) {
        arrivals.Bare(event.kv().key(), event.type() == mvccpb::Event::PUT);
      }
    }
  });

  std::vector<double> follow, base, diff, join, leave, bareJoin, bareLeave;
  int i = 0;
  int64_t lease = 0;
  for (auto _ : state) {
    // Even turns: node i joins under a fresh lease; odd turns: it leaves.
    const bool joining = i % 2 == 0;
    const bk::NodeRecord record = Record(i / 2);
    const std::string key = bk::NodeKey(cluster, record.nodeIP);
    bool ok = true;
    if (joining) ok = writer->LeaseGrant(60, &lease, nullptr, &error);
    arrivals.Expect(key, joining);
    const Clock::time_point start = Clock::now();
    if (ok) {
      ok = joining ? writer->Put(key, bk::EncodeNodeRecord(record), lease, nullptr, &error)
                   : writer->LeaseRevoke(lease, &error);
    }
    Clock::time_point seenFollower, seenBare;
    if (!ok || !arrivals.Wait(kWaitMs, &seenFollower, &seenBare)) {
      state.SkipWithError(ok ? "a change was not seen" : error.c_str());
      break;
    }
    const double f = std::chrono::duration<double, std::micro>(seenFollower - start).count();
    const double b = std::chrono::duration<double, std::micro>(seenBare - start).count();
    follow.push_back(f);
    base.push_back(b);
    diff.push_back(f - b);
    (joining ? join : leave).push_back(f);
    (joining ? bareJoin : bareLeave).push_back(b);
    state.SetIterationTime(f / 1e6);
    ++i;
  }
  watch->Cancel();
  bare.join();
  follower.Stop();
  Figures& g = g_figures;
  g.changes = static_cast<int>(follow.size());
  g.followUs = Median(follow);
  g.bareUs = Median(base);
  g.diffUs = Median(diff);
  g.joinUs = Median(join);
  g.leaveUs = Median(leave);
  g.bareJoinUs = Median(bareJoin);
  g.bareLeaveUs = Median(bareLeave);
  g.loadLatency = LoadAverage();
  state.counters["follower_us"] = g.followUs;
  state.counters["bare_us"] = g.bareUs;
  state.counters["ratio"] = g.bareUs > 0 ? g.followUs / g.bareUs : 0;
  state.counters["diff_us"] = g.diffUs;
}

int MeasuredSeconds() {
  const char* env = std::getenv("BKCORE_BENCH_MEMBERSHIP_SECONDS");
  const int seconds = env ? std::atoi(env) : 30;
  return seconds > 0 ? seconds : 30;
}

void BM_RequestsPerNodeMinute(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string cluster = "requests";
  auto agentsClient = Client();
  auto followerClient = Client();
  bk::EtcdMembershipOptions options;
  options.cluster = cluster;
  bk::EtcdMembership follower(followerClient, options);
  follower.Start();
  std::vector<std::unique_ptr<bk::EtcdRegistration>> agents;
  for (int i = 0; i < n; ++i) {
    agents.push_back(std::make_unique<bk::EtcdRegistration>(agentsClient, cluster, Record(i), 5));
    agents.back()->Start();
  }
  if (!follower.WaitFor([n](const NodesList& nodes) { return nodes.size() == size_t(n); },
                        kWaitMs)) {
    return state.SkipWithError("not every agent registered");
  }
  const int seconds = MeasuredSeconds();
  Figures& g = g_figures;
  for (auto _ : state) {
    const EtcdCounts etcd0 = ReadEtcdCounts();
    const uint64_t agents0 = agentsClient->Requests();
    const uint64_t follower0 = followerClient->Requests();
    const double cpu0 = EtcdCpuSeconds();
    const Clock::time_point start = Clock::now();
    // The measured interval: the agents and the follower go on by themselves.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu1 = EtcdCpuSeconds();
    const uint64_t agents1 = agentsClient->Requests();
    const uint64_t follower1 = followerClient->Requests();
    const EtcdCounts etcd1 = ReadEtcdCounts();
    const double perNodeMinute = 60.0 / elapsed / n;
    g.agents = n;
    g.seconds = elapsed;
    g.clientCalls = static_cast<double>(agents1 - agents0) * perNodeMinute;
    g.followerCalls = static_cast<double>(follower1 - follower0) * perNodeMinute;
    // curl's reads of /metrics are HTTP, not gRPC: etcd's counts are the
    // agents' and the follower's calls.
    g.etcdCalls = (etcd1.started - etcd0.started) * perNodeMinute;
    g.etcdMessages = (etcd1.received - etcd0.received) * perNodeMinute;
    g.etcdCpuMs = (cpu1 - cpu0) * 1e3 * perNodeMinute;
    state.SetIterationTime(elapsed);
  }
  g.loadRequests = LoadAverage();
  for (auto& agent : agents) agent->Stop();
  follower.Stop();
  state.counters["agent_calls_node_min"] = g.clientCalls;
  state.counters["etcd_calls_node_min"] = g.etcdCalls;
  state.counters["etcd_msgs_node_min"] = g.etcdMessages;
  state.counters["etcd_cpu_ms_node_min"] = g.etcdCpuMs;
}

void BM_ViewMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string cluster = "memory-" + std::to_string(n);
  const std::string prefix = bk::NodesPrefix(cluster);
  auto writer = Client();
  std::string error;
  double bare = 0;
  for (int first = 0; first < n; first += 100) {
    etcdserverpb::TxnRequest txn;
    for (int i = first; i < std::min(n, first + 100); ++i) {
      const bk::NodeRecord record = Record(i);
      auto* put = txn.add_success()->mutable_request_put();
      put->set_key(bk::NodeKey(cluster, record.nodeIP));
      put->set_value(bk::EncodeNodeRecord(record));
      bare += static_cast<double>(put->key().size() + put->value().size());
    }
    etcdserverpb::TxnResponse reply;
    if (!writer->Txn(txn, &reply, &error)) return state.SkipWithError(error.c_str());
  }
  double kb = 0;
  for (auto _ : state) {
    auto client = Client();
    if (!client->CountPrefix(prefix, nullptr, nullptr, &error)) {  // connected
      return state.SkipWithError(error.c_str());
    }
    bk::EtcdMembershipOptions options;
    options.cluster = cluster;
    malloc_trim(0);
    const double before = ResidentKb();
    const Clock::time_point start = Clock::now();
    bk::EtcdMembership follower(client, options);
    follower.Start();
    if (!follower.WaitSynced(kWaitMs) || follower.Records().size() != size_t(n)) {
      return state.SkipWithError("the follower did not read every record");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    kb = (ResidentKb() - before) / n;
    follower.Stop();
  }
  g_figures.memory[n] = {kb, bare / n};
  g_figures.loadMemory = LoadAverage();
  writer->Delete(prefix, true, nullptr, &error);
  state.counters["kb_per_node"] = kb;
  state.counters["bare_bytes_per_node"] = bare / n;
}

void PrintFigures() {
  const Figures& g = g_figures;
  if (g.changes > 0) {
    std::printf("\nchange to view, median of %d changes (load %.2f):\n", g.changes, g.loadLatency);
    std::printf("  %-24s %10s %10s %7s\n", "", "follower", "bare", "ratio");
    std::printf("  %-24s %8.0fus %8.0fus %7.2f\n", "all", g.followUs, g.bareUs,
                g.bareUs > 0 ? g.followUs / g.bareUs : 0.0);
    std::printf("  %-24s %8.0fus %8.0fus %7.2f\n", "join (put under lease)", g.joinUs, g.bareJoinUs,
                g.bareJoinUs > 0 ? g.joinUs / g.bareJoinUs : 0.0);
    std::printf("  %-24s %8.0fus %8.0fus %7.2f\n", "leave (lease revoked)", g.leaveUs,
                g.bareLeaveUs, g.bareLeaveUs > 0 ? g.leaveUs / g.bareLeaveUs : 0.0);
    std::printf("  median difference per change: %.0f us (goal ratio <= 1.2)\n", g.diffUs);
  }
  if (g.agents > 0) {
    std::printf(
        "\nrequests per node per minute, %d agents (TTL 5 s) and one follower, %.0f s "
        "(load %.2f):\n",
        g.agents, g.seconds, g.loadRequests);
    std::printf("  agents' client calls %.1f; follower's calls %.2f per node (%.1f in all)\n",
                g.clientCalls, g.followerCalls, g.followerCalls * g.agents);
    std::printf("  etcd: gRPC calls started %.1f, request messages received %.1f, CPU %.2f ms\n",
                g.etcdCalls, g.etcdMessages, g.etcdCpuMs);
  }
  if (!g.memory.empty()) {
    std::printf("\nmemory of the followed view (load %.2f):\n", g.loadMemory);
    for (const auto& kv : g.memory) {
      std::printf("  %6d nodes: %.2f KB resident per node; bare data %.0f bytes per node (%.1fx)\n",
                  kv.first, kv.second.first, kv.second.second,
                  kv.second.second > 0 ? kv.second.first * 1024 / kv.second.second : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bk::test::EtcdServer etcd;
  std::string error;
  if (!etcd.Start(&error)) {
    std::fprintf(stderr, "cannot start etcd: %s\n", error.c_str());
    return 1;
  }
  g_etcd = &etcd;
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_ChangeToView", BM_ChangeToView)
      ->Iterations(400)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_RequestsPerNodeMinute", BM_RequestsPerNodeMinute)
      ->Arg(100)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_ViewMemory", BM_ViewMemory)
      ->Arg(1000)
      ->Arg(10000)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintFigures();
  etcd.Stop();
  return 0;
}
