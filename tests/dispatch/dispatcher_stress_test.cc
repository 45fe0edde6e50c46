// Stress: thousands of alarm-driven passes on the in-process layer with
// several worker threads, while a completer thread answers outstanding
// requests in random order (random delays), with time-outs and session
// mismatches, and the cluster changes before every pass (nodes leave, return,
// restart, become unreachable or refuse requests; command code 800 now and
// then; single sends in between).
//
// Checked: no race (run under TSan), no deadlock, HandleFinishAllCmds at most
// once per pass and only on a finished map, every resume invoked at most once
// and destroyed exactly once, the quiescent map consistent with the update
// rules, and after a settling pass the map equal to the model: the final
// node set, every node answered.
//
// BKCORE_STRESS_PASSES and BKCORE_STRESS_NODES override the size.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/simple_cmd_dispatcher.h"
#include "platform/log/log_proxy.h"
#include "tests/dispatch/test_dispatcher.h"
#include "tests/support/inprocess_layer.h"

namespace bk {
namespace test {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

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

// Checks the finish report from inside the locked region it runs in.
class StressDispatcher : public TestDispatcher {
 public:
  // Set by the pass driver before each pass.
  void NewPass() { walkStarted_ = false; }

  void FilterCmdBeforeSend(BasicCommand*, const Connection&) override { MarkWalk(); }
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
    d.NewPass();
    ASSERT_EQ(layer.FireAlarms(), 1u) << "pass " << p;
    ASSERT_TRUE(layer.WaitForAlarms(1, 60000)) << "pass " << p << " never ended (deadlock?)";
  }

  // Quiesce: no more passes; answer everything still outstanding.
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

}  // namespace
}  // namespace test
}  // namespace bk
