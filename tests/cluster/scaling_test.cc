// One dispatcher over a large simulated fleet (tests/support/simulated_fleet.h:
// loopback addresses served by forked agent processes, over the real gRPC
// layer) for a minute of passes, with 1% of the nodes changing during every
// pass: a third go silent, a third restart (silent while the pass is sent,
// then back with a new session that the node set reports while their request
// is still out), a third leave the node set while their request is out and
// join again before the next pass.
//
// Checks, pass by pass: every request of the pass has ended (a generous,
// fixed wait: a hang, not a speed, fails it); a silent node is a time-out; a
// restarted node is seen through NODE_CHANGED_UPSESSION_ID and its entry
// carries the new session once its request ended, and it is answered in the
// next pass; a node that left is out of the node map; every other node
// answered. A restarting node comes back only once it holds its request of
// the pass unanswered, so its reply never races the node set's news. At the
// end: the heap in use (what malloc has handed out and not got back), the
// mean of the first ten steady passes against the last ten, grew by less than
// a leak of one small allocation per node per pass would add. Pass times and
// resident memory are printed, not checked: they depend on the machine and
// the allocator's fragmentation; bench/dispatch measures them. The process
// uses one malloc arena, as bkctl dispatch does.
//
// A pass that holds a restarted node's fresh entry (not sent yet) is never
// reported finished by HandleFinishAllCmds, as the dispatcher's completion
// check defines it, so a pass's end here is when the dispatcher has no request
// left with the layer (WaitUntilIdle).
//
// A long run (label `long`, left out of the default test run): 10,000 nodes
// by default; BKCORE_SCALING_NODES sets another size (e.g. 1000 while working
// on it), BKCORE_SCALING_SECONDS the length (60; at least 20 steady passes are
// run), BKCORE_SCALING_PING_TIMEOUT_MS and BKCORE_SCALING_PING_TIMEOUT_MAX_MS
// the bounds of the layer's keepalive probe answer time (the layer's defaults
// otherwise), BKCORE_SCALING_CHANGES_PER_KIND the
// nodes of each kind of change per pass (a third of 1% by default; 0: no
// changes, to tell the cost of the changes from that of the passes),
// BKCORE_SCALING_TIMEOUT_MS the request time-out (20 s: five times the
// slowest steady pass over 10,000 nodes seen on two loaded cores).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "dispatch/simple_cmd_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/scoped_layer_install.h"
#include "tests/support/eventually.h"
#include "tests/support/simulated_fleet.h"
#include "tests/support/status_assert.h"

namespace bk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using S = NodeCmdStatus;
using testing::FleetAddress;
using testing::SimulatedFleet;

int EnvInt(const char* name, int fallback, int least = 1) {
  const char* text = std::getenv(name);
  const int value = text && *text ? std::atoi(text) : least - 1;
  return value >= least ? value : fallback;
}

double ResidentMb() { return bench::ResidentKb() / 1024.0; }

// Bytes malloc has handed out and not got back (its own pools and mappings).
double HeapInUseMb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Mean(const std::vector<double>& v, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count; ++i) sum += v[i];
  return sum / static_cast<double>(count);
}

// The dispatcher under test: the node set is the test's, and the node map can
// be read between passes.
class ScalingDispatcher : public SimpleCmdDispatcher {
 public:
  NodesList GetNodes() override {
    std::lock_guard<std::mutex> lock(setMu_);
    return set_;
  }
  void BuildCmd(BasicCommand* cmd) override { cmd->set_commandcode(1); }
  void HandleReply(ClusterNodeID&, GenericReply*) override {}

  void SetNodes(NodesList nodes) {
    std::lock_guard<std::mutex> lock(setMu_);
    set_ = std::move(nodes);
  }
  // The entry of `ip`, or null; copied under the lock.
  std::unique_ptr<std::pair<ClusterNodeID, NodeCmdStatus>> Entry(const std::string& ip) {
    ClusterNodeID key;
    key.nodeIP = ip;
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    auto it = nodeMap.find(key);
    if (it == nodeMap.end()) return nullptr;
    return std::make_unique<std::pair<ClusterNodeID, NodeCmdStatus>>(it->first, it->second);
  }
  size_t Size() {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    return nodeMap.size();
  }
  // Entries that did not answer, other than `except` (sorted addresses).
  std::vector<std::string> Unanswered(const std::vector<std::string>& except) {
    std::vector<std::string> out;
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    for (const auto& e : nodeMap) {
      if (e.second.cmdStatus != S::CMD_RECIEVED_RESPONSE &&
          !std::binary_search(except.begin(), except.end(), e.first.nodeIP)) {
        out.push_back(e.first.nodeIP + " " + CmdStatusText(e.second.cmdStatus));
      }
    }
    return out;
  }

 private:
  std::mutex setMu_;
  NodesList set_;
};

TEST(ScalingTest, OneMinuteOfChurnIsFollowedWithinBoundsAndFlatMemory) {
  const int n = EnvInt("BKCORE_SCALING_NODES", 10000);
  const int seconds = EnvInt("BKCORE_SCALING_SECONDS", 60);
  // Silent, restarting, leaving: 1% in all.
  const int perKind = EnvInt("BKCORE_SCALING_CHANGES_PER_KIND", std::max(1, n / 300), 0);
  const int changing = 3 * perKind;
  const int timeoutMs = EnvInt("BKCORE_SCALING_TIMEOUT_MS", 20000);
  // Waits that only a hang exceeds: a pass, and the first contact of every node.
  const int passWaitMs = timeoutMs + 120000;
  const int setUpTimeoutMs = 120000;

  // The agent processes are forked before this process starts gRPC.
  testing::RaiseDescriptorLimit();
  std::string error;
  std::unique_ptr<SimulatedFleet> fleet = SimulatedFleet::Start(n, &error);
  ASSERT_TRUE(fleet) << error;
  // The process allocates as `bkctl dispatch` does, from one malloc arena
  // (tools/bkctl/agent/malloc_arenas.h): with an arena per thread, each keeps its
  // own high-water mark of a pass in flight, and resident memory drifts up
  // with how the threads happen to interleave.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);

  // How requests ended without a reply (gRPC code and message), to show why
  // when nodes that should have answered did not.
  std::mutex endsMu;
  std::map<std::string, int> ends;
  int keepaliveEnds = 0;  // of them, ended by the layer's keepalive
  auto endsSoFar = [&] {
    std::lock_guard<std::mutex> lock(endsMu);
    std::string text;
    for (const auto& e : ends) text += "\n  " + std::to_string(e.second) + " x " + e.first;
    return text;
  };
  GrpcLayerOptions options;
  options.onCallEnd = [&](const GrpcCallEnd& end) {
    if (end.code == 0) return;
    std::lock_guard<std::mutex> lock(endsMu);
    ++ends["code " + std::to_string(end.code) + ": " + end.detail];
    if (end.detail.find("keepalive") != std::string::npos) ++keepaliveEnds;
  };
  auto keepaliveEndsSoFar = [&] {
    std::lock_guard<std::mutex> lock(endsMu);
    return keepaliveEnds;
  };
  options.nodePort = fleet->port();
  // BKCORE_SCALING_PING_TIMEOUT_MS / _MAX_MS: the bounds of the keepalive
  // probe's answer time (the layer's defaults otherwise; a ceiling at the
  // floor: a fixed answer time, to compare with).
  options.keepaliveTimeoutMs = EnvInt("BKCORE_SCALING_PING_TIMEOUT_MS", options.keepaliveTimeoutMs);
  options.keepaliveTimeoutMaxMs =
      EnvInt("BKCORE_SCALING_PING_TIMEOUT_MAX_MS", options.keepaliveTimeoutMaxMs);
  options.firstContactBudgetMs = 1000;
  std::unique_ptr<GrpcLayer> layer = bk::test::ValueOrFailure(GrpcLayer::Create(options));
  ASSERT_NE(layer, nullptr);
  ScopedLayerInstall installed(layer.get());

  std::vector<std::string> sessions(n, SimulatedFleet::kSession);
  auto nodeSet = [&](const std::vector<bool>& absent) {
    NodesList set;
    for (int i = 0; i < n; ++i) {
      if (absent[i]) continue;
      ClusterNodeID node;
      node.nodeIP = FleetAddress(i);
      node.upSessionID = sessions[i];
      set.insert(node);
    }
    return set;
  };
  std::vector<bool> none(n, false);
  ScalingDispatcher d;
  d.SetNodes(nodeSet(none));

  // The first pass connects every node; the second, unchanged, is the steady
  // pass the figures printed below start from.
  d.Init(nodeSet(none), "NodeAgent", 1000, setUpTimeoutMs, true);
  Clock::time_point start = Clock::now();
  d.ExecuteNow();
  ASSERT_TRUE(d.WaitUntilIdle(2 * setUpTimeoutMs));
  const double firstPass = Seconds(start);
  ASSERT_EQ(d.Unanswered({}), std::vector<std::string>()) << "first pass" << endsSoFar();
  start = Clock::now();
  d.ExecuteNow();
  ASSERT_TRUE(d.WaitUntilIdle(2 * setUpTimeoutMs));
  const double steady = Seconds(start);
  ASSERT_EQ(d.Unanswered({}), std::vector<std::string>()) << "steady pass" << endsSoFar();
  d.Init(nodeSet(none), "NodeAgent", 1000, timeoutMs, true);  // no request is out
  std::printf(
      "scaling: %d nodes, first pass %.1f s, steady pass %.2f s; time-out %d ms, "
      "%d silent + %d restarting + %d leaving per pass; %d requests ended by the keepalive\n",
      n, firstPass, steady, timeoutMs, perKind, perKind, perKind, keepaliveEndsSoFar());
  std::fflush(stdout);

  std::vector<double> residentMb, heapMb, passSeconds;
  std::vector<int> lastRestarted;  // answered with their new session this pass
  const Clock::time_point runStart = Clock::now();
  int keepaliveBefore = keepaliveEndsSoFar();
  for (int pass = 0; Seconds(runStart) < seconds || pass < 20; ++pass) {
    // This pass's changes: a contiguous run of nodes, a fresh one each pass.
    const int first = (pass * changing) % (n - changing + 1);
    std::vector<int> silent, restarting, leaving;
    for (int k = 0; k < changing; ++k) {
      std::vector<int>& kind = k % 3 == 0 ? silent : k % 3 == 1 ? restarting : leaving;
      kind.push_back(first + k);
    }
    for (int i : silent) fleet->SetSilent(i, true);
    for (int i : restarting) fleet->SetSilent(i, true);  // down while the pass is sent
    d.SetNodes(nodeSet(none));                           // who left last pass is back

    std::vector<uint32_t> heldBefore;
    for (int i : restarting) heldBefore.push_back(fleet->Held(i));

    start = Clock::now();
    d.ExecuteNow();
    // While the requests are out: each restarted node comes back with a new
    // session as soon as it holds its request of this pass (so none answers
    // it), and the dispatcher is told at once, while that request is still
    // out; then the leaving nodes leave. A node whose request the fleet read
    // too late to hold it until then (its deadline came first, on a host too
    // loaded to read it in time) is replaced at once instead.
    int restartsWhileWaiting = 0;
    for (size_t k = 0; k < restarting.size(); ++k) {
      const int i = restarting[k];
      ASSERT_TRUE(testing::Eventually([&] { return fleet->Held(i) > heldBefore[k]; }, passWaitMs))
          << "pass " << pass << ": restarting node " << FleetAddress(i)
          << " never read its request";
      sessions[i] = fleet->Restart(i);
      fleet->SetSilent(i, false);
      NodesList restarted = nodeSet(none);
      d.SetNodes(restarted);
      d.UpdateNodes(restarted);
      auto e = d.Entry(FleetAddress(i));
      ASSERT_TRUE(e) << "pass " << pass << ", restarted node " << FleetAddress(i);
      if (e->second.nodeStatus == S::NODE_CHANGED_UPSESSION_ID) {
        EXPECT_EQ(e->second.latestUpSessionID, sessions[i]) << FleetAddress(i);
        ++restartsWhileWaiting;
      } else {
        EXPECT_EQ(e->first.upSessionID, sessions[i]) << FleetAddress(i);
        EXPECT_EQ(e->second.cmdStatus, S::CMD_NOT_SENT) << FleetAddress(i);
      }
    }
    std::vector<bool> absent(n, false);
    for (int i : leaving) absent[i] = true;
    NodesList now = nodeSet(absent);
    d.SetNodes(now);
    d.UpdateNodes(now);

    ASSERT_TRUE(d.WaitUntilIdle(passWaitMs))
        << "pass " << pass << " did not end within " << passWaitMs << " ms";
    passSeconds.push_back(Seconds(start));
    // Printed as it goes: a run on a loaded host takes many minutes.
    const int keepaliveNow = keepaliveEndsSoFar();
    std::printf(
        "scaling: pass %d %.2f s, %d requests ended by the keepalive, %d of %zu restarts "
        "seen while their request was out\n",
        pass, passSeconds.back(), keepaliveNow - keepaliveBefore, restartsWhileWaiting,
        restarting.size());
    std::fflush(stdout);
    keepaliveBefore = keepaliveNow;
    malloc_trim(0);  // what the allocator keeps free is not held by anyone
    residentMb.push_back(ResidentMb());
    heapMb.push_back(HeapInUseMb());

    for (int i : silent) {
      auto e = d.Entry(FleetAddress(i));
      ASSERT_TRUE(e) << "pass " << pass << ", silent node " << FleetAddress(i);
      EXPECT_EQ(e->second.cmdStatus, S::CMD_RESPOND_TIMEOUT) << FleetAddress(i);
      fleet->SetSilent(i, false);
    }
    for (int i : restarting) {
      auto e = d.Entry(FleetAddress(i));
      ASSERT_TRUE(e) << "pass " << pass << ", restarted node " << FleetAddress(i);
      EXPECT_EQ(e->first.upSessionID, sessions[i]) << FleetAddress(i);
      EXPECT_EQ(e->second.cmdStatus, S::CMD_NOT_SENT) << FleetAddress(i);
      EXPECT_EQ(e->second.nodeStatus, S::NODE_REGULAR) << FleetAddress(i);
    }
    for (int i : leaving) EXPECT_FALSE(d.Entry(FleetAddress(i))) << FleetAddress(i) << " left";
    for (int i : lastRestarted) {
      auto e = d.Entry(FleetAddress(i));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->first.upSessionID, sessions[i]) << FleetAddress(i);
      EXPECT_EQ(e->second.cmdStatus, S::CMD_RECIEVED_RESPONSE) << FleetAddress(i) << " restarted";
    }
    std::vector<std::string> changed;
    for (int i : silent) changed.push_back(FleetAddress(i));
    for (int i : restarting) changed.push_back(FleetAddress(i));
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(d.Unanswered(changed), std::vector<std::string>()) << "pass " << pass << endsSoFar();
    EXPECT_EQ(d.Size(), static_cast<size_t>(n - perKind)) << "pass " << pass;
    lastRestarted = restarting;
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_FALSE(::testing::Test::HasFailure());

  const size_t passes = residentMb.size();
  const double firstTen = Mean(residentMb, 0, 10), lastTen = Mean(residentMb, passes - 10, 10);
  const double heapFirstTen = Mean(heapMb, 0, 10), heapLastTen = Mean(heapMb, passes - 10, 10);
  // A leak of one 32-byte allocation per node per pass over the passes
  // between the two means, plus 4 MB for what gRPC keeps as it goes (its
  // read buffers and reclaimer queue: about 9 bytes per node per pass).
  const double apart = static_cast<double>(passes - 10);
  const double allowedMb = 4.0 + 32.0 * n * apart / (1024.0 * 1024.0);
  std::printf(
      "scaling: %zu passes in %.0f s, pass %.2f-%.2f s (median %.2f); resident %.1f MB "
      "(first ten) -> %.1f MB (last ten), %+.1f bytes per node per pass\n",
      passes, Seconds(runStart), *std::min_element(passSeconds.begin(), passSeconds.end()),
      *std::max_element(passSeconds.begin(), passSeconds.end()),
      [&] {
        std::vector<double> v = passSeconds;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      }(),
      firstTen, lastTen, (lastTen - firstTen) * 1024 * 1024 / (n * apart));
  std::printf(
      "scaling: heap in use %.1f MB (first ten) -> %.1f MB (last ten), %+.1f bytes per node per "
      "pass (allowed growth %.1f MB)\n",
      heapFirstTen, heapLastTen, (heapLastTen - heapFirstTen) * 1024 * 1024 / (n * apart),
      allowedMb);
  std::printf("scaling: resident MB after each pass:");
  for (double mb : residentMb) std::printf(" %.1f", mb);
  std::printf("\nscaling: heap in use MB after each pass:");
  for (double mb : heapMb) std::printf(" %.1f", mb);
  std::printf("\nscaling: requests ended without a reply:%s\n", endsSoFar().c_str());
  EXPECT_LT(heapLastTen - heapFirstTen, allowedMb) << "the heap in use grew pass by pass";

  layer->Shutdown();
  fleet->Stop();
}

}  // namespace
}  // namespace test
}  // namespace bk
