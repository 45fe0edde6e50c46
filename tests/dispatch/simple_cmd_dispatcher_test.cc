// The dispatcher on the in-process layer: the per-node state machine as a
// table of (state, event) -> (state, hooks, log line), membership updates,
// completion reporting, single sends and the failure paths.
#include "dispatch/simple_cmd_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/safe_output.h"
#include "tests/dispatch/test_dispatcher.h"
#include "tests/support/exhausted_layer.h"
#include "tests/support/inprocess_layer.h"
#include "tests/support/log_capture.h"

namespace bk {
namespace test {
namespace {

// Records are filtered to this module so that the layer's own records do not disturb the expected
// sequences; kIp is the address of the single node most tests use.
const char kModule[] = "SimpleCmdDispatcher";
const char kIp[] = "10.0.0.1";

// The same masking call and arguments the dispatcher uses for sessions in its records, so expected
// lines can be built from clear sessions.
std::string Masked(const std::string& s) { return GetSafeOutputString(s, '*', 8); }
// The node's text as its operator<< writes it, matching how the dispatcher names nodes in its
// messages.
std::string Text(const ClusterNodeID& n) {
  std::ostringstream os;
  os << n;
  return os.str();
}

// Equality covers level and message only; operator<< lets gtest print a readable mismatch.
struct Line {
  int level;
  std::string message;
  bool operator==(const Line& o) const { return level == o.level && message == o.message; }
};
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << "{" << l.level << ", \"" << l.message << "\"}";
}

// The dispatcher's own records, as (level, message).
std::vector<Line> Lines(const LogCapture& capture) {
  // Keeps capture order and drops each record's function and request id.
  std::vector<Line> out;
  for (const auto& r : capture.Records())
    if (r.module == kModule) out.push_back({r.level, r.message});
  return out;
}
// Only checks that the line occurs somewhere; order and repeats are ignored.
bool HasLine(const LogCapture& capture, const Line& line) {
  auto lines = Lines(capture);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A payload that fails to parse fails the test, but the partly parsed command is still returned,
// so the caller's checks go on.
BasicCommand ParseRequest(const InProcessLayer::Request& r) {
  BasicCommand cmd;
  EXPECT_TRUE(cmd.ParseFromString(r.payload));
  return cmd;
}

// Completes the one pending request to `ip` and waits until its completion ran.
void CompleteFor(InProcessLayer& layer, const std::string& ip, ResumeStatus status,
                 const std::string& payload = std::string()) {
  // Only the first pending request to that address is completed. Drain makes the completion finish
  // before returning, so callers can check state at once; with no such request the test fails.
  for (const auto& r : layer.Pending()) {
    if (r.address == ip) {
      ASSERT_TRUE(layer.Complete(r.id, status, payload));
      layer.Drain();
      return;
    }
  }
  FAIL() << "no pending request to " << ip;
}

// A dispatcher over an installed in-process layer. The layer is destroyed
// first: its shutdown still completes into a living dispatcher.
struct Rig {
  // Install makes this layer the one the dispatcher finds; tests that need no layer install
  // nullptr or use no Rig at all.
  explicit Rig(int workers = 1) : layer(workers) { layer.Install(); }
  // The same nodes are seeded both as the list Init starts from and as the list later passes get.
  // Init's numbers are the alarm delay (500) and the request time-out (250), as the cycle test and
  // the sent request's timeout show.
  void Init(const NodesList& nodes, bool checkFinish = true) {
    d.SetNodes(nodes);
    d.Init(nodes, "TestService", 500, 250, checkFinish);
  }
  TestDispatcher d;
  InProcessLayer layer;
};

// ---------------------------------------------------------------------------
// Records of one pass and one completion, complete.

TEST(DispatcherLog, OnePassAndOneReplyWriteTheseRecordsInOrder) {
  // Level 0 captures every record, including the level-1 trace lines this test lists in full.
  LogCapture capture(0);
  Rig rig;
  const ClusterNodeID node = MakeNode(kIp, "clear-session-1", "nodeA", "m1");
  rig.Init({node});
  rig.d.ExecuteNow();

  struct Rec {
    int level;
    const char* function;
    std::string message;
  };
  // One node and one pass: the membership update, the send steps, then the completion check, which
  // finds the node waiting and therefore reports nothing.
  const std::vector<Rec> expected = {
      {1, "SimpleCmdDispatcher::ExecuteNow()", "UpdateNodes"},
      {1, "SimpleCmdDispatcher::UpdateNodes()", "start"},
      {1, "SimpleCmdDispatcher::UpdateNodes()", "after lock"},
      {1, "SimpleCmdDispatcher::UpdateNodes()", "end"},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "send to nodes"},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "sending to node 10.0.0.1"},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "getting connection "},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "got connection 10.0.0.1"},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "cmd.upsessionid(0) = " + Masked("clear-session-1")},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "sending request "},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "sent request successfully "},
      {1, "SimpleCmdDispatcher::CheckAllNodes()",
       "Node " + Text(node) + " cmdStatus is CMD_WAITING_FOR_RESPONSE"},
      {1, "SimpleCmdDispatcher::ExecuteNow()", "end"},
  };
  // Compares the dispatcher's records field by field, including request id 0 on each, and stops at
  // a length mismatch.
  auto check = [&](const std::vector<Rec>& want) {
    std::vector<bk::log::LogRecord> got;
    for (const auto& r : capture.Records())
      if (r.module == kModule) got.push_back(r);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].level, want[i].level) << i;
      EXPECT_EQ(got[i].function, want[i].function) << i;
      EXPECT_EQ(got[i].message, want[i].message) << i;
      EXPECT_EQ(got[i].requestId, 0u) << i;
    }
  };
  check(expected);

  // The request: the node's session in entry 0, requestNumber 0 present, the
  // service name, time-out and a 0 flag as configured.
  auto sent = rig.layer.Sent();
  // The request follows Init: destination "TestService", time-out 250, flag 0, and exactly one
  // session entry holding the node's clear session.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, kIp);
  EXPECT_EQ(sent[0].destination, "TestService");
  EXPECT_EQ(sent[0].timeout, 250);
  EXPECT_EQ(sent[0].flags, 0);
  BasicCommand cmd = ParseRequest(sent[0]);
  ASSERT_EQ(cmd.upsessionid_size(), 1);
  EXPECT_EQ(cmd.upsessionid(0), "clear-session-1");
  EXPECT_TRUE(cmd.has_requestnumber());
  EXPECT_EQ(cmd.requestnumber(), 0u);
  EXPECT_EQ(cmd.commandcode(), 1);
  // The clear session never reaches a record.
  for (const auto& r : capture.Records())
    EXPECT_EQ(r.message.find("clear-session"), std::string::npos);

  // Cleared so the next check sees only the records of the completion.
  capture.Clear();
  // A reply with result code list {0} counts as a good response, so HandleReply runs, and the
  // now-finished single node triggers HandleFinishAllCmds.
  CompleteFor(rig.layer, kIp, RESUME_OK, ReplyPayload({0}));
  check({
      {1, "SimpleCmdDispatcher::HandleResponseFromNode()", "start"},
      {1, "SimpleCmdDispatcher::HandleResponseFromNode()", "after lock"},
      {1, "SimpleCmdDispatcher::HandleResponseFromNode()",
       "Got response for node 10.0.0.1, nodeCmdStatus:cmdStatus = "
       "CMD_WAITING_FOR_RESPONSE,nodeStatus=NODE_REGULAR"},
      {1, "SimpleCmdDispatcher::HandleResponseFromNode()", "end"},
      {1, "SimpleCmdDispatcher::UpdateNodeByStatus()", "start"},
      {1, "SimpleCmdDispatcher::UpdateNodeByStatus()", "end"},
  });
  // The two filters run under the lock during the pass; HandleReply runs unlocked; the finish hook
  // runs locked.
  EXPECT_EQ(rig.d.Calls(),
            std::vector<std::string>({"FilterCmdBeforeSend(10.0.0.1) locked",
                                      "FilterCmdAfterSend(10.0.0.1) locked",
                                      "HandleReply(10.0.0.1)", "HandleFinishAllCmds() locked"}));
}

// ---------------------------------------------------------------------------
// The state machine: completions, from every state.

enum class Outcome {
  // Each value is one kind of completion Deliver produces; the kOutcomes table gives its recorded
  // status, hook and failure line.
  kTimeout,
  kOddStatus,
  kUnreadable,
  kNoReply,
  kMismatch,
  kGood,
  kGoodOtherCode,
  kEmptyList
};

// hook and failureLine use an empty string for none, tested by dereferencing the first character.
struct OutcomeCase {
  Outcome outcome;
  const char* name;
  NodeCmdStatus::CmdStatus recorded;
  const char* hook;         // the hook called for it, empty for none
  const char* failureLine;  // its level-3 record, empty for none
};
// clang-format off
const OutcomeCase kOutcomes[] = {
    {Outcome::kTimeout, "time-out", NodeCmdStatus::CMD_RESPOND_TIMEOUT,
     "HandleTimeOutResponse(10.0.0.1) locked", "Got timeout for request to node: 10.0.0.1"},
    {Outcome::kOddStatus, "status 7", NodeCmdStatus::CMD_RESPOND_TIMEOUT,
     "HandleTimeOutResponse(10.0.0.1) locked", "Got timeout for request to node: 10.0.0.1"},
    {Outcome::kUnreadable, "answer that does not parse", NodeCmdStatus::CMD_RESPOND_TIMEOUT,
     "HandleTimeOutResponse(10.0.0.1) locked",
     "Got an unreadable reply from node: 10.0.0.1, counted as a timeout"},
    {Outcome::kNoReply, "no GenericReply", NodeCmdStatus::CMD_RESPOND_TIMEOUT,
     "HandleTimeOutResponse(10.0.0.1) locked",
     "Got a reply without GenericReply from node: 10.0.0.1, counted as a timeout"},
    {Outcome::kMismatch, "result 2", NodeCmdStatus::CMD_RESPOND_MISMATCH, "", ""},
    {Outcome::kGood, "result 0", NodeCmdStatus::CMD_RECIEVED_RESPONSE, "HandleReply(10.0.0.1)", ""},
    {Outcome::kGoodOtherCode, "result 5", NodeCmdStatus::CMD_RECIEVED_RESPONSE, "HandleReply(10.0.0.1)", ""},
    {Outcome::kEmptyList, "empty result list", NodeCmdStatus::CMD_RECIEVED_RESPONSE, "HandleReply(10.0.0.1)", ""},
};
// clang-format on

void Deliver(SimpleCmdDispatcher& d, Outcome outcome) {
  // For kNoReply the reply stays an empty BasicCommand, with no GenericReply extension at all.
  BasicCommand reply;
  switch (outcome) {
    case Outcome::kTimeout:
      d(nullptr, RESUME_TIMEOUT, kIp);
      return;
    case Outcome::kOddStatus:
      d(nullptr, static_cast<ResumeStatus>(7), kIp);
      return;
    // A null result with status RESUME_OK is how an unreadable answer arrives, so the dispatcher
    // has to count it as a time-out on its own.
    case Outcome::kUnreadable:  // what the adapter hands on for bytes that do not parse
      d(nullptr, RESUME_OK, kIp);
      return;
    case Outcome::kMismatch:
      // As the table shows, the first result code decides the case: {2, 0} is a mismatch, while
      // {0, 2}, {5} and an empty list count as received responses.
      reply = ReplyCommand({2, 0});
      break;
    case Outcome::kGood:
      reply = ReplyCommand({0, 2});
      break;
    case Outcome::kGoodOtherCode:
      reply = ReplyCommand({5});
      break;
    case Outcome::kEmptyList:
      reply = ReplyCommand({});
      break;
    case Outcome::kNoReply:
      break;
  }
  d(&reply, RESUME_OK, kIp);
}

// Every command status, times three node statuses, times eight outcomes, each on a fresh
// dispatcher with no layer; completions are delivered by calling the dispatcher directly.
TEST(DispatcherStateMachine, CompletionRecordsOutcomeThenAppliesNodeStatus) {
  const NodeCmdStatus::NodeStatus nodeStatuses[] = {NodeCmdStatus::NODE_REGULAR,
                                                    NodeCmdStatus::NODE_REMOVED,
                                                    NodeCmdStatus::NODE_CHANGED_UPSESSION_ID};
  for (int from = NodeCmdStatus::CMD_NOT_SENT; from < NodeCmdStatus::CMD_MAX; ++from) {
    for (NodeCmdStatus::NodeStatus ns : nodeStatuses) {
      for (const OutcomeCase& oc : kOutcomes) {
        SCOPED_TRACE(std::string(CmdStatusText(from)) + "/" + NodeStatusText(ns) + " + " + oc.name);
        LogCapture capture(0);
        TestDispatcher d;  // completions need no layer
        d.Init({}, "TestService", 500, 250, true);
        ClusterNodeID key = MakeNode(kIp, "s1", "nodeA", "m1");
        // These extra fields show which key fields survive: a NODE_REGULAR entry keeps them, while
        // a replaced entry has them reset.
        key.extraText1 = "carried";
        key.extraValue1 = 9;
        // Only the changed-session case seeds a latest session, "s2", which becomes the
        // replacement's key session.
        d.Seed(key, MakeStatus(static_cast<NodeCmdStatus::CmdStatus>(from), ns,
                               ns == NodeCmdStatus::NODE_CHANGED_UPSESSION_ID ? "s2" : ""));

        Deliver(d, oc.outcome);

        NodeMap map = d.Map();
        std::vector<std::string> hooks;
        if (*oc.hook) hooks.push_back(oc.hook);
        // The key expected after a replacement, used for the add and status lines.
        ClusterNodeID fresh = MakeNode(kIp, "s2", "nodeA", "m1");
        switch (ns) {
          // The outcome is recorded on the unchanged key, and the lone finished node triggers the
          // finish hook.
          case NodeCmdStatus::NODE_REGULAR: {
            ASSERT_EQ(map.size(), 1u);
            const auto& e = *map.begin();
            EXPECT_EQ(e.second.cmdStatus, oc.recorded);
            EXPECT_EQ(e.second.nodeStatus, NodeCmdStatus::NODE_REGULAR);
            EXPECT_EQ(e.first.upSessionID, "s1");
            EXPECT_EQ(e.first.extraText1, "carried");
            hooks.push_back("HandleFinishAllCmds() locked");
            break;
          }
          case NodeCmdStatus::NODE_REMOVED:
            // A removed node is erased whatever the outcome.
            EXPECT_TRUE(map.empty());
            EXPECT_TRUE(
                HasLine(capture, {1, "The node " + Text(key) + " was removed from the nodes map"}));
            hooks.push_back("HandleFinishAllCmds() locked");  // an empty map has finished
            break;
          // Session, register name and management address come over from the old key and the
          // latest session; extraText1 and extraValue1 go back to their defaults.
          case NodeCmdStatus::NODE_CHANGED_UPSESSION_ID: {
            // Replaced: four fields survive, the rest are defaults, status fresh.
            ASSERT_EQ(map.size(), 1u);
            const auto& e = *map.begin();
            EXPECT_EQ(e.first.upSessionID, "s2");
            EXPECT_EQ(e.first.managementIP, "m1");
            EXPECT_EQ(e.first.registerName, "nodeA");
            EXPECT_EQ(e.first.extraText1, "");
            EXPECT_EQ(e.first.extraValue1, 4);
            EXPECT_EQ(e.second.cmdStatus, NodeCmdStatus::CMD_NOT_SENT);
            EXPECT_EQ(e.second.nodeStatus, NodeCmdStatus::NODE_REGULAR);
            EXPECT_TRUE(e.second.latestUpSessionID.empty());
            EXPECT_TRUE(
                HasLine(capture, {1, "The node " + Text(key) + " was removed from the nodes map"}));
            EXPECT_TRUE(HasLine(capture, {1, "The node " + Text(fresh) +
                                                 " was added to the nodes map. "
                                                 "newNodeID.managementIP is:m1"}));
            // Not finished until the next pass has sent to it.
            EXPECT_TRUE(
                HasLine(capture, {1, "Node " + Text(fresh) + " cmdStatus is CMD_NOT_SENT"}));
            break;
          }
          default:
            break;
        }
        // The exact hook sequence: the outcome's hook (if any), then the finish hook, except after
        // a replacement, where the fresh CMD_NOT_SENT entry keeps the pass unfinished.
        EXPECT_EQ(d.Calls(), hooks);
        // The status line reports the status the completion found, before it changed anything.
        EXPECT_TRUE(
            HasLine(capture, {1, std::string("Got response for node 10.0.0.1, "
                                             "nodeCmdStatus:cmdStatus = ") +
                                     CmdStatusText(from) + ",nodeStatus=" + NodeStatusText(ns)}));
        if (*oc.failureLine) {
          EXPECT_TRUE(HasLine(capture, {3, oc.failureLine}));
        }
        if (oc.recorded == NodeCmdStatus::CMD_RESPOND_MISMATCH) {
          EXPECT_TRUE(HasLine(capture, {2, "Got FailureDueToSessionMismatch for node: 10.0.0.1"}));
        }
        // HandleReply is given the map key's session and management address but an empty register
        // name.
        if (oc.recorded == NodeCmdStatus::CMD_RECIEVED_RESPONSE) {
          // HandleReply saw the map's session and management address.
          auto replied = d.Replied();
          ASSERT_EQ(replied.size(), 1u);
          EXPECT_EQ(replied[0].upSessionID, "s1");
          EXPECT_EQ(replied[0].managementIP, "m1");
          EXPECT_EQ(replied[0].registerName, "");
        }
        // Whatever path was taken, the dispatcher's lock is released afterwards.
        EXPECT_TRUE(d.MutexFree());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The state machine: a pass and a single send, from every command status.

enum class Net { kAccept, kUnreachable, kRefuse, kNoLayer };

// Precedence: a node still waiting is skipped unless the command code is 800; then no connection
// fails before send; then a refused send fails after both filters; otherwise the request goes out
// and the node waits.
TEST(DispatcherStateMachine, PassSendsOrSkipsByStatusCodeAndLayer) {
  const ClusterNodeID node = MakeNode(kIp, "s1", "nodeA");
  for (int code : {1, 800}) {
    for (int from = NodeCmdStatus::CMD_NOT_SENT; from < NodeCmdStatus::CMD_MAX; ++from) {
      for (Net net : {Net::kAccept, Net::kUnreachable, Net::kRefuse}) {
        SCOPED_TRACE("code " + std::to_string(code) + ", from " + CmdStatusText(from) + ", net " +
                     std::to_string(static_cast<int>(net)));
        LogCapture capture(0);
        Rig rig;
        rig.Init({node});
        rig.d.commandCode = code;
        rig.d.Seed(node, MakeStatus(static_cast<NodeCmdStatus::CmdStatus>(from)));
        rig.layer.SetUnreachable(kIp, net == Net::kUnreachable);
        rig.layer.SetRefuseSends(kIp, net == Net::kRefuse);

        rig.d.ExecuteNow();

        NodeCmdStatus::CmdStatus to;
        std::vector<std::string> hooks;
        Line line;
        size_t sent = 0;
        // With code 800 a waiting node falls through to the network cases, like any other status.
        if (from == NodeCmdStatus::CMD_WAITING_FOR_RESPONSE && code != 800) {
          to = NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;
          hooks = {"FailBeforeSend() locked"};
          line = {2, "The node: " + Text(node) +
                         " is still waiting for response for the previous sent command."};
        } else if (net == Net::kUnreachable) {
          to = NodeCmdStatus::CMD_SEND_FAILED;
          // The lone node is no longer waiting after a failed send, so the pass finishes.
          hooks = {"FailBeforeSend() locked", "HandleFinishAllCmds() locked"};
          line = {2, "The node: " + Text(node) +
                         " doesn't have a connection, not sending the command."};
        } else if (net == Net::kRefuse) {
          to = NodeCmdStatus::CMD_SEND_FAILED;
          hooks = {"FilterCmdBeforeSend(10.0.0.1) locked", "FilterCmdAfterSend(10.0.0.1) locked",
                   "HandleFinishAllCmds() locked"};
          line = {3, "Send get request to node: " + Text(node) + " failed."};
        } else {
          to = NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;
          hooks = {"FilterCmdBeforeSend(10.0.0.1) locked", "FilterCmdAfterSend(10.0.0.1) locked"};
          line = {1, "sent request successfully "};
          sent = 1;
        }
        NodeMap map = rig.d.Map();
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.begin()->second.cmdStatus, to);
        EXPECT_EQ(map.begin()->second.nodeStatus, NodeCmdStatus::NODE_REGULAR);
        EXPECT_EQ(rig.d.Calls(), hooks);
        EXPECT_TRUE(HasLine(capture, line));
        EXPECT_EQ(rig.layer.Sent().size(), sent);
      }
    }
  }
}

// Each prior status and network case; kNoLayer replaces the Rig's layer with nullptr after setup,
// so GetLayer finds nothing.
TEST(DispatcherStateMachine, SingleSendIgnoresStatusAndCallsNoHook) {
  const ClusterNodeID node = MakeNode(kIp, "s1", "nodeA");
  for (int from = NodeCmdStatus::CMD_NOT_SENT; from < NodeCmdStatus::CMD_MAX; ++from) {
    for (Net net : {Net::kAccept, Net::kUnreachable, Net::kRefuse, Net::kNoLayer}) {
      SCOPED_TRACE(std::string("from ") + CmdStatusText(from) + ", net " +
                   std::to_string(static_cast<int>(net)));
      LogCapture capture(0);
      Rig rig;
      rig.Init({node});
      rig.d.Seed(node, MakeStatus(static_cast<NodeCmdStatus::CmdStatus>(from)));
      rig.layer.SetUnreachable(kIp, net == Net::kUnreachable);
      rig.layer.SetRefuseSends(kIp, net == Net::kRefuse);
      if (net == Net::kNoLayer) CommunicationLayerAPI::InstallLayer(nullptr);

      BasicCommand cmd;
      cmd.set_commandcode(7);
      const bool ok = rig.d.SendCmd(&cmd, node, 99);

      // Without a layer the status stays as seeded.
      NodeCmdStatus::CmdStatus to = static_cast<NodeCmdStatus::CmdStatus>(from);
      Line line;
      switch (net) {
        case Net::kAccept:
          to = NodeCmdStatus::CMD_WAITING_FOR_RESPONSE;
          line = {1, "sent request successfully "};
          break;
        case Net::kUnreachable:
          to = NodeCmdStatus::CMD_SEND_FAILED;
          line = {2, "The node: " + Text(node) +
                         " doesn't have a connection, not sending the command."};
          break;
        case Net::kRefuse:
          to = NodeCmdStatus::CMD_SEND_FAILED;
          line = {3, "Send get request to node: " + Text(node) + " failed."};
          break;
        case Net::kNoLayer:
          line = {4, "can't get CommunicationLayer resource."};
          break;
      }
      EXPECT_EQ(ok, net == Net::kAccept);
      EXPECT_EQ(rig.d.Map().begin()->second.cmdStatus, to);
      EXPECT_TRUE(HasLine(capture, line));
      // A single send calls neither filter hooks nor the finish check, whatever happens.
      EXPECT_TRUE(rig.d.Calls().empty());  // no hook, and no completion check
    }
  }
}

// ---------------------------------------------------------------------------
// Membership updates.

TEST(DispatcherMembership, LeavingNodeIsErasedAtOnceUnlessItWaits) {
  // Of two leaving nodes, the one that already answered is erased in the update itself; the one
  // still waiting stays, marked NODE_REMOVED, until its completion comes.
  LogCapture capture(0);
  Rig rig;
  const ClusterNodeID idle = MakeNode("10.0.0.1", "s1", "idle");
  const ClusterNodeID busy = MakeNode("10.0.0.2", "s2", "busy");
  rig.Init({idle, busy});
  // Seeded as received, which a pass does not skip, so the pass sends to both.
  rig.d.Seed(idle, MakeStatus(NodeCmdStatus::CMD_RECIEVED_RESPONSE));
  rig.d.ExecuteNow();  // sends to both
  CompleteFor(rig.layer, "10.0.0.1", RESUME_OK, ReplyPayload({0}));
  ASSERT_TRUE(rig.d.IsWaitingForResponseFromNode(busy));

  capture.Clear();
  rig.d.ClearCalls();
  NodesList none;
  rig.d.UpdateNodes(none);
  NodeMap map = rig.d.Map();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first.nodeIP, "10.0.0.2");
  EXPECT_EQ(map.begin()->second.nodeStatus, NodeCmdStatus::NODE_REMOVED);
  EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
  EXPECT_EQ(Lines(capture), std::vector<Line>({
                                {1, "start"},
                                {1, "after lock"},
                                {1, "delete node: " + Text(idle)},
                                {1, "The node " + Text(idle) + " was removed from the nodes map"},
                                {1, "end"},
                            }));
  // The free function writes under its own name.
  for (const auto& r : capture.Records()) {
    // The per-node deletion record names the free function UpdateNode(), not a dispatcher member.
    if (r.message.rfind("delete node: ", 0) == 0) {
      EXPECT_EQ(r.function, "UpdateNode()");
    }
  }

  // Still waiting: the next pass skips it; its time-out erases it and, the
  // map now empty, finishes the pass.
  rig.d.SetNodes({});
  // Only FailBeforeSend: the marked node is still waiting and is skipped, and no finish comes
  // because it still waits.
  rig.d.ExecuteNow();
  EXPECT_EQ(rig.d.Calls(), std::vector<std::string>({"FailBeforeSend() locked"}));
  // The time-out erases the marked entry; the map is then empty, which counts as finished.
  CompleteFor(rig.layer, "10.0.0.2", RESUME_TIMEOUT);
  EXPECT_TRUE(rig.d.Map().empty());
  EXPECT_EQ(rig.d.Calls(), std::vector<std::string>({"FailBeforeSend() locked",
                                                     "HandleTimeOutResponse(10.0.0.2) locked",
                                                     "HandleFinishAllCmds() locked"}));
}

// A node that is not waiting gets its entry swapped for the new record during the update, with no
// deletion line, and is sent to in that same pass with the new session.
TEST(DispatcherMembership, RestartWhileNotWaitingReplacesAtOnceAndSendsInSamePass) {
  LogCapture capture(0);
  Rig rig;
  ClusterNodeID old = MakeNode(kIp, "s1", "nodeA", "m1");
  old.extraText1 = "old";
  rig.Init({old});
  rig.d.Seed(old, MakeStatus(NodeCmdStatus::CMD_RESPOND_TIMEOUT));

  ClusterNodeID restarted = MakeNode(kIp, "s2", "nodeB", "m2");
  restarted.extraText1 = "new";
  restarted.extraValue1 = 17;
  rig.d.SetNodes({restarted});
  rig.d.ExecuteNow();

  NodeMap map = rig.d.Map();
  ASSERT_EQ(map.size(), 1u);
  const ClusterNodeID& key = map.begin()->first;
  EXPECT_EQ(key.upSessionID, "s2");  // every field of the new record
  EXPECT_EQ(key.registerName, "nodeB");
  EXPECT_EQ(key.managementIP, "m2");
  EXPECT_EQ(key.extraText1, "new");
  EXPECT_EQ(key.extraValue1, 17);
  EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
  auto sent = rig.layer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParseRequest(sent[0]).upsessionid(0), "s2");
  EXPECT_TRUE(HasLine(capture, {1, "The node " + Text(old) + " was removed from the nodes map"}));
  EXPECT_TRUE(HasLine(capture, {1, "The node " + Text(restarted) + " was added to the nodes map"}));
  EXPECT_FALSE(HasLine(capture, {1, "delete node: " + Text(old)}));
}

// Pass 2 only marks the waiting entry NODE_CHANGED_UPSESSION_ID and stores "s2" as its latest
// session; nothing new is sent.
TEST(DispatcherMembership, RestartWhileWaitingIsReplacedAfterReplyAndSentNextPass) {
  Rig rig;
  ClusterNodeID old = MakeNode(kIp, "s1", "nodeA", "m1");
  old.extraText1 = "old";
  rig.Init({old});
  rig.d.ExecuteNow();  // pass 1: waiting

  rig.d.SetNodes({MakeNode(kIp, "s2", "nodeB", "m2")});
  rig.d.ExecuteNow();  // pass 2: marked, skipped
  NodeMap map = rig.d.Map();
  EXPECT_EQ(map.begin()->first.upSessionID, "s1");
  EXPECT_EQ(map.begin()->second.nodeStatus, NodeCmdStatus::NODE_CHANGED_UPSESSION_ID);
  EXPECT_EQ(map.begin()->second.latestUpSessionID, "s2");
  EXPECT_EQ(rig.layer.Sent().size(), 1u);

  // The old session's reply: handed on, then the entry is replaced.
  CompleteFor(rig.layer, kIp, RESUME_OK, ReplyPayload({0}));
  // The old session's reply is still handed to HandleReply with "s1" before the entry is replaced.
  ASSERT_EQ(rig.d.Replied().size(), 1u);
  EXPECT_EQ(rig.d.Replied()[0].upSessionID, "s1");
  map = rig.d.Map();
  EXPECT_EQ(map.begin()->first.upSessionID, "s2");
  EXPECT_EQ(map.begin()->first.registerName, "nodeA");  // kept from the old key
  EXPECT_EQ(map.begin()->first.managementIP, "m1");
  EXPECT_EQ(map.begin()->first.extraText1, "");
  EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_NOT_SENT);
  // The replacement is CMD_NOT_SENT, so no finish is reported until it has been sent to and has
  // answered.
  EXPECT_EQ(rig.d.finishCount.load(), 0);

  rig.d.ExecuteNow();  // pass 3 sends with the new session
  auto sent = rig.layer.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ParseRequest(sent[1]).upsessionid(0), "s2");
}

// UpdateNodes both fills the map and prunes its argument down to the records that were new. An
// address already in the map keeps its old register name and management address.
TEST(DispatcherMembership, NewNodesAreAddedWithGrowingSizeAndKnownOnesKeepTheirFields) {
  LogCapture capture(0);
  TestDispatcher d;
  const ClusterNodeID known = MakeNode("10.0.0.5", "s5", "five", "m5");
  d.Init({known}, "S", 1, 1, true);

  const ClusterNodeID a = MakeNode("10.0.0.10", "sa");
  const ClusterNodeID b = MakeNode("10.0.0.9", "sb");
  NodesList nodes = {a, b, MakeNode("10.0.0.5", "s5", "renamed", "m9")};
  capture.Clear();
  d.UpdateNodes(nodes);

  EXPECT_EQ(
      Lines(capture),
      std::vector<Line>({
          {1, "start"},
          {1, "after lock"},
          {1, "The node " + Text(a) + " was added to the nodes map size: 2"},  // textual order
          {1, "The node " + Text(b) + " was added to the nodes map size: 3"},
          {1, "end"},
      }));
  // Only the new records are left in the set.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.count(known), 0u);
  NodeMap map = d.Map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find(known)->first.registerName, "five");
  EXPECT_EQ(map.find(known)->first.managementIP, "m5");

  // All new to an empty map: the set is left as it was.
  TestDispatcher fresh;
  fresh.Init({}, "S", 1, 1, true);
  NodesList all = {a, b};
  fresh.UpdateNodes(all);
  EXPECT_EQ(all.size(), 2u);
}

// The lookup matches by IP only: it copies the management address into the query, keeps the
// query's own session and writes a level-2 line. An empty management address or an unknown IP
// returns false and leaves the query's field as it was.
TEST(DispatcherMembership, ManagementAddressLookup) {
  LogCapture capture(0);
  TestDispatcher d;
  d.Init({MakeNode("10.0.0.1", "s", "a", "192.168.1.1"), MakeNode("10.0.0.2", "s", "b", "")}, "S",
         1, 1, true);
  ClusterNodeID q = MakeNode("10.0.0.1", "other");
  EXPECT_TRUE(d.getClusterNodeIDInfo(q));
  EXPECT_EQ(q.managementIP, "192.168.1.1");
  EXPECT_EQ(q.upSessionID, "other");
  EXPECT_TRUE(HasLine(capture, {2, "HTTEST managementIP192.168.1.1"}));

  for (const char* ip : {"10.0.0.2", "10.0.0.3"}) {
    ClusterNodeID n = MakeNode(ip, "", "", "keep");
    EXPECT_FALSE(d.getClusterNodeIDInfo(n)) << ip;
    EXPECT_EQ(n.managementIP, "keep");
  }
}

// ---------------------------------------------------------------------------
// Completion reporting.

TEST(DispatcherCompletion, ReportedOnceByTheLastOfThreeCompletionsInEveryOrder) {
  // Two workers; for each choice of timed-out node, all six completion orders, so eighteen passes
  // in total. Example: in pass 1 finishCount stays 0 after the first and second completions and
  // becomes 1 after the third.
  Rig rig(2);
  const std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  NodesList nodes;
  for (const auto& ip : ips) nodes.insert(MakeNode(ip, "s-" + ip));
  rig.Init(nodes);

  int passes = 0;
  for (size_t timedOut = 0; timedOut < ips.size(); ++timedOut) {
    std::vector<size_t> order = {0, 1, 2};
    do {
      SCOPED_TRACE("time-out at " + ips[timedOut] + ", order " + std::to_string(order[0]) +
                   std::to_string(order[1]) + std::to_string(order[2]));
      rig.d.ExecuteNow();
      ++passes;
      EXPECT_EQ(rig.d.finishCount.load(), passes - 1);
      for (size_t k = 0; k < order.size(); ++k) {
        const size_t n = order[k];
        if (n == timedOut)
          CompleteFor(rig.layer, ips[n], RESUME_TIMEOUT);
        else
          CompleteFor(rig.layer, ips[n], RESUME_OK, ReplyPayload({0}));
        // Every completion but the last leaves the count one behind the passes run so far.
        EXPECT_EQ(rig.d.finishCount.load(), passes - (k + 1 < order.size() ? 1 : 0)) << k;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }

  // A late reply (a single send) after the finish does not report again.
  BasicCommand cmd;
  // After the last pass has finished, a reply to a single send runs the check again without a
  // second report.
  ASSERT_TRUE(rig.d.SendCmd(&cmd, MakeNode("10.0.0.1", "s-10.0.0.1"), 10));
  CompleteFor(rig.layer, "10.0.0.1", RESUME_OK, ReplyPayload({0}));
  EXPECT_EQ(rig.d.finishCount.load(), passes);
}

TEST(DispatcherCompletion, EmptyMapFinishesAtOnceAndCheckFinishOffNeverReports) {
  {
    Rig rig;
    rig.Init({});
    // With an empty map each pass finishes at once, giving one report per pass; a direct
    // CheckAllNodes call afterwards adds none.
    rig.d.ExecuteNow();
    rig.d.ExecuteNow();
    EXPECT_EQ(rig.d.finishCount.load(), 2);  // once per pass
    rig.d.CheckAllNodes();
    EXPECT_EQ(rig.d.finishCount.load(), 2);
  }
  {
    LogCapture capture(0);
    Rig rig;
    // With checkFinish off no report is made, and CheckAllNodes writes no record at all.
    rig.Init({MakeNode("10.0.0.1", "s")}, /*checkFinish=*/false);
    rig.d.ExecuteNow();
    CompleteFor(rig.layer, "10.0.0.1", RESUME_OK, ReplyPayload({0}));
    EXPECT_EQ(rig.d.finishCount.load(), 0);
    for (const auto& r : capture.Records())
      EXPECT_NE(r.function, "SimpleCmdDispatcher::CheckAllNodes()");
  }
}

// A mismatch calls no hook of its own, but it does end the node's wait, so the second mismatch
// completes the pass.
TEST(DispatcherCompletion, MismatchCallsNoHookAndMayFinishThePass) {
  Rig rig;
  rig.Init({MakeNode("10.0.0.1", "s1"), MakeNode("10.0.0.2", "s2")});
  rig.d.ExecuteNow();
  CompleteFor(rig.layer, "10.0.0.1", RESUME_OK, ReplyPayload({2}));
  EXPECT_EQ(rig.d.finishCount.load(), 0);
  CompleteFor(rig.layer, "10.0.0.2", RESUME_OK, ReplyPayload({2}));
  EXPECT_EQ(rig.d.Calls(), std::vector<std::string>({
                               "FilterCmdBeforeSend(10.0.0.1) locked",
                               "FilterCmdAfterSend(10.0.0.1) locked",
                               "FilterCmdBeforeSend(10.0.0.2) locked",
                               "FilterCmdAfterSend(10.0.0.2) locked",
                               "HandleFinishAllCmds() locked",
                           }));
  for (const auto& e : rig.d.Map())
    EXPECT_EQ(e.second.cmdStatus, NodeCmdStatus::CMD_RESPOND_MISMATCH);
}

// Both completions come from an address missing from the map: each writes the level-4 line and
// leaves the entry alone. Only one finish call results from the two, since the lone entry is
// SEND_FAILED and not waiting.
TEST(DispatcherCompletion, ReplyFromUnknownIpChangesNothingButStillChecks) {
  LogCapture capture(0);
  TestDispatcher d;
  d.Init({MakeNode("10.0.0.1", "s1")}, "S", 1, 1, true);
  d.Seed(MakeNode("10.0.0.1", "s1"), MakeStatus(NodeCmdStatus::CMD_SEND_FAILED));
  BasicCommand reply = ReplyCommand({0});
  d(&reply, RESUME_OK, "10.9.9.9");
  d(nullptr, RESUME_TIMEOUT, "10.9.9.9");
  EXPECT_TRUE(HasLine(capture, {4, "The node 10.9.9.9 is not in the map!"}));
  EXPECT_EQ(d.Map().size(), 1u);
  EXPECT_EQ(d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_SEND_FAILED);
  // No reply or time-out hook; the check after the failed lookup did run.
  EXPECT_EQ(d.Calls(), std::vector<std::string>({"HandleFinishAllCmds() locked"}));
}

// onReply erases the node while HandleReply runs, so the lookup after it fails. That level-4 line
// is the last record, and no finish is reported even though the map is now empty.
TEST(DispatcherCompletion, NodeErasedDuringHandleReplySkipsTheCheck) {
  LogCapture capture(0);
  TestDispatcher d;
  d.Init({MakeNode(kIp, "s1")}, "S", 1, 1, true);
  d.Seed(MakeNode(kIp, "s1"), MakeStatus(NodeCmdStatus::CMD_WAITING_FOR_RESPONSE));
  d.onReply = [&d](const ClusterNodeID& n) { d.Erase(n.nodeIP); };
  Deliver(d, Outcome::kGood);
  EXPECT_EQ(Lines(capture).back(), (Line{4, "The node 10.0.0.1 is not in the map!"}));
  EXPECT_EQ(d.finishCount.load(), 0);  // the empty map would have finished
  EXPECT_TRUE(d.MutexFree());
}

// The match is by IP alone (the query's session "other" differs), and only
// CMD_WAITING_FOR_RESPONSE counts; an unknown IP is never waiting.
TEST(DispatcherCompletion, IsWaitingOnlyForKnownWaitingNodes) {
  TestDispatcher d;
  d.Init({}, "S", 1, 1, true);
  for (int s = NodeCmdStatus::CMD_NOT_SENT; s < NodeCmdStatus::CMD_MAX; ++s) {
    d.Seed(MakeNode(kIp, "s"), MakeStatus(static_cast<NodeCmdStatus::CmdStatus>(s)));
    EXPECT_EQ(d.IsWaitingForResponseFromNode(MakeNode(kIp, "other")),
              s == NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
  }
  EXPECT_FALSE(d.IsWaitingForResponseFromNode(MakeNode("10.0.0.2", "s")));
}

// ---------------------------------------------------------------------------
// Single sends and command code 800.

TEST(DispatcherSendCmd, UnknownNodeIsAddedThenSentWithTheCallersSession) {
  LogCapture capture(0);
  Rig rig;
  rig.Init({MakeNode("10.0.0.1", "map-session")});
  const ClusterNodeID target = MakeNode("10.0.0.7", "s7", "seven");
  BasicCommand cmd;
  cmd.add_upsessionid("x");
  cmd.add_upsessionid("y");
  cmd.set_commandcode(42);
  ASSERT_TRUE(rig.d.SendCmd(&cmd, target, 1234));

  NodeMap map = rig.d.Map();
  auto it = map.find(target);
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second.cmdStatus, NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
  EXPECT_EQ(it->second.latestUpSessionID, "s7");
  auto sent = rig.layer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timeout, 1234);
  EXPECT_EQ(sent[0].destination, "TestService");
  BasicCommand req = ParseRequest(sent[0]);
  EXPECT_EQ(req.upsessionid_size(), 1);
  EXPECT_EQ(req.upsessionid(0), "s7");
  EXPECT_TRUE(req.has_requestnumber());
  EXPECT_EQ(req.commandcode(), 42);
  EXPECT_EQ(Lines(capture),
            std::vector<Line>({
                {2, "Can not find the node:10.0.0.7 add the new node in the node map"},
                {1, "getting connection "},
                {1, "cmd.upsessionid(0) = " + Masked("s7") + "DestNode.IP = 10.0.0.7"},
                {1, "sending request "},
                {1, "sent request successfully "},
            }));

  // A known node gets the caller's session, not the map's.
  BasicCommand again;
  // For a known node the request carries the caller's session, but the map key keeps the session
  // it was stored with.
  ASSERT_TRUE(rig.d.SendCmd(&again, MakeNode("10.0.0.1", "caller-session"), 5));
  EXPECT_EQ(ParseRequest(rig.layer.Sent()[1]).upsessionid(0), "caller-session");
  EXPECT_EQ(rig.d.Map().find(MakeNode("10.0.0.1", ""))->first.upSessionID, "map-session");

  // Its reply comes back through the same completion operator.
  CompleteFor(rig.layer, "10.0.0.7", RESUME_OK, ReplyPayload({0}));
  EXPECT_EQ(rig.d.Map().find(target)->second.cmdStatus, NodeCmdStatus::CMD_RECIEVED_RESPONSE);
  EXPECT_EQ(rig.d.Calls().front(), "HandleReply(10.0.0.7)");
}

// Without a layer the command's sessions are reset to one empty entry, with no request number; the
// node is still added to the map, as CMD_NOT_SENT.
TEST(DispatcherSendCmd, NoLayerTouchesTheCommandOnlyToResetSessions) {
  LogCapture capture(0);
  TestDispatcher d;
  d.Init({}, "S", 1, 1, true);
  ASSERT_EQ(CommunicationLayerAPI::GetLayer(), nullptr);
  BasicCommand cmd;
  cmd.add_upsessionid("a");
  cmd.add_upsessionid("b");
  EXPECT_FALSE(d.SendCmd(&cmd, MakeNode(kIp, "s1"), 10));
  ASSERT_EQ(cmd.upsessionid_size(), 1);
  EXPECT_EQ(cmd.upsessionid(0), "");
  EXPECT_FALSE(cmd.has_requestnumber());
  EXPECT_EQ(d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_NOT_SENT);
  EXPECT_TRUE(HasLine(capture, {4, "can't get CommunicationLayer resource."}));
}

// A layer that runs each completion on another thread and waits for it before
// SendRequest returns: the earliest a completion can legally come.
class EagerLayer : public CommunicationLayerAPI {
 public:
  // The connection is built from the address alone, so every node is reachable.
  Connection GetConnection(std::string address) override { return Connection(address); }
  bool SendRequest(const Connection&, const std::string&, const std::string&, HandlerResume* resume,
                   int, int) override {
    // The completion runs on another thread and is joined, so it has finished before SendRequest
    // returns true; the adapter is deleted after its one call.
    std::thread t([resume] {
      (*resume)(ReplyPayload({0}), RESUME_OK);
      delete resume;
    });
    t.join();
    return true;
  }
  bool SetAlarm(const Connection&, const std::string&, const std::string&, HandlerResume* resume,
                int, int) override {
    // Alarms are discarded uninvoked, so no pass follows.
    delete resume;
    return true;
  }
};

// The reply came before SendRequest returned, yet the node must end as received and not be set
// back to waiting afterwards.
TEST(DispatcherSendCmd, ReplyBeforeSendRequestReturnsIsNotOverwritten) {
  EagerLayer layer;
  CommunicationLayerAPI::InstallLayer(&layer);
  TestDispatcher d;
  d.Init({}, "S", 1, 1, true);
  BasicCommand cmd;
  EXPECT_TRUE(d.SendCmd(&cmd, MakeNode(kIp, "s1"), 10));
  CommunicationLayerAPI::InstallLayer(nullptr);
  // The node is not left waiting for a reply that already came.
  EXPECT_EQ(d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_RECIEVED_RESPONSE);
  EXPECT_FALSE(d.IsWaitingForResponseFromNode(MakeNode(kIp, "")));
}

// With code 800 the second pass sends again to the node that is still waiting, so two requests are
// pending and the filters run twice.
TEST(DispatcherSendCmd, Code800ResendsToWaitingNodes) {
  Rig rig;
  const ClusterNodeID node = MakeNode(kIp, "s1");
  rig.Init({node});
  rig.d.ExecuteNow();
  rig.d.commandCode = 800;
  rig.d.ExecuteNow();
  ASSERT_EQ(rig.layer.Pending().size(), 2u);
  EXPECT_EQ(rig.d.Calls(), std::vector<std::string>({
                               "FilterCmdBeforeSend(10.0.0.1) locked",
                               "FilterCmdAfterSend(10.0.0.1) locked",
                               "FilterCmdBeforeSend(10.0.0.1) locked",
                               "FilterCmdAfterSend(10.0.0.1) locked",
                           }));
  // Only the re-send is current: the first request's time-out is late and
  // leaves the node waiting; the re-send's reply is recorded.
  auto pending = rig.layer.Pending();
  // Only the latest request's completion counts: the first request's time-out changes nothing, and
  // the re-send's reply records the response and finishes the pass once.
  ASSERT_TRUE(rig.layer.Complete(pending[0].id, RESUME_TIMEOUT));
  rig.layer.Drain();
  EXPECT_EQ(rig.d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
  ASSERT_TRUE(rig.layer.Complete(pending[1].id, RESUME_OK, ReplyPayload({0})));
  rig.layer.Drain();
  EXPECT_EQ(rig.d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_RECIEVED_RESPONSE);
  EXPECT_EQ(rig.d.finishCount.load(), 1);
}

// ---------------------------------------------------------------------------
// Late completions: only the completion of an entry's latest request changes it.

const char kLateLine[] = "Got a late reply from node: 10.0.0.1, a later request superseded it";

// The node left or restarted while its first request was out, and code 800 then sent it a second
// request; both completions are delivered in each of the two orders.
TEST(DispatcherCorrelation, ResendToAMarkedEntryInEitherCompletionOrder) {
  struct Case {
    const char* name;
    bool restarted;    // the node restarted (else it left) while it waited
    bool resendFirst;  // the re-send's completion comes first
  };
  // clang-format off
  const Case cases[] = {
      {"left, earlier reply first",        false, false},
      {"left, re-send's reply first",      false, true},
      {"restarted, earlier reply first",   true,  false},
      {"restarted, re-send's reply first", true,  true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(0);
    Rig rig;
    rig.Init({MakeNode(kIp, "s1", "nodeA")});
    rig.d.ExecuteNow();  // the earlier request
    rig.d.SetNodes(c.restarted ? NodesList{MakeNode(kIp, "s2", "nodeA")} : NodesList{});
    rig.d.commandCode = 800;
    rig.d.ExecuteNow();  // marks the waiting entry and sends to it again
    auto pending = rig.layer.Pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(rig.d.Map().begin()->second.nodeStatus,
              c.restarted ? NodeCmdStatus::NODE_CHANGED_UPSESSION_ID : NodeCmdStatus::NODE_REMOVED);
    rig.d.ClearCalls();

    // Both requests carried the old session: a restarted node rejects them.
    const std::string answer = ReplyPayload({c.restarted ? 2 : 0});
    const uint64_t earlier = pending[0].id;
    const uint64_t resend = pending[1].id;
    for (uint64_t id : c.resendFirst ? std::vector<uint64_t>{resend, earlier}
                                     : std::vector<uint64_t>{earlier, resend}) {
      ASSERT_TRUE(rig.layer.Complete(id, RESUME_OK, answer));
      rig.layer.Drain();
    }

    NodeMap map = rig.d.Map();
    // Only the re-send's completion replaces the entry; the earlier one, whichever order it comes
    // in, is logged as late and changes nothing.
    if (c.restarted) {
      // Replaced once, by the re-send's answer; the fresh entry waits for the
      // next pass, whatever came late.
      ASSERT_EQ(map.size(), 1u);
      EXPECT_EQ(map.begin()->first.upSessionID, "s2");
      EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_NOT_SENT);
      EXPECT_EQ(rig.d.finishCount.load(), 0);
      EXPECT_TRUE(rig.d.Calls().empty());
      EXPECT_TRUE(HasLine(capture, {2, kLateLine}));
    } else {
      EXPECT_TRUE(map.empty());
      EXPECT_EQ(rig.d.Calls(), std::vector<std::string>(
                                   {"HandleReply(10.0.0.1)", "HandleFinishAllCmds() locked"}));
      // If the re-send's reply comes first it erases the entry, so the earlier reply finds no
      // entry; otherwise the earlier one is logged as late.
      EXPECT_TRUE(HasLine(capture, c.resendFirst ? Line{4, "The node 10.0.0.1 is not in the map!"}
                                                 : Line{2, kLateLine}));
    }
  }
}

// The old session's request stays out while a code-800 re-send finds no connection (SEND_FAILED).
// The next pass then replaces the entry and sends with "s2", so two requests are pending.
TEST(DispatcherCorrelation, LateReplyOfTheOldSessionLeavesTheReplacedEntryAlone) {
  LogCapture capture(0);
  Rig rig;
  rig.Init({MakeNode(kIp, "s1")});
  rig.d.ExecuteNow();  // pass 1: the old session's request stays out
  const uint64_t old = rig.layer.Pending()[0].id;

  // The node restarts and cannot be reached for a while; a re-send finds no
  // connection, and the next pass replaces the entry at once and sends to
  // the new session.
  rig.layer.SetUnreachable(kIp, true);
  rig.d.SetNodes({MakeNode(kIp, "s2")});
  rig.d.commandCode = 800;
  rig.d.ExecuteNow();
  EXPECT_EQ(rig.d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_SEND_FAILED);
  rig.layer.SetUnreachable(kIp, false);
  rig.d.commandCode = 1;
  rig.d.ExecuteNow();
  ASSERT_EQ(rig.layer.Pending().size(), 2u);
  EXPECT_EQ(rig.d.Map().begin()->first.upSessionID, "s2");
  const int finishes = rig.d.finishCount.load();

  // The restarted node rejects the old session: too late to matter.
  ASSERT_TRUE(rig.layer.Complete(old, RESUME_OK, ReplyPayload({2})));
  rig.layer.Drain();
  EXPECT_TRUE(HasLine(capture, {2, kLateLine}));
  EXPECT_EQ(rig.d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
  EXPECT_EQ(rig.d.finishCount.load(), finishes);

  CompleteFor(rig.layer, kIp, RESUME_OK, ReplyPayload({0}));
  EXPECT_EQ(rig.d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_RECIEVED_RESPONSE);
  EXPECT_EQ(rig.d.finishCount.load(), finishes + 1);
}

// A single send to a node the pass is waiting on becomes its latest request, so the pass request's
// good reply is late: no HandleReply and no finish. The single send's time-out is then recorded
// and finishes the pass.
TEST(DispatcherCorrelation, SingleSendSupersedesThePassRequest) {
  Rig rig;
  rig.Init({MakeNode(kIp, "s1")});
  rig.d.ExecuteNow();
  BasicCommand cmd;
  ASSERT_TRUE(rig.d.SendCmd(&cmd, MakeNode(kIp, "s1"), 10));
  auto pending = rig.layer.Pending();
  ASSERT_EQ(pending.size(), 2u);
  ASSERT_TRUE(rig.layer.Complete(pending[0].id, RESUME_OK, ReplyPayload({0})));
  rig.layer.Drain();
  EXPECT_TRUE(rig.d.Replied().empty());  // the pass's reply came late
  EXPECT_EQ(rig.d.finishCount.load(), 0);
  ASSERT_TRUE(rig.layer.Complete(pending[1].id, RESUME_TIMEOUT));
  rig.layer.Drain();
  EXPECT_EQ(rig.d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_RESPOND_TIMEOUT);
  EXPECT_EQ(rig.d.finishCount.load(), 1);
}

// The update marks the waiting entry before the reply, and the reply applies the mark before the
// walk: a restarted node is replaced and sent to with "s2" in the same pass, while a node that
// left is erased and not sent to.
TEST(DispatcherCorrelation, CompletionBetweenTheUpdateAndTheWalk) {
  struct Case {
    const char* name;
    bool restarted;  // else the node left
  };
  // clang-format off
  const Case cases[] = {
      {"restarted: the fresh entry is sent to in the same pass", true},
      {"left: the erased entry is not sent to",                  false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Init({MakeNode(kIp, "s1")});
    rig.d.ExecuteNow();
    NodesList now = c.restarted ? NodesList{MakeNode(kIp, "s2")} : NodesList{};
    rig.d.SetNodes(now);
    // The pass's update marks the waiting entry; the reply comes before the
    // walk takes the lock (the pass below updates again, to the same set).
    rig.d.UpdateNodes(now);
    CompleteFor(rig.layer, kIp, RESUME_OK, ReplyPayload({0}));
    rig.d.ExecuteNow();
    NodeMap map = rig.d.Map();
    if (c.restarted) {
      ASSERT_EQ(map.size(), 1u);
      EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_WAITING_FOR_RESPONSE);
      auto sent = rig.layer.Sent();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(ParseRequest(sent[1]).upsessionid(0), "s2");
    } else {
      EXPECT_TRUE(map.empty());
      EXPECT_EQ(rig.layer.Sent().size(), 1u);
    }
  }
}

// A layer that refuses one request, running `beforeRefusal` first: what
// happens while a single send is handed over.
class RefusingLayer : public InProcessLayer {
 public:
  // When set, the next SendRequest runs this, refuses and deletes the adapter; otherwise requests
  // pass to the in-process layer.
  std::function<void()> beforeRefusal;
  bool SendRequest(const Connection& c, const std::string& d, const std::string& p,
                   HandlerResume* resume, int f, int t) override {
    if (!beforeRefusal) return InProcessLayer::SendRequest(c, d, p, resume, f, t);
    // The callback is taken and cleared before it runs, so sends made inside it go through
    // normally.
    std::function<void()> run = std::move(beforeRefusal);
    beforeRefusal = nullptr;
    run();
    delete resume;
    return false;
  }
};

// The pass run from inside the refusal skips the node while it seems to wait, and marks it
// NODE_REMOVED because its set is empty. The refusal must leave it SEND_FAILED and NODE_REGULAR,
// with that mark undone.
TEST(DispatcherCorrelation, RefusedSingleSendLeavesNoMarkOfAPassThatRanMeanwhile) {
  TestDispatcher d;  // outlives the layer, which may still hold its requests
  RefusingLayer layer;
  layer.Install();
  const ClusterNodeID node = MakeNode(kIp, "s1");
  d.Init({}, "S", 1, 10, true);
  // While the single send is under way the node seems to wait; a pass that
  // runs then, without the node in its set, marks it NODE_REMOVED.
  layer.beforeRefusal = [&] {
    d.SetNodes({});
    d.ExecuteNow();
  };
  BasicCommand cmd;
  EXPECT_FALSE(d.SendCmd(&cmd, node, 10));
  NodeMap map = d.Map();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_SEND_FAILED);
  EXPECT_EQ(map.begin()->second.nodeStatus, NodeCmdStatus::NODE_REGULAR);

  // The node is a member: its next good reply keeps it, and the pass finishes
  // with it in the map.
  d.SetNodes({node});
  d.ExecuteNow();
  // Waits until the pass's request is pending before completing it by id.
  ASSERT_TRUE(layer.WaitForPending(1));
  ASSERT_TRUE(layer.Complete(layer.Pending()[0].id, RESUME_OK, ReplyPayload({0})));
  layer.Drain();
  map = d.Map();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_RECIEVED_RESPONSE);
  layer.Shutdown();
}

// ---------------------------------------------------------------------------
// The cycle, and what happens without a layer.

TEST(DispatcherCycle, RunArmsTheAlarmWhoseFiringRunsTheNextPass) {
  // Run sends one pass and arms an alarm with the 1234 delay given to Init; firing that alarm runs
  // the next pass, which arms another, leaving exactly one pending.
  Rig rig;
  rig.d.SetNodes({MakeNode(kIp, "s1")});
  rig.d.Init({MakeNode(kIp, "s1")}, "TestService", 1234, 250, true);
  rig.d.Run();
  EXPECT_EQ(rig.layer.Sent().size(), 1u);
  EXPECT_EQ(rig.layer.AlarmDelays(), std::vector<int>({1234}));

  CompleteFor(rig.layer, kIp, RESUME_OK, ReplyPayload({0}));
  ASSERT_EQ(rig.layer.FireAlarms(), 1u);
  rig.layer.Drain();  // the alarm ran the next pass and armed the next alarm
  EXPECT_EQ(rig.layer.Sent().size(), 2u);
  EXPECT_EQ(rig.layer.AlarmDelays(), std::vector<int>({1234, 1234}));
  EXPECT_EQ(rig.layer.PendingAlarmCount(), 1u);
}

// Stop ends the cycle while the layer stays up: the armed alarm runs no
// pass, the reply already due is still handled, and once WaitUntilIdle says
// nothing is left with the layer the dispatcher may go (the asan preset sees
// any later touch).
TEST(DispatcherCycle, StopEndsTheCycleAndWaitUntilIdleTellsWhenItMayGo) {
  // The layer is declared first so it outlives the dispatcher; d.reset() then destroys the
  // dispatcher while the layer is still running.
  InProcessLayer layer(1);
  layer.Install();
  auto d = std::make_unique<TestDispatcher>();
  d->SetNodes({MakeNode(kIp, "s1")});
  d->Init({MakeNode(kIp, "s1")}, "TestService", 1234, 250, true);
  d->Run();
  ASSERT_EQ(layer.Sent().size(), 1u);
  d->Stop();
  EXPECT_TRUE(d->IsStopped());
  // WaitUntilIdle(0) returns false at once while anything of the dispatcher's is still with the
  // layer.
  EXPECT_FALSE(d->WaitUntilIdle(0));  // the request and the alarm are out

  // After Stop the fired alarm sends nothing and arms no new alarm.
  ASSERT_EQ(layer.FireAlarms(), 1u);
  layer.Drain();
  EXPECT_EQ(layer.Sent().size(), 1u);
  EXPECT_EQ(layer.PendingAlarmCount(), 0u);
  EXPECT_FALSE(d->WaitUntilIdle(0));  // the request still is

  CompleteFor(layer, kIp, RESUME_OK, ReplyPayload({0}));
  // Once the reply is handled nothing is left with the layer, and WaitUntilIdle returns true.
  EXPECT_TRUE(d->WaitUntilIdle(5000));
  EXPECT_EQ(d->Replied().size(), 1u);
  d.reset();
  // The layer serves on without the dispatcher.
  EXPECT_EQ(layer.PendingAlarmCount(), 0u);
  EXPECT_TRUE(layer.Pending().empty());
}

TEST(DispatcherCycle, NoLayerStopsTheCycleWithoutTouchingNodes) {
  LogCapture capture(0);
  TestDispatcher d;
  const ClusterNodeID keep = MakeNode("10.0.0.1", "s1");
  d.Init({keep, MakeNode("10.0.0.2", "s2")}, "S", 1, 1, true);
  d.SetNodes({keep});
  ASSERT_EQ(CommunicationLayerAPI::GetLayer(), nullptr);
  d.Run();

  std::vector<Line> lines = Lines(capture);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), Line{4, "can't get CommunicationLayer resource."}),
      2);  // the pass and the re-arming each say so
  NodeMap map = d.Map();
  ASSERT_EQ(map.size(), 1u);  // the update ran
  EXPECT_EQ(map.begin()->second.cmdStatus, NodeCmdStatus::CMD_NOT_SENT);
  EXPECT_TRUE(d.Calls().empty());

  // A later Run restarts the cycle.
  InProcessLayer layer;
  layer.Install();
  d.Run();
  EXPECT_EQ(layer.Sent().size(), 1u);
  EXPECT_EQ(layer.PendingAlarmCount(), 1u);
  layer.Shutdown();
}

// ---------------------------------------------------------------------------
// Failure paths.

TEST(DispatcherFailures, OutOfMemoryInBuildCmdIsLoggedAndThePassGoesOn) {
  // BuildCmd throws bad_alloc after setting command code 33; the pass logs the failure and still
  // sends the command with the node's session filled in.
  LogCapture capture(0);
  Rig rig;
  rig.Init({MakeNode(kIp, "s1")});
  rig.d.ThrowFrom("BuildCmd", TestDispatcher::Throw::kBadAlloc);
  rig.d.commandCode = 33;
  rig.d.ExecuteNow();
  EXPECT_TRUE(HasLine(capture, {4, "ExecuteNow, malloc failed."}));
  auto sent = rig.layer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParseRequest(sent[0]).commandcode(), 33);  // as BuildCmd left it
  EXPECT_EQ(ParseRequest(sent[0]).upsessionid(0), "s1");
}

// Whatever a completion-side hook throws, the node's outcome, its deferred
// membership change and the completion check are applied.
TEST(DispatcherFailures, CompletionHookThatThrowsStillClosesTheNode) {
  using T = TestDispatcher::Throw;
  // Each case pairs a throwing hook with an outcome that reaches it; the bad_alloc rows expect the
  // operator's own out-of-memory line instead of the hook-specific one.
  struct Case {
    const char* hook;
    T what;
    Outcome outcome;
    NodeCmdStatus::CmdStatus recorded;
    const char* line;  // the level-4 record
  };
  // clang-format off
  const Case cases[] = {
      {"HandleReply",           T::kRuntimeError, Outcome::kGood,       NodeCmdStatus::CMD_RECIEVED_RESPONSE, "HandleReply threw for node 10.0.0.1: HandleReply failed"},
      {"HandleReply",           T::kUnknown,      Outcome::kGood,       NodeCmdStatus::CMD_RECIEVED_RESPONSE, "HandleReply threw for node 10.0.0.1: unknown exception"},
      {"HandleReply",           T::kBadAlloc,     Outcome::kGood,       NodeCmdStatus::CMD_RECIEVED_RESPONSE, "SimpleCmdDispatcher::operator(), malloc failed."},
      {"HandleTimeOutResponse", T::kRuntimeError, Outcome::kTimeout,    NodeCmdStatus::CMD_RESPOND_TIMEOUT,   "HandleTimeOutResponse threw for node 10.0.0.1: HandleTimeOutResponse failed"},
      {"HandleTimeOutResponse", T::kUnknown,      Outcome::kUnreadable, NodeCmdStatus::CMD_RESPOND_TIMEOUT,   "HandleTimeOutResponse threw for node 10.0.0.1: unknown exception"},
      {"HandleTimeOutResponse", T::kBadAlloc,     Outcome::kNoReply,    NodeCmdStatus::CMD_RESPOND_TIMEOUT,   "SimpleCmdDispatcher::operator(), malloc failed."},
      {"HandleFinishAllCmds",   T::kRuntimeError, Outcome::kGood,       NodeCmdStatus::CMD_RECIEVED_RESPONSE, "HandleFinishAllCmds threw: HandleFinishAllCmds failed"},
      {"HandleFinishAllCmds",   T::kUnknown,      Outcome::kMismatch,   NodeCmdStatus::CMD_RESPOND_MISMATCH,  "HandleFinishAllCmds threw: unknown exception"},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (NodeCmdStatus::NodeStatus mark :
         {NodeCmdStatus::NODE_REGULAR, NodeCmdStatus::NODE_REMOVED}) {
      SCOPED_TRACE(std::string(c.line) + " / " + NodeStatusText(mark));
      LogCapture capture(0);
      TestDispatcher d;
      d.Init({}, "S", 1, 1, true);
      d.Seed(MakeNode(kIp, "s1"), MakeStatus(NodeCmdStatus::CMD_WAITING_FOR_RESPONSE, mark));
      d.ThrowFrom(c.hook, c.what);
      Deliver(d, c.outcome);

      EXPECT_TRUE(HasLine(capture, {4, c.line}));
      EXPECT_TRUE(d.MutexFree());
      NodeMap map = d.Map();
      // A NODE_REMOVED entry is erased even though the hook threw; otherwise the outcome is
      // recorded as usual.
      if (mark == NodeCmdStatus::NODE_REMOVED) {
        EXPECT_TRUE(map.empty());
      } else {
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.begin()->second.cmdStatus, c.recorded);
      }
      // Even when HandleFinishAllCmds itself throws, the count shows the check reported exactly
      // once.
      EXPECT_EQ(d.finishCount.load(), 1);  // the check ran, and reported once
    }
  }
}

// Whatever leaves a pass, the next one is armed, and runs.
TEST(DispatcherFailures, PassThatThrowsStillArmsTheNextOne) {
  using T = TestDispatcher::Throw;
  struct Case {
    const char* hook;
    T what;
    const char* line;  // the level-4 record
  };
  // clang-format off
  const Case cases[] = {
      {"GetNodes",            T::kRuntimeError, "the pass failed: GetNodes failed; the next pass is armed"},
      {"BuildCmd",            T::kRuntimeError, "the pass failed: BuildCmd failed; the next pass is armed"},
      {"FilterCmdBeforeSend", T::kUnknown,      "the pass failed: unknown exception; the next pass is armed"},
      {"FilterCmdAfterSend",  T::kRuntimeError, "the pass failed: FilterCmdAfterSend failed; the next pass is armed"},
      {"FailBeforeSend",      T::kRuntimeError, "the pass failed: FailBeforeSend failed; the next pass is armed"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    LogCapture capture(0);
    Rig rig;
    // 10.0.0.1 is sent to; 10.0.0.2 has no connection (FailBeforeSend).
    rig.Init({MakeNode("10.0.0.1", "s1"), MakeNode("10.0.0.2", "s2")});
    rig.layer.SetUnreachable("10.0.0.2", true);
    rig.d.ThrowFrom(c.hook, c.what);
    // The throw must not leave Run, and the next alarm must still be armed.
    EXPECT_NO_THROW(rig.d.Run());
    EXPECT_TRUE(HasLine(capture, {4, c.line}));
    EXPECT_TRUE(rig.d.MutexFree());
    EXPECT_EQ(rig.layer.PendingAlarmCount(), 1u);
    // A request that went out is recorded even though the hook after it threw.
    const bool sent = rig.layer.Sent().size() == 1;
    EXPECT_EQ(rig.d.IsWaitingForResponseFromNode(MakeNode("10.0.0.1", "")), sent);

    // An empty hook name with kNothing turns the throwing off again.
    rig.d.ThrowFrom("", T::kNothing);
    if (sent) CompleteFor(rig.layer, "10.0.0.1", RESUME_OK, ReplyPayload({0}));
    ASSERT_EQ(rig.layer.FireAlarms(), 1u);
    rig.layer.Drain();
    EXPECT_TRUE(rig.d.IsWaitingForResponseFromNode(MakeNode("10.0.0.1", "")));
    EXPECT_EQ(rig.layer.PendingAlarmCount(), 1u);
  }
  // A hook that empties the session list cannot make the next node's send
  // read past its end.
  Rig rig;
  rig.Init({MakeNode("10.0.0.1", "s1"), MakeNode("10.0.0.2", "s2")});
  // The hook empties the session list of the command being sent, and the next node's request then
  // goes out with no session entry.
  rig.d.beforeSend = [](BasicCommand* cmd, const Connection&) { cmd->clear_upsessionid(); };
  rig.d.ExecuteNow();
  auto sent = rig.layer.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ParseRequest(sent[1]).upsessionid_size(), 0);
}

// On a layer out of memory the send template logs its own failure and returns false. The
// dispatcher treats that like a refusal: the filters ran, the node is SEND_FAILED, and the lone
// node's pass finishes.
TEST(DispatcherFailures, OutOfMemoryWhileSendingCountsAsARefusal) {
  LogCapture capture(0);
  ExhaustedLayer layer;
  CommunicationLayerAPI::InstallLayer(&layer);
  TestDispatcher d;
  const ClusterNodeID node = MakeNode(kIp, "s1");
  d.Init({node}, "S", 1, 1, true);
  d.SetNodes({node});
  d.ExecuteNow();
  CommunicationLayerAPI::InstallLayer(nullptr);
  bool logged = false;
  for (const auto& r : capture.Records())
    if (r.module == "CommunicationLayer" && r.level == 4 &&
        r.message.rfind("SendRequestPersistentResumeFromConnection, malloc failed. error:", 0) == 0)
      logged = true;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(HasLine(capture, {3, "Send get request to node: " + Text(node) + " failed."}));
  EXPECT_EQ(d.Map().begin()->second.cmdStatus, NodeCmdStatus::CMD_SEND_FAILED);
  EXPECT_EQ(d.Calls(), std::vector<std::string>({"FilterCmdBeforeSend(10.0.0.1) locked",
                                                 "FilterCmdAfterSend(10.0.0.1) locked",
                                                 "HandleFinishAllCmds() locked"}));
}

}  // namespace
}  // namespace test
}  // namespace bk
