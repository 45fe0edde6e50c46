// A dispatcher that runs only while it leads (SimpleCmdDispatcher with a
// LeaderFence), on the in-process layer with a fence the test sets by hand:
// no pass and no send without a term, every command stamped with the term,
// a fresh node map for each new term, a walk that stops as soon as the term
// ends, and a node's refusal of the term handed to the fence. Without a
// fence nothing of this shows.
#include "dispatch/leader_fence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "dispatch/simple_cmd_dispatcher.h"
#include "tests/dispatch/test_dispatcher.h"
#include "tests/support/inprocess_layer.h"

namespace bk {
namespace test {
namespace {

class ManualFence : public LeaderFence {
 public:
  std::atomic<uint64_t> term{0};
  uint64_t TermNow() const override { return term.load(); }
  void TermRefused(uint64_t refused, uint64_t newer) override {
    std::lock_guard<std::mutex> lock(mu);
    refusals.push_back({refused, newer});
    term = 0;
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> refusals;
};

struct Rig {
  explicit Rig(bool fenced = true) {
    layer.Install();
    if (fenced) d.SetLeaderFence(&fence);
    nodes = {MakeNode("10.0.0.1", "s1", "a", "m1"), MakeNode("10.0.0.2", "s2", "b", "m2")};
    d.SetNodes(nodes);
    d.Init(nodes, "TestService", 500, 250, true);
  }
  ~Rig() { d.Stop(); }
  // One pass as the alarm would run it (Run), then the alarm it armed is dropped.
  void Pass() { d.Run(); }
  std::vector<BasicCommand> Sent() {
    std::vector<BasicCommand> out;
    for (const auto& r : layer.Sent()) {
      BasicCommand cmd;
      EXPECT_TRUE(cmd.ParseFromString(r.payload));
      out.push_back(cmd);
    }
    return out;
  }
  ManualFence fence;
  NodesList nodes;
  TestDispatcher d;
  InProcessLayer layer;
};

TEST(LeaderFencedDispatcher, PassesRunOnlyUnderATermAndCarryIt) {
  Rig rig;
  rig.Pass();
  EXPECT_TRUE(rig.layer.Sent().empty()) << "a standing-by dispatcher sent";
  EXPECT_EQ(rig.layer.AlarmDelays().size(), 1u) << "the cycle goes on while standing by";

  rig.fence.term = 41;
  rig.Pass();
  std::vector<BasicCommand> sent = rig.Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const BasicCommand& cmd : sent) EXPECT_EQ(cmd.term(), 41u);
  EXPECT_EQ(rig.d.PassTerm(), 41u);

  ClusterNodeID lone = MakeNode("10.0.0.9", "s9", "z", "m9");
  BasicCommand single;
  EXPECT_TRUE(rig.d.SendCmd(&single, lone, 250));
  EXPECT_EQ(rig.Sent().back().term(), 41u);
  rig.fence.term = 0;
  EXPECT_FALSE(rig.d.SendCmd(&single, lone, 250)) << "SendCmd without a term";
  EXPECT_EQ(rig.layer.Sent().size(), 3u);
}

TEST(LeaderFencedDispatcher, ANewTermStartsFromAFreshNodeMap) {
  Rig rig;
  rig.fence.term = 5;
  rig.Pass();
  ASSERT_EQ(rig.layer.Pending().size(), 2u);  // both wait for replies of term 5
  const std::vector<InProcessLayer::Request> old = rig.layer.Pending();

  rig.fence.term = 9;
  rig.Pass();
  // Not skipped as still waiting: the new term forgot them and sends anew.
  std::vector<BasicCommand> sent = rig.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].term(), 9u);
  EXPECT_EQ(sent[3].term(), 9u);
  // A late answer to term 5 leaves the entry of term 9 waiting.
  ASSERT_TRUE(rig.layer.Complete(old[0].id, RESUME_OK, ReplyPayload({0})));
  rig.layer.Drain();
  ClusterNodeID answered;
  answered.nodeIP = old[0].address;
  EXPECT_TRUE(rig.d.IsWaitingForResponseFromNode(answered));
}

TEST(LeaderFencedDispatcher, AWalkStopsSendingWhenTheTermEnds) {
  Rig rig;
  rig.fence.term = 3;
  // The leadership ends right after the first node's request is built.
  rig.d.beforeSend = [&](BasicCommand*, const Connection&) { rig.fence.term = 0; };
  rig.Pass();
  EXPECT_EQ(rig.layer.Sent().size(), 1u);
}

TEST(LeaderFencedDispatcher, ARefusedTermIsHandedToTheFence) {
  Rig rig;
  rig.fence.term = 7;
  rig.Pass();
  BasicCommand refusal = ReplyCommand({kResultTermRefused});
  refusal.set_term(12);
  std::string payload;
  refusal.SerializeToString(&payload);
  const std::vector<InProcessLayer::Request> pending = rig.layer.Pending();
  ASSERT_FALSE(pending.empty());
  ASSERT_TRUE(rig.layer.Complete(pending[0].id, RESUME_OK, payload));
  rig.layer.Drain();
  std::lock_guard<std::mutex> lock(rig.fence.mu);
  ASSERT_EQ(rig.fence.refusals.size(), 1u);
  EXPECT_EQ(rig.fence.refusals[0], std::make_pair(uint64_t{7}, uint64_t{12}));
}

TEST(LeaderFencedDispatcher, WithoutAFenceNoTermIsSent) {
  Rig rig(false);
  rig.Pass();
  std::vector<BasicCommand> sent = rig.Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const BasicCommand& cmd : sent) EXPECT_FALSE(cmd.has_term());
  EXPECT_EQ(rig.d.PassTerm(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace bk
