// Reply classification on arbitrary reply payloads and statuses: the
// dispatcher's completion path (WrapperResume into SimpleCmdDispatcher's
// completion operator, through a whole pass) and the LUN query's (WrapperResume
// into GenerateLUN, through sendCommand), both over the in-process layer.
//
// The input names one to three nodes, each with a completion status byte (0
// a reply, 1 a time-out, others a status no layer should report) and a reply
// payload (length byte, then the bytes), then the status and payload of one
// LUN query. Beyond not crashing: after the pass every node has finished
// (time-out for any status but a reply; session mismatch for a reply whose
// first result code is 2; received otherwise, the only case handed to
// HandleReply); the end of the pass is reported exactly once; no request is
// left pending. The LUN query returns the first WWN of a reply that parses and
// nothing for any other status. A payload that does not parse may count as a
// received reply or as a failure, but never as anything else.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "query/generate_lun.h"
#include "query/lun_wwn_command.h"
#include "tests/dispatch/test_dispatcher.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/inprocess_layer.h"

namespace {

using bk::test::InProcessLayer;

struct Plan {
  ResumeStatus status;
  std::string payload;
};

ResumeStatus StatusOf(uint8_t byte) {
  switch (byte % 3) {
    case 0:
      return RESUME_OK;
    case 1:
      return RESUME_TIMEOUT;
    default:
      return static_cast<ResumeStatus>(byte);
  }
}

// The classification a node's completion must get; nullopt when the payload
// does not parse and more than one answer is acceptable.
std::optional<NodeCmdStatus::CmdStatus> Expected(const Plan& plan) {
  if (plan.status != RESUME_OK) return NodeCmdStatus::CMD_RESPOND_TIMEOUT;
  // An answer that does not parse, or that carries no GenericReply, is a
  // failed answer: recorded like a time-out, never as answered.
  BasicCommand reply;
  if (!reply.ParseFromString(plan.payload) || !reply.HasExtension(GenericReply::cmd)) {
    return NodeCmdStatus::CMD_RESPOND_TIMEOUT;
  }
  const GenericReply& generic = reply.GetExtension(GenericReply::cmd);
  if (generic.resultcode_size() > 0 && generic.resultcode(0) == FailureDueToSessionMismatch) {
    return NodeCmdStatus::CMD_RESPOND_MISMATCH;
  }
  return NodeCmdStatus::CMD_RECIEVED_RESPONSE;
}

std::string FirstWwn(const BasicCommand& reply) {
  const GetLunWwnReply& answer =
      reply.GetExtension(GenericReply::cmd).GetExtension(GetLunWwnReply::reply);
  return answer.wwn_size() > 0 ? answer.wwn(0) : std::string();
}

// One layer for the whole run (its worker thread is the costly part); each
// input installs its own responder and leaves nothing pending.
InProcessLayer& Layer() {
  static InProcessLayer* layer = [] {
    auto* l = new InProcessLayer(1);  // never destroyed: completions may not outlive it
    l->Install();
    return l;
  }();
  return *layer;
}

void CheckPass(bk::fuzz::Input& input) {
  const int count = 1 + input.Byte() % 3;
  std::map<std::string, Plan> plans;
  NodesList nodes;
  for (int i = 0; i < count; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i + 1);
    const ResumeStatus status = StatusOf(input.Byte());
    plans[ip] = Plan{status, input.ShortString()};
    nodes.insert(bk::test::MakeNode(ip, "session-" + std::to_string(i + 1)));
  }

  bk::test::TestDispatcher dispatcher;
  InProcessLayer& layer = Layer();
  layer.ForgetHistory();
  layer.SetResponder([&plans](const InProcessLayer::Request& request) {
    const Plan& plan = plans.at(request.address);
    return std::optional<InProcessLayer::Outcome>(
        InProcessLayer::Outcome{plan.status, plan.payload});
  });
  dispatcher.SetNodes(nodes);
  dispatcher.Init(nodes, "Fuzz", 1000, 1000, /*checkFinish=*/true);
  dispatcher.ExecuteNow();
  layer.Drain();  // every completion has run: the dispatcher may go
  layer.SetResponder(nullptr);

  FUZZ_CHECK(layer.Pending().empty());
  FUZZ_CHECK(dispatcher.finishCount == 1);
  const NodeMap map = dispatcher.Map();
  FUZZ_CHECK(map.size() == static_cast<size_t>(count));
  size_t received = 0;
  for (const auto& entry : map) {
    const NodeCmdStatus::CmdStatus got = entry.second.cmdStatus;
    const std::optional<NodeCmdStatus::CmdStatus> expected = Expected(plans.at(entry.first.nodeIP));
    if (expected) {
      FUZZ_CHECK(got == *expected);
    } else {
      FUZZ_CHECK(got == NodeCmdStatus::CMD_RECIEVED_RESPONSE ||
                 got == NodeCmdStatus::CMD_RESPOND_TIMEOUT ||
                 got == NodeCmdStatus::CMD_RESPOND_MISMATCH);
    }
    if (got == NodeCmdStatus::CMD_RECIEVED_RESPONSE) ++received;
  }
  FUZZ_CHECK(dispatcher.Replied().size() == received);
}

void CheckLunQuery(bk::fuzz::Input& input) {
  const Plan plan{StatusOf(input.Byte()), input.Rest()};
  InProcessLayer& layer = Layer();
  layer.SetResponder([&plan](const InProcessLayer::Request&) {
    return std::optional<InProcessLayer::Outcome>(
        InProcessLayer::Outcome{plan.status, plan.payload});
  });
  ClusterNodeID node;
  node.nodeIP = "10.0.0.9";
  BasicCommand command = bk::MakeLunWwnCommand("sdb");
  const std::string wwn = GenerateLUN().sendCommand(command, node, 1000);
  layer.Drain();
  layer.SetResponder(nullptr);

  if (plan.status != RESUME_OK) {
    FUZZ_CHECK(wwn.empty());
    return;
  }
  BasicCommand reply;
  const bool parsed = reply.ParseFromString(plan.payload);
  const std::string first = FirstWwn(reply);  // what was read, also of a partial parse
  if (parsed) {
    FUZZ_CHECK(wwn == first);
  } else {
    FUZZ_CHECK(wwn.empty() || wwn == first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bk::fuzz::QuietLog();
  bk::fuzz::Input input(data, size);
  CheckPass(input);
  CheckLunQuery(input);
  return 0;
}
