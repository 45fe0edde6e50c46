// The cluster on network namespaces (tests/cluster/netns_cluster.h), two
// figures, each beside its baseline in the same run:
//
//  1. One dispatcher pass over K hosts (ping every member, plus the
//     membership round a pass starts) against a raw gRPC fan-out of K unary
//     pings on ready channels, and against one of the same 2K calls (ping
//     and identify per host). Medians of interleaved runs.
//  2. The time from a partition healing to the dispatcher's first pass in
//     which the healed host answers again, after outages of the given
//     lengths, with the layer as built against the same layer without
//     keepalive and fresh channels (plain gRPC channels, as before).
//
//   sudo cluster_bench [--hosts K] [--passes N] [--outages S,S,...]
//                      [--period MS] [--timeout MS]
//
// Needs root; without it prints one "cluster benchmark skipped" line and
// exits 0. bkctl is taken from BKCORE_BIN_DIR or the build tree.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "membership/node_membership.h"
#include "membership/ping_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/node_address.h"
#include "platform/comm/scoped_layer_install.h"
#include "platform/log/log_proxy.h"
#include "tests/cluster/netns_cluster.h"

namespace bk {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::Median;

std::string Bkctl() {
  if (const char* dir = std::getenv("BKCORE_BIN_DIR")) return std::string(dir) + "/bkctl";
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/../../tools/bkctl/bkctl";
}

// Pass reports, awaitable by pass number and by predicate.
class Reports {
 public:
  PingDispatcher::ReportSink Sink() {
    return [this](const PingPassReport& r) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back({r, Clock::now()});
      cv_.notify_all();
    };
  }
  // The first report after index `from` (0-based count) for which `pred`
  // holds; false after `limit`.
  template <class Pred>
  bool WaitFor(size_t from, Clock::duration limit, Pred pred, PingPassReport* out,
               Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t i = from;
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (; i < reports_.size(); ++i) {
        if (pred(reports_[i].report)) {
          *out = reports_[i].report;
          *at = reports_[i].at;
          return true;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i >= reports_.size()) {
        return false;
      }
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.size();
  }

 private:
  struct Entry {
    PingPassReport report;
    Clock::time_point at;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> reports_;
};

bool Answered(const PingPassReport& r, const std::string& ip) {
  for (const PingNodeRow& n : r.nodes) {
    if (n.nodeIP == ip) return n.cmdStatus == NodeCmdStatus::CMD_RECIEVED_RESPONSE;
  }
  return false;
}

std::unique_ptr<GrpcLayer> Layer(bool keepalive) {
  GrpcLayerOptions options;
  if (!keepalive) options.keepaliveTimeMs = 0;
  StatusOr<std::unique_ptr<GrpcLayer>> layer = GrpcLayer::Create(options);
  if (!layer.ok()) {
    std::cerr << "cannot create the layer: " << layer.status().message() << "\n";
    std::exit(1);
  }
  return std::move(layer).value();
}

// A dispatcher over the hosts on a layer of its own, with its reports; the
// first pass has run when the constructor returns.
struct Watch {
  Watch(const std::vector<std::string>& ips, bool keepalive, int periodMs, int timeoutMs)
      : layer(Layer(keepalive)),
        installed(layer.get()),
        membership(ips, timeoutMs),
        d(&membership, reports.Sink()) {
    d.Start(periodMs, timeoutMs);
  }
  ~Watch() {
    d.Stop();
    d.Flush();
    layer->Shutdown();
  }
  std::unique_ptr<GrpcLayer> layer;
  ScopedLayerInstall installed;
  NodeMembership membership;
  Reports reports;
  PingDispatcher d;
};

struct Figures {
  double passMs = 0, rawMs = 0, rawBothMs = 0;
};

Figures FanOut(const std::vector<std::string>& ips, int passes, int timeoutMs) {
  Figures f;
  Watch w(ips, true, 3600 * 1000, timeoutMs);  // passes by hand below
  PingDispatcher& d = w.d;
  Reports& reports = w.reports;
  NodeMembership& membership = w.membership;

  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (const std::string& ip : ips) {
    channels.push_back(
        grpc::CreateChannel(HostPort(ip, kDefaultNodePort), grpc::InsecureChannelCredentials()));
    stubs.push_back(std::make_unique<grpc::GenericStub>(channels.back()));
  }
  grpc::CompletionQueue cq;
  BasicCommand ping;
  ping.set_commandcode(kNodeAgentPing);
  ping.add_upsessionid("0");
  BasicCommand identify;
  identify.set_commandcode(kNodeAgentIdentify);
  const std::string payloads[] = {ping.SerializeAsString(), identify.SerializeAsString()};
  const std::string method = MethodForService(kNodeAgentService);
  // One ping per host; with `identify` also the identify of the membership
  // round that every dispatcher pass starts (the same calls as a pass).
  auto rawFanOut = [&](bool withIdentify) {
    struct Call {
      grpc::ClientContext ctx;
      grpc::ByteBuffer reply;
      grpc::Status status;
      std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (int kind = 0; kind < (withIdentify ? 2 : 1); ++kind) {
      for (auto& stub : stubs) {
        auto c = std::make_unique<Call>();
        c->ctx.set_deadline(std::chrono::system_clock::now() +
                            std::chrono::milliseconds(timeoutMs));
        grpc::Slice slice(payloads[kind]);
        grpc::ByteBuffer request(&slice, 1);
        c->reader = stub->PrepareUnaryCall(&c->ctx, method, request, &cq);
        c->reader->StartCall();
        c->reader->Finish(&c->reply, &c->status, c.get());
        calls.push_back(std::move(c));
      }
    }
    void* tag;
    bool ok;
    for (size_t i = 0; i < calls.size(); ++i) cq.Next(&tag, &ok);
  };
  rawFanOut(false);  // connect every channel

  std::vector<double> pass, raw, rawBoth;
  PingPassReport r;
  Clock::time_point at;
  for (int i = 0; i < passes; ++i) {
    size_t before = reports.Count();
    auto t0 = Clock::now();
    d.ExecuteNow();
    reports.WaitFor(
        before, std::chrono::seconds(10), [](const PingPassReport& p) { return p.finished; }, &r,
        &at);
    pass.push_back(Ms(at - t0));
    // Let the membership round the pass started finish before timing raw.
    membership.WaitRoundsFinished(membership.RoundsFinished(), 10000);
    auto t1 = Clock::now();
    rawFanOut(false);
    raw.push_back(Ms(Clock::now() - t1));
    auto t2 = Clock::now();
    rawFanOut(true);
    rawBoth.push_back(Ms(Clock::now() - t2));
  }
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  f.passMs = Median(pass);
  f.rawMs = Median(raw);
  f.rawBothMs = Median(rawBoth);
  return f;
}

struct Heal {
  double ms = -1;       // heal to the report of the first pass that answered
  uint64_t passes = 0;  // passes started after the heal, up to that one
};

Heal HealToAnswer(test::NetnsCluster* cluster, const std::vector<std::string>& ips, int host,
                  int outageS, bool keepalive, int periodMs, int timeoutMs) {
  Heal h;
  Watch w(ips, keepalive, periodMs, timeoutMs);
  Reports& reports = w.reports;
  PingDispatcher& d = w.d;
  const std::string ip = test::NetnsCluster::Ip(host);
  PingPassReport r;
  Clock::time_point at;
  std::string error;
  if (reports.WaitFor(
          0, std::chrono::seconds(30), [&](const PingPassReport& p) { return Answered(p, ip); }, &r,
          &at) &&
      cluster->Partition({host}, &error)) {
    std::this_thread::sleep_for(std::chrono::seconds(outageS));
    cluster->Heal(&error);
    const auto healed = Clock::now();
    const uint64_t startedBefore = d.PassesStarted();
    const size_t seen = reports.Count();
    if (reports.WaitFor(
            seen, std::chrono::minutes(3),
            [&](const PingPassReport& p) { return p.pass > startedBefore && Answered(p, ip); }, &r,
            &at)) {
      h.ms = Ms(at - healed);
      h.passes = r.pass - startedBefore;
    }
  }
  return h;
}

int Main(int argc, char** argv) {
  int hosts = 8, passes = 200, periodMs = 1000, timeoutMs = 500;
  std::vector<int> outages = {9, 30};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--hosts")
      hosts = std::atoi(v.c_str());
    else if (a == "--passes")
      passes = std::atoi(v.c_str());
    else if (a == "--period")
      periodMs = std::atoi(v.c_str());
    else if (a == "--timeout")
      timeoutMs = std::atoi(v.c_str());
    else if (a == "--outages") {
      outages.clear();
      std::stringstream s(v);
      std::string item;
      while (std::getline(s, item, ',')) outages.push_back(std::atoi(item.c_str()));
    }
  }
  std::string why = test::NetnsCluster::Unavailable();
  if (!why.empty()) {
    std::cout << "cluster benchmark skipped: " << why << "\n";
    return 0;
  }
  if (!std::getenv("BKCORE_LOG_LEVEL")) log::SetLevel(5);
  std::string error;
  auto cluster = test::NetnsCluster::Create(hosts, &error);
  if (!cluster || !cluster->EnterControlHost(&error)) {
    std::cerr << "cannot build the cluster: " << error << "\n";
    return 1;
  }
  std::vector<std::string> ips;
  for (int h = 1; h <= hosts; ++h) {
    const std::string ip = test::NetnsCluster::Ip(h);
    ips.push_back(ip);
    cli::ChildProcess* p = cluster->Spawn(
        h, {Bkctl(), "node", "serve", "--listen", ip, "--insecure"}, "/dev/null", &error);
    if (!p || !p->WaitForLine("node agent listening on", 10000, nullptr)) {
      std::cerr << "agent on " << ip << " did not start " << error << "\n";
      return 1;
    }
  }
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("cluster: %d hosts in network namespaces, %d cores, load average %s\n", hosts,
              static_cast<int>(std::thread::hardware_concurrency()), load.c_str());

  Figures f = FanOut(ips, passes, timeoutMs);
  std::printf("%-52s %10s %10s %7s\n", "figure", "value", "baseline", "ratio");
  std::printf("%-52s %8.2f ms %8.2f ms %6.2fx\n", "dispatcher pass vs raw gRPC fan-out (median)",
              f.passMs, f.rawMs, f.rawMs > 0 ? f.passMs / f.rawMs : 0);
  std::printf("%-52s %8.2f ms %8.2f ms %6.2fx\n", "  ... vs raw ping + identify per host (median)",
              f.passMs, f.rawBothMs, f.rawBothMs > 0 ? f.passMs / f.rawBothMs : 0);
  std::fflush(stdout);
  for (int s : outages) {
    Heal base = HealToAnswer(cluster.get(), ips, 1, s, false, periodMs, timeoutMs);
    Heal now = HealToAnswer(cluster.get(), ips, 1, s, true, periodMs, timeoutMs);
    char name[96];
    std::snprintf(name, sizeof(name), "heal to answer after %d s partition (passes)", s);
    std::printf("%-52s %7.0f ms %7.0f ms %6.2fx   (%llu vs %llu passes)\n", name, now.ms, base.ms,
                base.ms > 0 ? now.ms / base.ms : 0, static_cast<unsigned long long>(now.passes),
                static_cast<unsigned long long>(base.passes));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace bk

int main(int argc, char** argv) { return bk::Main(argc, argv); }
