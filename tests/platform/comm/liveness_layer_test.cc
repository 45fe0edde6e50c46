// The gRPC layer's liveness watchdog against node agents on loopback: a peer
// that goes silent on an idle layer is found by the keepalive long before its
// request's deadline, and a slow but live fleet on a CPU-loaded host has every
// request answered, none ended by the keepalive.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/node_agent_service.h"
#include "platform/comm/grpc_layer.h"
#include "proto/bkcore.pb.h"
#include "proto/node_protocol.h"
#include "tests/platform/comm/comm_test_util.h"
#include "tests/support/status_assert.h"
#include "tests/support/tcp_proxy.h"

namespace bk {
namespace {

using test::AgentOn;
using test::LoopbackIp;
using test::ResumeTracker;
using test::StartAgent;

std::string Identify() { return MakeIdentifyCommand().SerializeAsString(); }

// How requests ended without a reply, by gRPC status message.
class CallEnds {
 public:
  void Record(const GrpcCallEnd& end) {
    if (end.code == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++byDetail_[end.detail];
  }
  int Count(const std::string& detail) {
    std::lock_guard<std::mutex> lock(mu_);
    return byDetail_.count(detail) ? byDetail_[detail] : 0;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (const auto& e : byDetail_) text += " " + std::to_string(e.second) + " x " + e.first + ";";
    return text;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> byDetail_;
};

const char kKeepaliveEnd[] = "keepalive watchdog timeout";

// A node behind a proxy that stalls (its process hangs: the connection stays
// up, nothing comes back) while a request with a long deadline is out: the
// request ends by the keepalive, not by its deadline, and once the node is
// back the next GetConnection's fresh channel reaches it.
TEST(GrpcLayerLivenessTest, ASilentPeerOnAnIdleLayerIsFoundByTheKeepalive) {
  auto agent = StartAgent(AgentOn("127.0.0.1"));
  ASSERT_NE(agent, nullptr);
  test::TcpProxy proxy(agent->port());
  ASSERT_NE(proxy.port(), 0);

  CallEnds ends;
  GrpcLayerOptions options;
  options.nodePort = agent->port();
  options.nodePortOf = [&](const std::string&) { return proxy.port(); };
  options.onCallEnd = [&](const GrpcCallEnd& end) { ends.Record(end); };
  auto layer = bk::test::ValueOrFailure(GrpcLayer::Create(options));
  ASSERT_NE(layer, nullptr);
  ResumeTracker tracker;
  const std::string ip = "127.0.0.1";

  ASSERT_EQ(layer->GetConnection(ip).GetAddress(), ip);
  ASSERT_TRUE(
      layer->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker.Make(1), 0, 30000));
  ASSERT_TRUE(tracker.WaitDestroyed(1));
  ASSERT_EQ(tracker.Get(1).status, RESUME_OK);

  proxy.Stall();
  // The deadline is far: only the keepalive ends this request within the
  // tracker's bound.
  ASSERT_TRUE(
      layer->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker.Make(2), 0, 600000));
  ASSERT_TRUE(tracker.WaitDestroyed(2)) << "the silent node's request never ended";
  EXPECT_EQ(tracker.Get(2).status, RESUME_TIMEOUT);
  EXPECT_EQ(ends.Count(kKeepaliveEnd), 1) << ends.Text();

  proxy.Heal();
  // The first GetConnection after the silent request replaces its channel
  // (once the channel is a second old, which the stall above outlasted).
  ASSERT_EQ(layer->GetConnection(ip).GetAddress(), ip);
  ASSERT_TRUE(
      layer->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker.Make(3), 0, 30000));
  ASSERT_TRUE(tracker.WaitDestroyed(3));
  EXPECT_EQ(tracker.Get(3).status, RESUME_OK) << ends.Text();
  layer->Shutdown();
}

// Busy loops that keep every core of the host busy while they live.
class CpuLoad {
 public:
  explicit CpuLoad(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Agents whose every answer takes three seconds (longer than the keepalive
// time plus the idle answer time), asked in rounds while busy loops load the
// cores: a request the watchdog finds overdue is probed, and each is
// answered.
TEST(GrpcLayerLivenessTest, ASlowButLiveFleetUnderCpuLoadHasEveryRequestAnswered) {
  constexpr int kAgents = 8;
  constexpr int kRounds = 3;
  constexpr int kPerAgent = 4;
  std::vector<std::unique_ptr<NodeAgent>> agents;
  int port = 0;
  for (int i = 0; i < kAgents; ++i) {
    NodeAgentOptions options = AgentOn(LoopbackIp(70 + i), port);
    options.replyDelayMs = 3000;
    agents.push_back(StartAgent(options));
    ASSERT_NE(agents.back(), nullptr);
    port = agents.front()->port();
  }
  CallEnds ends;
  GrpcLayerOptions options;
  options.nodePort = port;
  options.onCallEnd = [&](const GrpcCallEnd& end) { ends.Record(end); };
  auto layer = bk::test::ValueOrFailure(GrpcLayer::Create(options));
  ASSERT_NE(layer, nullptr);
  ResumeTracker tracker;

  CpuLoad load(2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  int id = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kAgents; ++i) {
      const std::string ip = LoopbackIp(70 + i);
      ASSERT_EQ(layer->GetConnection(ip).GetAddress(), ip) << "round " << round;
      for (int k = 0; k < kPerAgent; ++k) {
        ASSERT_TRUE(layer->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker.Make(id++),
                                       0, 120000));
      }
    }
    ASSERT_TRUE(tracker.WaitDestroyed(static_cast<size_t>(id), std::chrono::seconds(300)));
  }
  for (int i = 0; i < id; ++i) {
    EXPECT_EQ(tracker.Get(i).status, RESUME_OK) << "request " << i << ":" << ends.Text();
  }
  EXPECT_EQ(ends.Count(kKeepaliveEnd), 0) << ends.Text();
  layer->Shutdown();
}

}  // namespace
}  // namespace bk
