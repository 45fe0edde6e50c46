// The node agent's fence of command terms, through NodeAgent::Answer (the
// handling of one call without its transport): commands without a term pass
// as before terms existed; once a term was admitted or learned from etcd, an
// older one is refused with result code 3 and the newer term, reaching no
// service.
#include "node/command_term_fence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch/leader_fence.h"
#include "node/node_agent.h"

namespace bk {
namespace {

struct Step {
  const char* what;
  uint64_t raise;  // learned from etcd before the command (0: nothing)
  uint64_t term;   // the command's term (0: none)
  bool admitted;
  uint64_t highest;  // after the command
};

TEST(CommandTermFence, OlderTermsAreRefusedOnceANewerOneIsKnown) {
  // clang-format off
  const Step steps[] = {
      {"no term yet",            0,  0,  true,  0},
      {"first term",             0,  5,  true,  5},
      {"same term",              0,  5,  true,  5},
      {"older term",             0,  4,  false, 5},
      {"no term after terms",    0,  0,  true,  5},
      {"newer term",             0,  9,  true,  9},
      {"deposed leader",         0,  5,  false, 9},
      {"leader key in etcd",     12, 9,  false, 12},
      {"the new leader",         0,  12, true,  12},
      {"an older key learned",   3,  12, true,  12},
  };
  // clang-format on
  CommandTermFence fence;
  uint64_t refused = 0;
  for (const Step& s : steps) {
    if (s.raise) fence.Raise(s.raise);
    uint64_t highest = 0;
    EXPECT_EQ(fence.Admit(s.term, &highest), s.admitted) << s.what;
    EXPECT_EQ(highest, s.highest) << s.what;
    if (!s.admitted) ++refused;
  }
  EXPECT_EQ(fence.Refused(), refused);
}

// Answers 0 and counts the commands that reached it.
class Counting : public NodeService {
 public:
  explicit Counting(int* calls) : calls_(calls) {}
  void Handle(const BasicCommand&, BasicCommand* reply) override {
    ++*calls_;
    reply->MutableExtension(GenericReply::cmd)->add_resultcode(0);
  }

 private:
  int* calls_;
};

TEST(CommandTermFence, TheAgentAnswersARefusalWithoutCallingTheService) {
  NodeAgentOptions options;
  options.listenIp = "127.0.0.1";
  NodeAgent agent(options);
  int calls = 0;
  ASSERT_TRUE(agent.AddService("NodeAgent", std::make_unique<Counting>(&calls)));
  agent.termFence().Raise(20);
  BasicCommand ping;
  ping.set_commandcode(1);
  ping.set_requestnumber(7);
  ping.add_upsessionid("whatever");
  ping.set_term(19);
  std::string request, reply;
  ASSERT_TRUE(ping.SerializeToString(&request));
  ASSERT_EQ(agent.Answer("/bkcore.NodeAgent/Call", request, &reply), grpc::StatusCode::OK);
  BasicCommand answer;
  ASSERT_TRUE(answer.ParseFromString(reply));
  ASSERT_EQ(answer.GetExtension(GenericReply::cmd).resultcode_size(), 1);
  EXPECT_EQ(answer.GetExtension(GenericReply::cmd).resultcode(0), kResultTermRefused);
  EXPECT_EQ(answer.term(), 20u);
  EXPECT_EQ(answer.requestnumber(), 7u);
  EXPECT_EQ(calls, 0);

  // The current term reaches the service.
  ping.set_term(20);
  ASSERT_TRUE(ping.SerializeToString(&request));
  ASSERT_EQ(agent.Answer("/bkcore.NodeAgent/Call", request, &reply), grpc::StatusCode::OK);
  ASSERT_TRUE(answer.ParseFromString(reply));
  EXPECT_EQ(answer.GetExtension(GenericReply::cmd).resultcode(0), 0);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace bk
