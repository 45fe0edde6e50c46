// Stress: thousands of alarm-driven passes on the in-process layer with
// several worker threads, while a completer thread answers outstanding
// requests in random order (random delays), with time-outs and session
// mismatches, and the cluster changes before every pass (nodes leave, return,
// restart, become unreachable or refuse requests; command code 800 now and
// then; single sends in between), and the hooks throw at random.
//
// Checked: no race (run under TSan), no deadlock, every pass arms the next
// one whatever its hooks threw, HandleFinishAllCmds at most once per pass
// and only on a finished map, every resume invoked at most once and
// destroyed exactly once, the quiescent map consistent with the update rules
// (nobody left waiting), and after a settling pass the map equal to the
// model: the final node set, every node answered.
//
// A second run churns the cluster under a PingDispatcher whose hooks throw at
// random, and checks that every pass is reported exactly once, in order.
//
// BKCORE_STRESS_PASSES and BKCORE_STRESS_NODES override the size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/simple_cmd_dispatcher.h"
#include "membership/node_membership.h"
#include "membership/ping_dispatcher.h"
#include "platform/log/log_proxy.h"
#include "tests/dispatch/fake_cluster.h"
#include "tests/dispatch/report_collector.h"
#include "tests/dispatch/test_dispatcher.h"
#include "tests/support/inprocess_layer.h"

namespace bk {
namespace test {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Throws from a hook `percent` times in a hundred (each thread draws from its
// own generator); counts the throws.
class RandomThrower {
 public:
  std::atomic<int> percent{0};
  std::atomic<long> thrown{0};
  void MaybeThrow(const char* hook) {
    if (percent.load() == 0) return;
    thread_local std::mt19937 rng(
        static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    if (static_cast<int>(rng() % 100) < percent.load()) {
      ++thrown;
      throw std::runtime_error(hook);
    }
  }
};

// A dispatcher whose hooks do their work and then throw at random.
template <class Base>
class ThrowingHooks : public Base {
 public:
  using Base::Base;

  NodesList GetNodes() override {
    NodesList nodes = Base::GetNodes();
    thrower.MaybeThrow("GetNodes");
    return nodes;
  }
  void BuildCmd(BasicCommand* cmd) override {
    Base::BuildCmd(cmd);
    thrower.MaybeThrow("BuildCmd");
  }
  void HandleReply(ClusterNodeID& node, GenericReply* reply) override {
    Base::HandleReply(node, reply);
    thrower.MaybeThrow("HandleReply");
  }
  void HandleTimeOutResponse(const ClusterNodeID& node) override {
    Base::HandleTimeOutResponse(node);
    thrower.MaybeThrow("HandleTimeOutResponse");
  }
  void FilterCmdBeforeSend(BasicCommand* cmd, const Connection& connection) override {
    Base::FilterCmdBeforeSend(cmd, connection);
    thrower.MaybeThrow("FilterCmdBeforeSend");
  }
  void FilterCmdAfterSend(BasicCommand* cmd, const Connection& connection) override {
    Base::FilterCmdAfterSend(cmd, connection);
    thrower.MaybeThrow("FilterCmdAfterSend");
  }
  void FailBeforeSend() override {
    Base::FailBeforeSend();
    thrower.MaybeThrow("FailBeforeSend");
  }
  void HandleFinishAllCmds() override {
    Base::HandleFinishAllCmds();
    thrower.MaybeThrow("HandleFinishAllCmds");
  }

  RandomThrower thrower;
};

// Counts every resume handed over: created, invoked, destroyed; flags a
// second invocation.
struct ResumeLedger {
  std::atomic<long> created{0}, invoked{0}, destroyed{0}, twice{0};
};

class CountingResume : public HandlerResume {
 public:
  CountingResume(HandlerResume* inner, ResumeLedger* ledger) : inner_(inner), ledger_(ledger) {
    ++ledger_->created;
  }
  ~CountingResume() override {
    delete inner_;
    ++ledger_->destroyed;
  }
  void operator()(std::string payload, ResumeStatus status) override {
    if (invoked_.exchange(true)) ++ledger_->twice;
    ++ledger_->invoked;
    (*inner_)(std::move(payload), status);
  }

 private:
  HandlerResume* inner_;
  ResumeLedger* ledger_;
  std::atomic<bool> invoked_{false};
};

class CountingLayer : public InProcessLayer {
 public:
  explicit CountingLayer(int workers) : InProcessLayer(workers) {}
  bool SendRequest(const Connection& c, const std::string& d, const std::string& p,
                   HandlerResume* resume, int f, int t) override {
    const bool ok =
        InProcessLayer::SendRequest(c, d, p, new CountingResume(resume, &requests), f, t);
    if (ok) ++accepted;
    return ok;
  }
  bool SetAlarm(const Connection& c, const std::string& d, const std::string& p,
                HandlerResume* resume, int f, int t) override {
    return InProcessLayer::SetAlarm(c, d, p, new CountingResume(resume, &alarms), f, t);
  }
  ResumeLedger requests;
  ResumeLedger alarms;
  std::atomic<long> accepted{0};
};

// Checks the finish report from inside the locked region it runs in (and
// records no calls: thousands of passes).
class StressHooks : public TestDispatcher {
 public:
  // Set by the pass driver before each pass.
  void NewPass() { walkStarted_ = false; }

  void FilterCmdBeforeSend(BasicCommand*, const Connection&) override { MarkWalk(); }
  void FilterCmdAfterSend(BasicCommand*, const Connection&) override {}
  void FailBeforeSend() override { MarkWalk(); }
  void HandleFinishAllCmds() override {
    // The lock is held: the map may be read.
    for (const auto& e : nodeMap)
      if (e.second.cmdStatus < NodeCmdStatus::CMD_RECIEVED_RESPONSE) ++unfinishedReports;
    if (lastReportedEpoch_ == epoch_) ++doubleReports;
    lastReportedEpoch_ = epoch_;
    ++finishCount;
  }
  void HandleReply(ClusterNodeID&, GenericReply*) override { ++replies; }
  void HandleTimeOutResponse(const ClusterNodeID&) override { ++timeouts; }

  std::atomic<int> unfinishedReports{0}, doubleReports{0};
  std::atomic<long> replies{0}, timeouts{0};

 private:
  // The first hook of a walk (every non-empty walk calls one per node, with
  // the lock held until the walk ends) opens the pass's epoch: completions
  // cannot run between it and the walk's end, where finishReported is reset.
  void MarkWalk() {
    if (!walkStarted_) {
      walkStarted_ = true;
      ++epoch_;
    }
  }
  bool walkStarted_ = false;     // pass driver / walk, ordered by the lock and the alarm
  long epoch_ = 0;               // nodeMapMutex
  long lastReportedEpoch_ = -1;  // nodeMapMutex
};
using StressDispatcher = ThrowingHooks<StressHooks>;

// The cluster as the pass driver changes it; GetNodes reports it.
struct Cluster {
  std::map<std::string, std::string> sessions;  // up nodes: ip -> session
  std::set<std::string> unreachable, refusing;
  NodesList Nodes() const {
    NodesList out;
    for (const auto& kv : sessions) out.insert(MakeNode(kv.first, kv.second, "n" + kv.first));
    return out;
  }
};

TEST(DispatcherStress, ChaosThenSettle) {
  bk::log::SetLevel(5);  // silence: thousands of passes
  const int passes = EnvInt("BKCORE_STRESS_PASSES", 5000);
  const int nodeCount = EnvInt("BKCORE_STRESS_NODES", 64);
  std::mt19937 rng(20240611);

  StressDispatcher d;
  CountingLayer layer(4);
  layer.Install();

  std::vector<std::string> ips;
  for (int i = 0; i < nodeCount; ++i)
    ips.push_back("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  Cluster cluster;
  long sessionSeq = 0;
  auto newSession = [&] { return "sess-" + std::to_string(++sessionSeq); };
  for (const auto& ip : ips) cluster.sessions[ip] = newSession();
  std::mutex clusterMu;  // the completer reads sessions to decide mismatches
  auto setNodes = [&] {
    std::lock_guard<std::mutex> lock(clusterMu);
    d.SetNodes(cluster.Nodes());
  };
  setNodes();
  d.Init(cluster.Nodes(), "Stress", 1, 10, true);

  // Completer: answers a random subset of the outstanding requests each round.
  std::atomic<bool> stop{false};
  std::thread completer([&] {
    std::mt19937 crng(7);
    while (!stop) {
      if (!layer.WaitForPending(1, 20)) continue;
      for (const auto& r : layer.Pending()) {
        const int roll = crng() % 100;
        if (roll < 40) continue;  // answered later: a longer delay
        if (roll < 50) {
          layer.Complete(r.id, RESUME_TIMEOUT);
          continue;
        }
        BasicCommand cmd;
        cmd.ParseFromString(r.payload);
        bool match;
        {
          std::lock_guard<std::mutex> lock(clusterMu);
          auto it = cluster.sessions.find(r.address);
          match = it != cluster.sessions.end() && cmd.upsessionid_size() > 0 &&
                  cmd.upsessionid(0) == it->second;
        }
        if (roll < 53)
          layer.Complete(r.id, RESUME_OK, ReplyPayload({}));  // empty list: good
        else
          layer.Complete(r.id, RESUME_OK, ReplyPayload({match ? 0 : 2}));
      }
    }
  });

  // Pass driver: changes the cluster, then fires the alarm that runs the pass
  // on a worker thread, and waits until that pass has armed the next alarm.
  d.thrower.percent = 2;
  d.Run();
  long singles = 0;
  for (int p = 1; p < passes; ++p) {
    {
      std::lock_guard<std::mutex> lock(clusterMu);
      for (int k = 0; k < 3; ++k) {
        const std::string& ip = ips[rng() % ips.size()];
        switch (rng() % 6) {
          case 0:
            cluster.sessions.erase(ip);
            break;  // leaves
          case 1:
            cluster.sessions[ip] = newSession();
            break;  // restarts / returns
          case 2:
            layer.SetUnreachable(ip, rng() % 2);
            break;
          case 3:
            layer.SetRefuseSends(ip, rng() % 2);
            break;
          default:
            if (!cluster.sessions.count(ip)) cluster.sessions[ip] = newSession();
            break;
        }
      }
      if (cluster.sessions.empty()) cluster.sessions[ips[0]] = newSession();
      d.SetNodes(cluster.Nodes());
    }
    d.commandCode = (rng() % 20 == 0) ? 800 : 1;
    if (rng() % 10 == 0) {  // a single send outside the cycle
      BasicCommand cmd;
      const std::string& ip = ips[rng() % ips.size()];
      d.SendCmd(&cmd, MakeNode(ip, "single"), 10);
      ++singles;
    }
    // The last pass runs without throws: a pass whose BuildCmd or GetNodes
    // throws never reads the node set, and the checks below compare the map
    // with the set the last pass was given.
    if (p == passes - 1) d.thrower.percent = 0;
    d.NewPass();
    ASSERT_EQ(layer.FireAlarms(), 1u) << "pass " << p;
    ASSERT_TRUE(layer.WaitForAlarms(1, 60000)) << "pass " << p << " never ended (deadlock?)";
  }

  // Quiesce: no more passes; answer everything still outstanding.
  d.thrower.percent = 0;
  stop = true;
  completer.join();
  layer.CompleteAll([](const InProcessLayer::Request&) {
    return InProcessLayer::Outcome{RESUME_TIMEOUT, std::string()};
  });
  layer.Drain();

  NodesList last;
  {
    std::lock_guard<std::mutex> lock(clusterMu);
    last = cluster.Nodes();
  }
  // Every deferred change has been carried out, nothing waits, and every key
  // is a member of the last node set with that set's session. (A member may
  // be missing: one that left while waiting and came back with the same
  // session before answering is erased by its answer and re-added later.)
  NodeMap map = d.Map();
  for (const auto& e : map) {
    SCOPED_TRACE(e.first.nodeIP);
    EXPECT_NE(e.second.cmdStatus, NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
    EXPECT_EQ(e.second.nodeStatus, NodeCmdStatus::NODE_REGULAR);
    auto it = last.find(e.first);
    ASSERT_NE(it, last.end());
    EXPECT_EQ(e.first.upSessionID, it->upSessionID);
  }

  // Settle: every node reachable, one pass, every answer good. The map is
  // then exactly the model: the last node set, every node answered.
  for (const auto& ip : ips) {
    layer.SetUnreachable(ip, false);
    layer.SetRefuseSends(ip, false);
  }
  const int finishesBefore = d.finishCount;
  d.commandCode = 1;
  d.NewPass();
  ASSERT_EQ(layer.FireAlarms(), 1u);
  ASSERT_TRUE(layer.WaitForAlarms(1, 60000));
  layer.CompleteAll([](const InProcessLayer::Request&) {
    return InProcessLayer::Outcome{RESUME_OK, ReplyPayload({0})};
  });
  layer.Drain();
  map = d.Map();
  ASSERT_EQ(map.size(), last.size());
  for (const ClusterNodeID& n : last) {
    auto it = map.find(n);
    ASSERT_NE(it, map.end()) << n.nodeIP;
    EXPECT_EQ(it->first.upSessionID, n.upSessionID);
    EXPECT_EQ(it->second.cmdStatus, NodeCmdStatus::CMD_RECIEVED_RESPONSE) << n.nodeIP;
    EXPECT_EQ(it->second.nodeStatus, NodeCmdStatus::NODE_REGULAR);
  }
  EXPECT_EQ(d.finishCount - finishesBefore, 1);

  layer.Shutdown();
  EXPECT_EQ(d.doubleReports.load(), 0);
  EXPECT_EQ(d.unfinishedReports.load(), 0);
  EXPECT_GT(d.finishCount.load(), 0);
  EXPECT_LE(d.finishCount.load(), passes + 1);
  EXPECT_GT(d.replies.load(), 0);
  EXPECT_GT(d.timeouts.load(), 0);
  EXPECT_GT(d.thrower.thrown.load(), 0);
  // Every request accepted was answered exactly once; every resume and alarm
  // handed over was destroyed exactly once.
  EXPECT_EQ(layer.requests.twice.load(), 0);
  EXPECT_EQ(layer.requests.invoked.load(), layer.accepted.load());
  EXPECT_EQ(layer.requests.created.load(), layer.requests.destroyed.load());
  EXPECT_EQ(layer.alarms.twice.load(), 0);
  EXPECT_EQ(layer.alarms.created.load(), layer.alarms.destroyed.load());
  EXPECT_EQ(layer.alarms.invoked.load(), passes);  // every pass after the first
  RecordProperty("passes", passes);
  RecordProperty("singles", static_cast<int>(singles));
}

// A PingDispatcher whose hooks throw at random (after doing their work).
class ThrowingPingDispatcher : public ThrowingHooks<PingDispatcher> {
 public:
  using ThrowingHooks<PingDispatcher>::ThrowingHooks;

  size_t Waiting() {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    size_t n = 0;
    for (const auto& e : nodeMap)
      if (e.second.cmdStatus == NodeCmdStatus::CMD_WAITING_FOR_RESPONSE) ++n;
    return n;
  }
};

TEST(DispatcherStress, PingChurnWithThrowingHooksReportsEveryPassOnce) {
  bk::log::SetLevel(5);
  const int passes = EnvInt("BKCORE_STRESS_PASSES", 5000) / 4;
  const int nodeCount = std::max(4, EnvInt("BKCORE_STRESS_NODES", 64) / 4);
  std::mt19937 rng(20261213);

  std::vector<std::string> ips;
  for (int i = 0; i < nodeCount; ++i) ips.push_back("10.2.0." + std::to_string(i + 1));
  FakeCluster cluster;
  long sessionSeq = 0;
  auto restart = [&](const std::string& ip) {
    cluster.Up(ip, "sess-" + std::to_string(++sessionSeq));
  };
  for (const auto& ip : ips) restart(ip);

  ReportCollector reports;
  InProcessLayer layer(3);
  layer.SetResponder(cluster.Responder());
  layer.Install();
  NodeMembership membership(ips, 50);
  {
    ThrowingPingDispatcher d(&membership, reports.Sink());
    d.thrower.percent = 3;
    d.Start(1, 50);
    for (int p = 1; p < passes; ++p) {
      // Churn: nodes restart, stop, come back, and hold their answers.
      for (int k = 0; k < 2; ++k) {
        const std::string& ip = ips[rng() % ips.size()];
        switch (rng() % 4) {
          case 0:
            restart(ip);
            break;
          case 1:
            cluster.Down(ip);
            break;
          case 2:
            cluster.Hold(ip, rng() % 2);
            break;
          default:
            for (const auto& r : layer.Pending()) layer.Complete(r.id, RESUME_TIMEOUT);
            break;
        }
      }
      ASSERT_EQ(layer.FireAlarms(), 1u) << "pass " << p;
      ASSERT_TRUE(layer.WaitForAlarms(1, 60000)) << "pass " << p << " armed no next pass";
    }
    d.thrower.percent = 0;
    d.Stop();
    // Whatever is still out ends; the last pass is reported if it never was.
    for (const auto& ip : ips) cluster.Hold(ip, false);
    layer.CompleteAll([](const InProcessLayer::Request&) {
      return InProcessLayer::Outcome{RESUME_TIMEOUT, std::string()};
    });
    layer.Drain();
    d.Flush();

    EXPECT_EQ(d.Waiting(), 0u);
    EXPECT_GT(d.thrower.thrown.load(), 0);
    ASSERT_EQ(d.PassesStarted(), static_cast<uint64_t>(passes));
    ASSERT_EQ(reports.Count(), static_cast<size_t>(passes));
    for (int p = 1; p <= passes; ++p) ASSERT_EQ(reports.Get(p).pass, static_cast<uint64_t>(p));
    layer.Shutdown();  // its pending alarm goes uninvoked; then the dispatcher goes
  }
}

}  // namespace
}  // namespace test
}  // namespace bk
