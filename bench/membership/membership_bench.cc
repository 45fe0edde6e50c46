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
//       the per-change difference is the follower's own cost. Run twice:
//       with the follower's watch opened first, and with the bare one first
//       (etcd may notify its watchers in the order they came).
//   BM_RequestsPerNodeMinute/N: N agents (TTL 5 s, on one shared client, as
//       N agents in one process would be) and one follower (its own client),
//       over measured intervals: the calls the client layer made
//       (EtcdClient::Requests), and what etcd itself counted on its /metrics
//       (gRPC calls started and request messages received, all methods), per
//       node per minute; etcd's CPU time per node per minute
//       (/proc/<pid>/stat). EtcdRegistration (renewals as messages on one
//       open keep-alive stream) beside its baseline, agents making one
//       LeaseKeepAlive call per renewal; one fleet at a time, in turn.
//   BM_ViewMemory/N: N records put directly (transactions of 100), then one
//       EtcdMembership follows them: the resident memory (/proc/self/statm)
//       it added per node, from before it started (its client connected) to
//       its first full view, beside the bare data size (key + value bytes).
//       25,000 nodes make a first read larger than gRPC's default limit of
//       an answer (4 MiB).
//
// BKCORE_BENCH_MEMBERSHIP_SECONDS sets each measured interval of the request
// count (default 15; two of each kind). The whole run takes about a minute
// and a half.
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
  std::shared_ptr<bk::EtcdClient> client = bk::test::EtcdClientOf(g_etcd->Url());
  if (!client) std::abort();
  return client;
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

struct Latency {
  int changes = 0;
  double followUs = 0, bareUs = 0, diffUs = 0, joinUs = 0, leaveUs = 0;
  double bareJoinUs = 0, bareLeaveUs = 0;
  double loadLatency = 0;
};
// Sums over the measured intervals of one kind of agent, per node per minute.
struct RequestFigures {
  int intervals = 0;
  double seconds = 0, clientCalls = 0, followerCalls = 0, etcdCalls = 0, etcdMessages = 0;
  double etcdCpuMs = 0;
};
struct Figures {
  Latency latency[2];  // by which watch etcd had first: the follower's, the bare one
  // requests, per node per minute: agents on a keep-alive stream, and
  // agents making one call per renewal
  int agents = 0;
  RequestFigures stream, calls;
  // memory, per node
  std::map<int, std::pair<double, double>> memory;  // N -> (KB per node, bare bytes per node)
  double loadRequests = 0, loadMemory = 0;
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
  // Which watch etcd had first: 0 the follower's, 1 the bare one.
  const bool bareFirst = state.range(0) == 1;
  const std::string cluster = bareFirst ? "latency-bare-first" : "latency-follower-first";
  auto writer = Client();
  bk::Status error;
  auto bareClient = Client();
  std::unique_ptr<bk::EtcdWatch> watch;
  auto openBare = [&] {
    bk::StatusOr<std::unique_ptr<bk::EtcdWatch>> opened =
        bareClient->WatchPrefix(bk::NodesPrefix(cluster), 0);
    error = opened.status();
    if (opened.ok()) watch = std::move(opened).value();
    return watch != nullptr;
  };
  if (bareFirst && !openBare()) return state.SkipWithError(error.message().c_str());
  Arrivals arrivals;
  bk::EtcdMembershipOptions options;
  options.cluster = cluster;
  bk::EtcdMembership follower(Client(), options);
  follower.SetListener([&](const bk::MembershipChange& change) {
    const bool put = change.kind != bk::MembershipChange::kLeft;
    arrivals.Follower(bk::NodeKey(cluster, change.record.nodeIP), put);
  });
  if (!follower.Start().ok()) return state.SkipWithError("the follower did not start");
  // Its watch is open once it has followed a change.
  const bk::NodeRecord warmUp = Record(60000);
  const std::string warmUpKey = bk::NodeKey(cluster, warmUp.nodeIP);
  if (!writer->Put(warmUpKey, bk::EncodeNodeRecord(warmUp), 0, nullptr).ok() ||
      !follower.WaitFor([](const NodesList& n) { return n.size() == 1; }, kWaitMs) ||
      !writer->Delete(warmUpKey, false, nullptr).ok() ||
      !follower.WaitFor([](const NodesList& n) { return n.empty(); }, kWaitMs)) {
    return state.SkipWithError("the follower did not follow");
  }
  if (!bareFirst && !openBare()) return state.SkipWithError(error.message().c_str());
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
    error = bk::Status::Ok();
    if (joining) error = writer->LeaseGrant(60, &lease, nullptr);
    arrivals.Expect(key, joining);
    const Clock::time_point start = Clock::now();
    if (error.ok()) {
      error = joining ? writer->Put(key, bk::EncodeNodeRecord(record), lease, nullptr)
                      : writer->LeaseRevoke(lease);
    }
    const bool ok = error.ok();
    Clock::time_point seenFollower, seenBare;
    if (!ok || !arrivals.Wait(kWaitMs, &seenFollower, &seenBare)) {
      state.SkipWithError(ok ? "a change was not seen" : error.message().c_str());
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
  Latency& g = g_figures.latency[bareFirst ? 1 : 0];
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
  const int seconds = env ? std::atoi(env) : 15;
  return seconds > 0 ? seconds : 15;
}

// An agent renewing with one call per renewal, as EtcdRegistration did
// before its keep-alive stream: the same registration (a lease granted, the
// record put under it), then a LeaseKeepAlive call every TTL/3, and the lease
// revoked at the end. The baseline of the request count.
class CallPerRenewalAgent {
 public:
  CallPerRenewalAgent(std::shared_ptr<bk::EtcdClient> client, const std::string& cluster,
                      const bk::NodeRecord& record, int ttlSeconds)
      : client_(std::move(client)),
        key_(bk::NodeKey(cluster, record.nodeIP)),
        value_(bk::EncodeNodeRecord(record)),
        ttlSeconds_(ttlSeconds) {}
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (lease_ != 0) client_->LeaseRevoke(lease_).IgnoreError();  // else it ends with its TTL
  }

 private:
  void Loop() {
    int64_t lease = 0;
    if (!client_->LeaseGrant(ttlSeconds_, &lease, nullptr).ok() ||
        !client_->Put(key_, value_, lease, nullptr).ok()) {
      return;  // the follower never sees it: the run stops there
    }
    lease_ = lease;
    const auto every = std::chrono::milliseconds(ttlSeconds_ * 1000 / 3);
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, every, [this] { return stopping_; })) {
      lock.unlock();
      int64_t ttl = 0;
      client_->LeaseKeepAlive(lease, &ttl).IgnoreError();  // the follower's view tells
      lock.lock();
    }
  }

  const std::shared_ptr<bk::EtcdClient> client_;
  const std::string key_;
  const std::string value_;
  const int ttlSeconds_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int64_t lease_ = 0;  // the thread's until it is joined
  std::thread thread_;
};

// One measured interval of n agents of one kind, per node per minute.
template <typename Agent>
bool MeasureFleet(int n, int seconds, const std::string& cluster, bk::EtcdMembership* follower,
                  bk::EtcdClient* followerClient, RequestFigures* out) {
  std::shared_ptr<bk::EtcdClient> client = Client();  // the agents' process
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < n; ++i) {
    agents.push_back(std::make_unique<Agent>(client, cluster, Record(i), 5));
    agents.back()->Start();
  }
  const bool registered = follower->WaitFor(
      [n](const NodesList& nodes) { return nodes.size() == static_cast<size_t>(n); }, kWaitMs);
  if (registered) {
    // Steady state: every agent has renewed once (and opened its stream).
    std::this_thread::sleep_for(std::chrono::milliseconds(5000 / 3 + 500));
    const EtcdCounts etcd0 = ReadEtcdCounts();
    const uint64_t agents0 = client->Requests();
    const uint64_t follower0 = followerClient->Requests();
    const double cpu0 = EtcdCpuSeconds();
    const Clock::time_point start = Clock::now();
    // The measured interval: the agents and the follower go on by themselves.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu1 = EtcdCpuSeconds();
    const uint64_t agents1 = client->Requests();
    const uint64_t follower1 = followerClient->Requests();
    const EtcdCounts etcd1 = ReadEtcdCounts();
    const double perNodeMinute = 60.0 / elapsed / n;
    out->seconds += elapsed;
    out->clientCalls += static_cast<double>(agents1 - agents0) * perNodeMinute;
    out->followerCalls += static_cast<double>(follower1 - follower0) * perNodeMinute;
    // curl's reads of /metrics are HTTP, not gRPC: etcd's counts are the
    // agents' and the follower's calls.
    out->etcdCalls += (etcd1.started - etcd0.started) * perNodeMinute;
    out->etcdMessages += (etcd1.received - etcd0.received) * perNodeMinute;
    out->etcdCpuMs += (cpu1 - cpu0) * 1e3 * perNodeMinute;
    ++out->intervals;
  }
  for (auto& agent : agents) agent->Stop();
  // Every record gone before the next fleet registers.
  return follower->WaitFor([](const NodesList& nodes) { return nodes.empty(); }, kWaitMs) &&
         registered;
}

void BM_RequestsPerNodeMinute(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string cluster = "requests";
  auto followerClient = Client();
  bk::EtcdMembershipOptions options;
  options.cluster = cluster;
  bk::EtcdMembership follower(followerClient, options);
  if (!follower.Start().ok()) return state.SkipWithError("the follower did not start");
  const int seconds = MeasuredSeconds();
  Figures& g = g_figures;
  g.agents = n;
  g.stream = RequestFigures();
  g.calls = RequestFigures();
  // The two kinds of agents in turn (which goes first alternates), one fleet
  // at a time, so that etcd's counts are the fleet's own.
  bool streamFirst = true;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int turn = 0; turn < 2; ++turn) {
      const bool stream = (turn == 0) == streamFirst;
      const bool ok = stream ? MeasureFleet<bk::EtcdRegistration>(n, seconds, cluster, &follower,
                                                                  followerClient.get(), &g.stream)
                             : MeasureFleet<CallPerRenewalAgent>(n, seconds, cluster, &follower,
                                                                 followerClient.get(), &g.calls);
      if (!ok) {
        state.SkipWithError("not every agent registered, or left");
        break;
      }
    }
    streamFirst = !streamFirst;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  g.loadRequests = LoadAverage();
  follower.Stop();
  const double runs = std::max(1, g.stream.intervals);
  state.counters["etcd_calls_node_min"] = g.stream.etcdCalls / runs;
  state.counters["etcd_msgs_node_min"] = g.stream.etcdMessages / runs;
  state.counters["etcd_cpu_ms_node_min"] = g.stream.etcdCpuMs / runs;
  const double baseRuns = std::max(1, g.calls.intervals);
  state.counters["base_etcd_calls_node_min"] = g.calls.etcdCalls / baseRuns;
  state.counters["base_etcd_cpu_ms_node_min"] = g.calls.etcdCpuMs / baseRuns;
}

void BM_ViewMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string cluster = "memory-" + std::to_string(n);
  const std::string prefix = bk::NodesPrefix(cluster);
  auto writer = Client();
  bk::Status error;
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
    error = writer->Txn(txn, &reply);
    if (!error.ok()) return state.SkipWithError(error.message().c_str());
  }
  double kb = 0;
  for (auto _ : state) {
    auto client = Client();
    error = client->CountPrefix(prefix, nullptr, nullptr);  // connected
    if (!error.ok()) return state.SkipWithError(error.message().c_str());
    bk::EtcdMembershipOptions options;
    options.cluster = cluster;
    malloc_trim(0);
    const double before = ResidentKb();
    const Clock::time_point start = Clock::now();
    bk::EtcdMembership follower(client, options);
    if (!follower.Start().ok() || !follower.WaitSynced(kWaitMs) ||
        follower.Records().size() != size_t(n)) {
      return state.SkipWithError("the follower did not read every record");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    kb = (ResidentKb() - before) / n;
    follower.Stop();
  }
  g_figures.memory[n] = {kb, bare / n};
  g_figures.loadMemory = LoadAverage();
  writer->Delete(prefix, true, nullptr).IgnoreError();  // each run has its own cluster
  state.counters["kb_per_node"] = kb;
  state.counters["bare_bytes_per_node"] = bare / n;
}

void PrintFigures() {
  const Figures& g = g_figures;
  for (int order = 0; order < 2; ++order) {
    const Latency& l = g.latency[order];
    if (l.changes == 0) continue;
    std::printf("\nchange to view, %s watch opened first, median of %d changes (load %.2f):\n",
                order == 0 ? "the follower's" : "the bare", l.changes, l.loadLatency);
    std::printf("  %-24s %10s %10s %7s\n", "", "follower", "bare", "ratio");
    std::printf("  %-24s %8.0fus %8.0fus %7.2f\n", "all", l.followUs, l.bareUs,
                l.bareUs > 0 ? l.followUs / l.bareUs : 0.0);
    std::printf("  %-24s %8.0fus %8.0fus %7.2f\n", "join (put under lease)", l.joinUs, l.bareJoinUs,
                l.bareJoinUs > 0 ? l.joinUs / l.bareJoinUs : 0.0);
    std::printf("  %-24s %8.0fus %8.0fus %7.2f\n", "leave (lease revoked)", l.leaveUs,
                l.bareLeaveUs, l.bareLeaveUs > 0 ? l.leaveUs / l.bareLeaveUs : 0.0);
    std::printf("  median difference per change: %.0f us (goal ratio <= 1.2)\n", l.diffUs);
  }
  if (g.agents > 0 && g.stream.intervals > 0 && g.calls.intervals > 0) {
    const RequestFigures& a = g.stream;
    const RequestFigures& b = g.calls;
    const double ia = a.intervals, ib = b.intervals;
    std::printf(
        "\nrequests per node per minute, %d agents (TTL 5 s) and one follower, %d + %d "
        "intervals of %.0f s (load %.2f):\n",
        g.agents, a.intervals, b.intervals, a.seconds / ia, g.loadRequests);
    std::printf("  %-34s %12s %14s %7s\n", "", "open stream", "call/renewal", "ratio");
    auto row = [&](const char* what, double x, double y) {
      std::printf("  %-34s %12.2f %14.2f %7.2f\n", what, x / ia, y / ib,
                  y > 0 ? x / ia / (y / ib) : 0.0);
    };
    row("agents' client calls", a.clientCalls, b.clientCalls);
    row("etcd: gRPC calls started", a.etcdCalls, b.etcdCalls);
    row("etcd: request messages received", a.etcdMessages, b.etcdMessages);
    row("etcd: CPU ms", a.etcdCpuMs, b.etcdCpuMs);
    std::printf("  (the follower's calls: %.2f per node per minute, %.1f in all)\n",
                a.followerCalls / ia, a.followerCalls / ia * g.agents);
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
      ->ArgName("bare_watch_first")
      ->Arg(0)
      ->Arg(1)
      ->Iterations(400)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_RequestsPerNodeMinute", BM_RequestsPerNodeMinute)
      ->Arg(100)
      ->Iterations(2)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_ViewMemory", BM_ViewMemory)
      ->Arg(1000)
      ->Arg(10000)
      ->Arg(25000)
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
