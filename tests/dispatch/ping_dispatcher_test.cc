// NodeMembership and PingDispatcher over simulated node agents.
#include "membership/ping_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "membership/node_membership.h"
#include "platform/log/safe_output.h"
#include "tests/dispatch/fake_cluster.h"
#include "tests/dispatch/report_collector.h"
#include "tests/support/inprocess_layer.h"
#include "tests/support/log_capture.h"

namespace bk {
namespace test {
namespace {

const char kA[] = "10.0.0.1";
const char kB[] = "10.0.0.2";
const char kC[] = "10.0.0.3";
const char kD[] = "10.0.0.4";

BasicCommand Parse(const std::string& payload) {
  BasicCommand cmd;
  cmd.ParseFromString(payload);
  return cmd;
}

// ---------------------------------------------------------------------------
// NodeMembership.

TEST(NodeMembership, MembersAreTheCandidatesThatIdentifyThemselves) {
  InProcessLayer layer(2);
  layer.Install();
  FakeCluster cluster;
  cluster.Up(kA, "sA", "alpha");
  cluster.Up(kB, "sB");
  // kC is down; kD cannot be reached; 10.0.0.5 answers without an identity.
  layer.SetUnreachable(kD, true);
  layer.SetResponder(
      [&](const InProcessLayer::Request& r) -> std::optional<InProcessLayer::Outcome> {
        if (r.address == "10.0.0.5") return InProcessLayer::Outcome{RESUME_OK, ""};
        return cluster.Answer(r);
      });

  NodeMembership membership({kC, kA, "", kB, kD, "10.0.0.5", kA}, 321);
  EXPECT_EQ(membership.Candidates(), std::vector<std::string>({kA, kB, kC, kD, "10.0.0.5"}));
  NodesList members = membership.Probe();

  ASSERT_EQ(members.size(), 2u);
  const ClusterNodeID& a = *members.begin();
  EXPECT_EQ(a.nodeIP, kA);
  EXPECT_EQ(a.upSessionID, "sA");
  EXPECT_EQ(a.registerName, "alpha");
  EXPECT_EQ(a.managementIP, kA);
  EXPECT_EQ(std::next(members.begin())->upSessionID, "sB");
  EXPECT_EQ(membership.Current().size(), 2u);
  EXPECT_EQ(membership.RoundsFinished(), 1u);

  // One identify request per reachable candidate, with the configured time-out.
  auto sent = layer.Sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.destination, "NodeAgent");
    EXPECT_EQ(r.timeout, 321);
    EXPECT_EQ(Parse(r.payload).commandcode(), kNodeAgentIdentify);
  }
}

TEST(NodeMembership, TheLaterRoundWinsAndOneBackgroundRoundRunsAtATime) {
  InProcessLayer layer(2);
  layer.Install();
  FakeCluster cluster;
  cluster.Up(kA, "old");
  // Background round 1 stays unanswered for now.
  layer.SetResponder([](const InProcessLayer::Request&) { return std::nullopt; });
  NodeMembership membership({kA}, 100);
  membership.StartProbe();
  membership.StartProbe();  // still running: no second round
  ASSERT_TRUE(layer.WaitForPending(1));
  EXPECT_EQ(layer.Sent().size(), 1u);
  const uint64_t firstId = layer.Pending()[0].id;

  // Round 2 sees the restarted node.
  cluster.Up(kA, "new");
  layer.SetResponder(cluster.Responder());
  EXPECT_EQ(membership.Probe().begin()->upSessionID, "new");

  // Round 1 finishing afterwards with the old identity changes nothing.
  cluster.Up(kA, "old");
  BasicCommand identify;
  identify.set_commandcode(kNodeAgentIdentify);
  auto answer = cluster.Answer({0, kA, "NodeAgent", identify.SerializeAsString(), 0, 0});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(layer.Complete(firstId, RESUME_OK, answer->payload));
  ASSERT_TRUE(membership.WaitRoundsFinished(2, 5000));
  EXPECT_EQ(membership.Current().begin()->upSessionID, "new");

  // A new background round may start now.
  membership.StartProbe();
  ASSERT_TRUE(membership.WaitRoundsFinished(3, 5000));
  EXPECT_EQ(membership.Current().begin()->upSessionID, "old");
}

TEST(NodeMembership, MembersToKeepAreNotAsked) {
  InProcessLayer layer(2);
  layer.Install();
  FakeCluster cluster;
  cluster.Up(kA, "sA", "alpha");
  cluster.Up(kB, "sB");
  layer.SetResponder(cluster.Responder());
  NodeMembership membership({kA, kB, kC}, 100);
  ASSERT_EQ(membership.Probe().size(), 2u);
  const size_t firstRound = layer.Sent().size();

  // kA is kept as the first round found it, whatever it would answer now.
  // kB is not kept: asked, its restart seen. kC is to be kept but was no
  // member: asked, and now one. kD is no candidate: neither asked nor kept.
  cluster.Up(kA, "would-not-be-seen");
  cluster.Up(kB, "sB2");
  cluster.Up(kC, "sC");
  membership.StartProbe({kA, kC, kD});
  ASSERT_TRUE(membership.WaitRoundsFinished(2, 5000));

  std::vector<std::string> asked;
  const auto sent = layer.Sent();
  for (size_t i = firstRound; i < sent.size(); ++i) asked.push_back(sent[i].address);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, std::vector<std::string>({kB, kC}));
  std::vector<std::string> sessions, names;
  for (const ClusterNodeID& node : membership.Current()) {
    sessions.push_back(node.upSessionID);
    names.push_back(node.registerName);
  }
  EXPECT_EQ(sessions, std::vector<std::string>({"sA", "sB2", "sC"}));
  EXPECT_EQ(names[0], "alpha");
}

TEST(NodeMembership, NoLayerMeansNoMembers) {
  LogCapture capture(0);
  ASSERT_EQ(CommunicationLayerAPI::GetLayer(), nullptr);
  NodeMembership membership({kA}, 100);
  EXPECT_TRUE(membership.Probe().empty());
  EXPECT_TRUE(capture.Has(4, "can't get CommunicationLayer resource."));
}

// ---------------------------------------------------------------------------
// PingDispatcher.

// Runs the passes by hand; each pass's GetNodes starts a membership round,
// whose result the test awaits before changing the cluster, so that which
// pass sees which change is fixed.
class PingRig : public ::testing::Test {
 protected:
  PingRig() : layer(2), membership({kA, kB, kC, kD}, 100), d(&membership, reports.Sink()) {
    layer.SetResponder(cluster.Responder());
    layer.Install();
  }
  ~PingRig() override { layer.Shutdown(); }

  // One pass; returns once its immediate answers and its membership round
  // have been processed.
  void Pass() {
    d.ExecuteNow();
    layer.Drain();
    ASSERT_TRUE(membership.WaitRoundsFinished(++rounds, 5000));
  }

  FakeCluster cluster;
  InProcessLayer layer;
  NodeMembership membership;
  ReportCollector reports;
  PingDispatcher d;
  uint64_t rounds = 1;  // Start's own probe
};

TEST_F(PingRig, FollowsARestartADepartureAndAnArrival) {
  using S = NodeCmdStatus;
  cluster.Up(kA, "a1");
  cluster.Up(kB, "b1");
  cluster.Up(kC, "c1");
  d.Start(60000, 100);  // the first pass; the alarm is never fired here
  layer.Drain();
  ASSERT_TRUE(membership.WaitRoundsFinished(++rounds, 5000));
  ExpectReport(reports.Get(1), 1, true,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE},
                {kB, "b1", S::CMD_RECIEVED_RESPONSE},
                {kC, "c1", S::CMD_RECIEVED_RESPONSE}});
  // Each pass pinged with the node's session.
  for (const auto& r : layer.Sent()) {
    BasicCommand cmd = Parse(r.payload);
    if (cmd.commandcode() == kNodeAgentPing && r.address == kB) {
      EXPECT_EQ(cmd.upsessionid(0), "b1");
    }
  }

  // B restarts and C stops: the next pass still uses the old membership, so
  // B answers with a mismatch and C's ping times out.
  cluster.Up(kB, "b2");
  cluster.Down(kC);
  Pass();
  ExpectReport(reports.Get(2), 2, true,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE},
                {kB, "b1", S::CMD_RESPOND_MISMATCH},
                {kC, "c1", S::CMD_RESPOND_TIMEOUT}});
  EXPECT_EQ(d.TimeOuts(), 1u);

  // The membership now knows: B is replaced at once (it was not waiting) and
  // answered with its new session; C, gone, is erased.
  membership.AddCandidate("10.0.0.9");
  cluster.Up("10.0.0.9", "n1");
  Pass();
  ExpectReport(reports.Get(3), 3, true,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE}, {kB, "b2", S::CMD_RECIEVED_RESPONSE}});

  // The node added to the candidates joins.
  Pass();
  ExpectReport(reports.Get(4), 4, true,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE},
                {kB, "b2", S::CMD_RECIEVED_RESPONSE},
                {"10.0.0.9", "n1", S::CMD_RECIEVED_RESPONSE}});

  // B restarts while its ping is outstanding: marked, replaced after the
  // (mismatching) answer, pinged with the new session the pass after.
  cluster.Hold(kB, true);
  Pass();  // pass 5: B waits
  ASSERT_TRUE(layer.WaitForPending(1));
  const uint64_t heldPing = layer.Pending()[0].id;
  cluster.Up(kB, "b3");
  Pass();  // pass 6: B still waits, skipped; membership learns b3
  ExpectReport(reports.Get(5), 5, false,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE},
                {kB, "b2", S::CMD_WAITING_FOR_RESPONSE},
                {"10.0.0.9", "n1", S::CMD_RECIEVED_RESPONSE}});
  Pass();  // pass 7: B marked NODE_CHANGED_UPSESSION_ID
  ExpectReport(reports.Get(6), 6, false,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE},
                {kB, "b2", S::CMD_WAITING_FOR_RESPONSE},
                {"10.0.0.9", "n1", S::CMD_RECIEVED_RESPONSE}});
  cluster.Hold(kB, false);
  ASSERT_TRUE(layer.Complete(heldPing, RESUME_OK, cluster.PingAnswer(kB, "b2")));
  layer.Drain();
  Pass();  // pass 8 sends to the replaced entry
  ExpectReport(reports.Get(7), 7, false,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE},
                {kB, "b3", S::CMD_NOT_SENT},
                {"10.0.0.9", "n1", S::CMD_RECIEVED_RESPONSE}});
  ExpectReport(reports.Get(8), 8, true,
               {{kA, "a1", S::CMD_RECIEVED_RESPONSE},
                {kB, "b3", S::CMD_RECIEVED_RESPONSE},
                {"10.0.0.9", "n1", S::CMD_RECIEVED_RESPONSE}});
  d.Flush();  // already reported: nothing more
  EXPECT_EQ(reports.Count(), 8u);
}

TEST_F(PingRig, PassesFollowTheAlarmUntilTheLimitOrStop) {
  cluster.Up(kA, "a1");
  d.Start(777, 100, /*maxPasses=*/2);
  EXPECT_EQ(d.PassesStarted(), 1u);
  EXPECT_EQ(layer.AlarmDelays(), std::vector<int>({777}));
  ASSERT_EQ(layer.FireAlarms(), 1u);
  layer.Drain();
  EXPECT_EQ(d.PassesStarted(), 2u);
  ASSERT_EQ(layer.FireAlarms(), 1u);
  layer.Drain();
  EXPECT_EQ(d.PassesStarted(), 2u);  // the limit: no pass, no alarm
  EXPECT_EQ(layer.PendingAlarmCount(), 0u);
  reports.Get(2);

  // Stop ends an unlimited cycle the same way.
  d.Stop();
  d.Run();
  EXPECT_EQ(d.PassesStarted(), 2u);
  EXPECT_EQ(layer.PendingAlarmCount(), 0u);
}

TEST_F(PingRig, FlushReportsTheLastPassOnceAsItStands) {
  cluster.Up(kA, "a1");
  cluster.Hold(kA, true);
  d.Start(60000, 100);
  d.Stop();
  d.Flush();
  ExpectReport(reports.Get(1), 1, false, {{kA, "a1", NodeCmdStatus::CMD_WAITING_FOR_RESPONSE}});
  layer.Shutdown();  // the held ping ends as a time-out, which finishes the pass
  EXPECT_EQ(d.TimeOuts(), 1u);
  d.Flush();
  EXPECT_EQ(reports.Count(), 1u);  // reported once
}

TEST(PingReport, TableAndClosingLine) {
  PingPassReport r;
  r.pass = 3;
  r.finished = true;
  r.nodes.push_back({"127.0.0.2", "node@127.0.0.2", "********#ab12",
                     NodeCmdStatus::CMD_RECIEVED_RESPONSE, NodeCmdStatus::NODE_REGULAR});
  r.nodes.push_back({"127.0.0.10", "n", "********#0000", NodeCmdStatus::CMD_RESPOND_TIMEOUT,
                     NodeCmdStatus::NODE_REMOVED});
  std::ostringstream os;
  WritePassReport(os, r);
  EXPECT_EQ(os.str(),
            "pass 3: 2 nodes\n"
            "  NODE        REGISTER NAME   SESSION        CMD STATUS             NODE STATUS\n"
            "  127.0.0.2   node@127.0.0.2  ********#ab12  CMD_RECIEVED_RESPONSE  NODE_REGULAR\n"
            "  127.0.0.10  n               ********#0000  CMD_RESPOND_TIMEOUT    NODE_REMOVED\n"
            "pass 3 finished: every node answered, failed or timed out\n");
  r.finished = false;
  r.nodes.clear();
  os.str("");
  WritePassReport(os, r);
  EXPECT_EQ(os.str(),
            "pass 3: 0 nodes\n"
            "  NODE  REGISTER NAME  SESSION  CMD STATUS  NODE STATUS\n"
            "pass 3 did not finish\n");
}

}  // namespace
}  // namespace test
}  // namespace bk
