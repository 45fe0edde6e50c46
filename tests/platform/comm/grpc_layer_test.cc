// The gRPC layer against node agents on loopback: replies, time-outs of every
// kind, connections, alarms, shutdown with work outstanding, and load.
#include "platform/comm/grpc_layer.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/resume_adapters.h"
#include "node/node_agent_service.h"
#include "platform/comm/scoped_layer_install.h"
#include "proto/bkcore.pb.h"
#include "query/generate_lun.h"
#include "query/lun_wwn_command.h"
#include "tests/dispatch/test_dispatcher.h"
#include "tests/platform/comm/comm_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/status_assert.h"

namespace bk {
namespace {

using test::AgentOn;
using test::LoopbackIp;
using test::ResumeTracker;
using test::StartAgent;

std::string Ping(const std::string& session) {
  BasicCommand command;
  command.add_upsessionid(session);
  command.set_requestnumber(5);
  command.set_commandcode(NodeAgentService::kPing);
  return command.SerializeAsString();
}

std::string Identify() {
  BasicCommand command;
  command.set_commandcode(NodeAgentService::kIdentify);
  return command.SerializeAsString();
}

int ResultCode(const std::string& payload) {
  BasicCommand reply;
  if (!reply.ParseFromString(payload) || !reply.HasExtension(GenericReply::cmd)) return -1;
  const GenericReply& generic = reply.GetExtension(GenericReply::cmd);
  return generic.resultcode_size() > 0 ? generic.resultcode(0) : -1;
}

std::unique_ptr<GrpcLayer> MakeLayer(int port, int budgetMs = 500) {
  GrpcLayerOptions options;
  options.nodePort = port;
  options.firstContactBudgetMs = budgetMs;
  return bk::test::ValueOrFailure(GrpcLayer::Create(options));
}

// One agent at node 0 of this process's addresses and a layer for its port.
class GrpcLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = StartAgent(AgentOn(LoopbackIp(0)));
    ASSERT_NE(agent_, nullptr);
    layer_ = MakeLayer(agent_->port());
    ASSERT_NE(layer_, nullptr);
  }
  // An agent with other options on node `n`, on the shared port.
  std::unique_ptr<NodeAgent> ExtraAgent(int n, int delayMs, bool drop) {
    NodeAgentOptions options = AgentOn(LoopbackIp(n), agent_->port());
    options.replyDelayMs = delayMs;
    options.dropReplies = drop;
    return StartAgent(options);
  }

  ResumeTracker tracker_;  // outlives the layer, which may still hold resumes
  std::unique_ptr<NodeAgent> agent_;
  std::unique_ptr<GrpcLayer> layer_;
};

TEST_F(GrpcLayerTest, RequestsGetTheServiceReplyOnALayerThread) {
  const std::string ip = LoopbackIp(0);
  Connection connection = layer_->GetConnection(ip);
  ASSERT_EQ(connection.GetAddress(), ip);

  struct Case {
    std::string payload;
    int expectResult;
  };
  const std::vector<Case> cases = {
      {Ping(agent_->sessionId()), NodeAgentService::kResultOk},
      {Ping("another-session"), NodeAgentService::kResultSessionMismatch},
      {[] {  // a ping without a session
         BasicCommand c;
         c.set_commandcode(NodeAgentService::kPing);
         return c.SerializeAsString();
       }(),
       NodeAgentService::kResultSessionMismatch},
      {BasicCommand().SerializeAsString(), NodeAgentService::kResultUnknownCommand},
      {[] {
         BasicCommand c;
         c.set_commandcode(99);
         return c.SerializeAsString();
       }(),
       NodeAgentService::kResultUnknownCommand},
      // A request that does not parse gets a failed answer, never an empty "OK".
      {"\xff\xff\xff not a command", NodeAgentService::kResultUnknownCommand},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(layer_->SendRequest(connection, "NodeAgent", cases[i].payload,
                                    tracker_.Make(static_cast<int>(i)), 0, 10000));
  }
  ASSERT_TRUE(tracker_.WaitDestroyed(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto outcome = tracker_.Get(static_cast<int>(i));
    EXPECT_EQ(outcome.status, RESUME_OK);
    ASSERT_TRUE(outcome.end.has_value());
    EXPECT_TRUE(outcome.end->status.ok());
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(ResultCode(outcome.payload), cases[i].expectResult);
  }
  EXPECT_EQ(tracker_.Duplicates(), 0u);
}

TEST_F(GrpcLayerTest, IdentifyReportsTheNodeAndItsSession) {
  Connection connection = layer_->GetConnection(LoopbackIp(0));
  ASSERT_TRUE(layer_->SendRequest(connection, "NodeAgent", Identify(), tracker_.Make(1), 0, 10000));
  ASSERT_TRUE(tracker_.WaitDestroyed(1));
  BasicCommand reply;
  ASSERT_TRUE(reply.ParseFromString(tracker_.Get(1).payload));
  const GenericReply& generic = reply.GetExtension(GenericReply::cmd);
  EXPECT_EQ(generic.resultcode(0), 0);
  const NodeIdentity& identity = generic.GetExtension(NodeIdentity::identity);
  EXPECT_EQ(identity.nodeip(), LoopbackIp(0));
  EXPECT_EQ(identity.upsessionid(), agent_->sessionId());
  EXPECT_EQ(identity.registername(), "node-" + LoopbackIp(0));
  EXPECT_EQ(identity.managementip(), LoopbackIp(0));
  EXPECT_EQ(agent_->sessionId().size(), 32u);

  // A restarted agent has a new session.
  NodeAgentOptions options = agent_->options();
  options.port = agent_->port();
  std::string before = agent_->sessionId();
  agent_.reset();
  agent_ = StartAgent(options);
  ASSERT_NE(agent_, nullptr);
  EXPECT_NE(agent_->sessionId(), before);
}

TEST_F(GrpcLayerTest, TheProductPathDeliversParsedRepliesToTheTarget) {
  struct Target {
    std::promise<int> result;
    void operator()(BasicCommand* reply, ResumeStatus status, const std::string& address) {
      EXPECT_EQ(address, LoopbackIp(0));
      result.set_value(
          status == RESUME_OK && reply ? reply->GetExtension(GenericReply::cmd).resultcode(0) : -1);
    }
  } target;
  auto result = target.result.get_future();
  BasicCommand command;
  command.add_upsessionid(agent_->sessionId());
  command.set_commandcode(NodeAgentService::kPing);
  ScopedLayerInstall installed(layer_.get());
  CommunicationLayerAPI* layer = CommunicationLayerAPI::GetLayer();
  ASSERT_TRUE(layer->SendRequestPersistentResumeFromConnection<BasicCommand>(
      layer->GetConnection(LoopbackIp(0)), "NodeAgent", &command, target, 0, 10000));
  EXPECT_EQ(result.get(), 0);
}

// A product's hook that follows a reply up with a LUN query, on a layer with
// one completion thread: the query's answer would need that very thread. It
// fails at once, and Shutdown, run meanwhile on the main thread, returns;
// a query waiting on another thread ends with the empty answer too.
TEST(GrpcLayerHookTest, AQueryFromAHookFailsAtOnceAndShutdownReturns) {
  auto agent = StartAgent(AgentOn(LoopbackIp(0)));
  ASSERT_NE(agent, nullptr);
  NodeAgentOptions droppingOptions = AgentOn(LoopbackIp(1), agent->port());
  droppingOptions.dropReplies = true;
  auto dropping = StartAgent(droppingOptions);
  ASSERT_NE(dropping, nullptr);
  GrpcLayerOptions options;
  options.nodePort = agent->port();
  options.completionThreads = 1;
  auto layer = bk::test::ValueOrFailure(GrpcLayer::Create(options));
  ASSERT_NE(layer, nullptr);
  ScopedLayerInstall installed(layer.get());

  struct Hook {
    std::promise<Status> result;
    void operator()(BasicCommand*, ResumeStatus, const std::string&) {
      BasicCommand command = MakeLunWwnCommand("sdb");
      ClusterNodeID node;
      node.nodeIP = LoopbackIp(0);
      GenerateLUN query;
      Status why;
      EXPECT_EQ(query.sendCommand(command, node, 600000, &why), "");
      result.set_value(why);
    }
  } hook;
  auto hooked = hook.result.get_future();
  BasicCommand ping;
  ping.add_upsessionid(agent->sessionId());
  ping.set_commandcode(NodeAgentService::kPing);
  ASSERT_TRUE(layer->SendRequestPersistentResumeFromConnection<BasicCommand>(
      layer->GetConnection(LoopbackIp(0)), "NodeAgent", &ping, hook, 0, 10000));
  EXPECT_EQ(CauseOf(hooked.get()), FailureCause::kLayerThread);

  auto waiting = std::async(std::launch::async, [] {
    BasicCommand command = MakeLunWwnCommand("sdb");
    ClusterNodeID node;
    node.nodeIP = LoopbackIp(1);  // never answers
    GenerateLUN query;
    return query.sendCommand(command, node, 600000);
  });
  layer->Shutdown();
  EXPECT_EQ(waiting.get(), "");
}

// Every way a call can end without a reply ends in RESUME_TIMEOUT, and the
// resume is told the transport's cause as a value (none for a request that
// was never sent: its status says it all).
TEST_F(GrpcLayerTest, CallsWithoutReplyTimeOutAndTellTheirCause) {
  auto dropping = ExtraAgent(1, 0, true);
  auto slow = ExtraAgent(2, 60000, false);
  ASSERT_NE(dropping, nullptr);
  ASSERT_NE(slow, nullptr);
  struct Case {
    const char* name;
    std::string ip;
    std::string destination;
    int timeoutMs;
    std::optional<StatusCode> code;
    TransportFailure transport;
  };
  using T = TransportFailure;
  // clang-format off
  const std::vector<Case> cases = {
      {"agent drops the answer",          LoopbackIp(1), "NodeAgent",     200,   StatusCode::kDeadlineExceeded, T::kSilent},
      {"answer comes after the deadline", LoopbackIp(2), "NodeAgent",     200,   StatusCode::kDeadlineExceeded, T::kSilent},
      {"unknown service",                 LoopbackIp(0), "NoSuchService", 10000, StatusCode::kNotFound,         T::kNoService},
      {"nobody listens",                  LoopbackIp(3), "NodeAgent",     10000, StatusCode::kUnavailable,      T::kRefused},
      {"already expired",                 LoopbackIp(0), "NodeAgent",     0,     std::nullopt,                  T::kOther},
  };
  // clang-format on
  for (size_t i = 0; i < cases.size(); ++i) {
    // A hand-made connection: the layer sends even where GetConnection would
    // have said unreachable.
    ASSERT_TRUE(layer_->SendRequest(Connection(cases[i].ip), cases[i].destination,
                                    Ping(agent_->sessionId()), tracker_.Make(static_cast<int>(i)),
                                    0, cases[i].timeoutMs))
        << cases[i].name;
  }
  ASSERT_TRUE(tracker_.WaitDestroyed(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ResumeTracker::Outcome outcome = tracker_.Get(static_cast<int>(i));
    EXPECT_EQ(outcome.status, RESUME_TIMEOUT);
    EXPECT_EQ(outcome.payload, "");
    ASSERT_EQ(outcome.end.has_value(), cases[i].code.has_value());
    if (!outcome.end) continue;
    EXPECT_EQ(outcome.end->status.code(), *cases[i].code) << outcome.end->status.ToString();
    EXPECT_EQ(outcome.end->transport, cases[i].transport) << outcome.end->status.ToString();
  }
  EXPECT_EQ(tracker_.Duplicates(), 0u);
}

// A request that timed out on a connection that still looks ready (the node
// was cut off for less than the keepalive needs to notice) makes the next
// GetConnection open a fresh connection: the old one may hold the request in
// TCP back-off for seconds after the network healed.
TEST_F(GrpcLayerTest, ARequestThatTimedOutGetsItsNodeAFreshConnection) {
  auto slow = ExtraAgent(5, 400, false);
  ASSERT_NE(slow, nullptr);
  const std::string ip = LoopbackIp(5);
  ASSERT_EQ(layer_->GetConnection(ip).GetAddress(), ip);
  ASSERT_TRUE(
      layer_->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker_.Make(1), 0, 100));
  // Past the minimum age of a channel (1 s by default).
  ASSERT_TRUE(layer_->SetAlarm(Connection(), "Alarm", "", tracker_.Make(2), 0, 1100));
  ASSERT_TRUE(tracker_.WaitDestroyed(2));
  ASSERT_EQ(tracker_.Get(1).status, RESUME_TIMEOUT);

  test::LogCapture capture(1);
  EXPECT_EQ(layer_->GetConnection(ip).GetAddress(), ip);
  EXPECT_EQ(layer_->GetConnection(ip).GetAddress(), ip);  // no second replacement
  size_t fresh = 0;
  for (const std::string& m : capture.Messages()) {
    fresh += m == "GetConnection, fresh channel to silent node " + ip;
  }
  EXPECT_EQ(fresh, 1u);
  ASSERT_TRUE(
      layer_->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker_.Make(3), 0, 5000));
  ASSERT_TRUE(tracker_.WaitDestroyed(3));
  EXPECT_EQ(tracker_.Get(3).status, RESUME_OK);
}

// The channel of a node nobody asks for any more (it left the cluster) is
// dropped; a request still in flight on it completes all the same, and the
// node asked again is a first contact.
TEST_F(GrpcLayerTest, ChannelsOfNodesNobodyAsksForAreDroppedWithoutLosingARequest) {
  auto slow = ExtraAgent(6, 500, false);
  ASSERT_NE(slow, nullptr);
  GrpcLayerOptions options;
  options.nodePort = agent_->port();
  options.idleChannelDropMs = 200;
  auto layer = bk::test::ValueOrFailure(GrpcLayer::Create(options));
  ASSERT_NE(layer, nullptr);
  const std::string ip = LoopbackIp(6);
  ASSERT_EQ(layer->GetConnection(ip).GetAddress(), ip);
  ASSERT_TRUE(
      layer->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker_.Make(1), 0, 5000));
  ASSERT_TRUE(layer->SetAlarm(Connection(), "Alarm", "", tracker_.Make(2), 0, 300));
  ASSERT_TRUE(tracker_.WaitDestroyed(1));  // the alarm; the answer is still due
  ASSERT_TRUE(tracker_.Has(2));

  test::LogCapture capture(1);
  EXPECT_EQ(layer->GetConnection(LoopbackIp(0)).GetAddress(), LoopbackIp(0));
  const std::vector<std::string> messages = capture.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "channel to " + ip + " dropped, unused"),
            messages.end());
  ASSERT_TRUE(tracker_.WaitDestroyed(2));
  EXPECT_EQ(tracker_.Get(1).status, RESUME_OK);
  EXPECT_EQ(layer->GetConnection(ip).GetAddress(), ip);
  layer->Shutdown();
}

TEST_F(GrpcLayerTest, NothingSentMeansFalseAndTheResumeDestroyedUninvoked) {
  struct Case {
    const char* name;
    Connection connection;
    std::string destination;
  };
  const std::vector<Case> cases = {
      {"empty connection", Connection(), "NodeAgent"},
      {"not an IP address", Connection("node.example"), "NodeAgent"},
      {"destination with a slash", Connection(LoopbackIp(0)), "Node/Agent"},
      {"empty destination", Connection(LoopbackIp(0)), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(layer_->SendRequest(cases[i].connection, cases[i].destination, Identify(),
                                     tracker_.Make(static_cast<int>(i)), 0, 1000))
        << cases[i].name;
    EXPECT_EQ(tracker_.Destroyed(), i + 1) << cases[i].name;  // at once
  }
  EXPECT_EQ(tracker_.Invoked(), 0u);
  EXPECT_FALSE(
      layer_->SendRequest(Connection(LoopbackIp(0)), "NodeAgent", Identify(), nullptr, 0, 1000));
}

TEST_F(GrpcLayerTest, ConnectionsReportWhetherANodeCanBeReached) {
  EXPECT_EQ(layer_->GetConnection(LoopbackIp(0)).GetAddress(), LoopbackIp(0));
  EXPECT_TRUE(layer_->GetConnection(LoopbackIp(4)).IsEmpty());  // refused at first contact
  EXPECT_TRUE(layer_->GetConnection(LoopbackIp(4)).IsEmpty());  // in failure: at once
  EXPECT_TRUE(layer_->GetConnection("").IsEmpty());
  EXPECT_TRUE(layer_->GetConnection("localhost").IsEmpty());  // names are not resolved

  // A node that comes up is seen again once the reconnection back-off ends.
  auto late = ExtraAgent(4, 0, false);
  ASSERT_NE(late, nullptr);
  Connection connection;
  for (int i = 0; i < 600 && connection.IsEmpty(); ++i) {
    connection = layer_->GetConnection(LoopbackIp(4));
    if (connection.IsEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(connection.GetAddress(), LoopbackIp(4));
}

TEST_F(GrpcLayerTest, AlarmsFireOnceOnALayerThread) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(layer_->SetAlarm(Connection(), "Alarm", "", tracker_.Make(i), 0, i * 20 - 10));
  }
  ASSERT_TRUE(tracker_.WaitDestroyed(3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tracker_.Get(i).status, RESUME_OK);
    EXPECT_NE(tracker_.Get(i).thread, std::this_thread::get_id());
  }
  EXPECT_EQ(tracker_.Duplicates(), 0u);

  struct Timer {
    std::promise<void> fired;
    void operator()() { fired.set_value(); }
  } timer;
  auto fired = timer.fired.get_future();
  layer_->SetAlarmPersistentResume(timer, 30);
  EXPECT_EQ(fired.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(GrpcLayerTest, ShutdownTimesOutRequestsAndDropsAlarmsDestroyingEachResumeOnce) {
  auto dropping = ExtraAgent(1, 0, true);
  ASSERT_NE(dropping, nullptr);
  const int kRequests = 50;
  const int kAlarms = 20;
  Connection connection = layer_->GetConnection(LoopbackIp(1));
  ASSERT_FALSE(connection.IsEmpty());
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(
        layer_->SendRequest(connection, "NodeAgent", Identify(), tracker_.Make(i), 0, 600000));
  }
  for (int i = 0; i < kAlarms; ++i) {
    ASSERT_TRUE(
        layer_->SetAlarm(Connection(), "Alarm", "", tracker_.Make(kRequests + i), 0, 600000));
  }
  // Requests and alarms that race the shutdown from another thread.
  std::atomic<int> accepted{0};
  std::thread racer([&] {
    for (int i = 0; i < 200; ++i) {
      int id = kRequests + kAlarms + i;
      bool ok = (i % 2) ? layer_->SetAlarm(Connection(), "Alarm", "", tracker_.Make(id), 0, 600000)
                        : layer_->SendRequest(connection, "NodeAgent", Identify(),
                                              tracker_.Make(id), 0, 600000);
      if (ok) ++accepted;
    }
  });
  layer_->Shutdown();
  racer.join();
  const int total = kRequests + kAlarms + 200;
  // Shutdown returned: every resume handed over before it is gone, and the
  // racer's refused ones were destroyed by the calls that refused them.
  EXPECT_EQ(tracker_.Destroyed(), static_cast<size_t>(total));
  EXPECT_TRUE(tracker_.EachDestroyedOnce(0, total));
  EXPECT_EQ(tracker_.Duplicates(), 0u);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(tracker_.Get(i).status, RESUME_TIMEOUT);
  for (int i = 0; i < kAlarms; ++i) EXPECT_FALSE(tracker_.Has(kRequests + i));

  EXPECT_FALSE(layer_->SendRequest(connection, "NodeAgent", Identify(), tracker_.Make(-1), 0, 1));
  EXPECT_FALSE(layer_->SetAlarm(Connection(), "Alarm", "", tracker_.Make(-2), 0, 1));
  EXPECT_EQ(tracker_.Destroyed(), static_cast<size_t>(total + 2));
  EXPECT_TRUE(layer_->GetConnection(LoopbackIp(0)).IsEmpty());
  layer_->Shutdown();  // idempotent
}

TEST_F(GrpcLayerTest, LayerIsUninstalledBeforeItShutsDown) {
  auto dropping = ExtraAgent(1, 0, true);
  ASSERT_NE(dropping, nullptr);
  // The resume of a call that shutdown ends looks up the installed layer.
  struct Probe : HandlerResume {
    explicit Probe(std::promise<CommunicationLayerAPI*>* seen) : seen_(seen) {}
    void operator()(std::string, ResumeStatus) override {
      seen_->set_value(CommunicationLayerAPI::GetLayer());
    }
    std::promise<CommunicationLayerAPI*>* seen_;
  };
  std::promise<CommunicationLayerAPI*> seen;
  CommunicationLayerAPI::InstallLayer(layer_.get());
  ASSERT_TRUE(layer_->SendRequest(layer_->GetConnection(LoopbackIp(1)), "NodeAgent", Identify(),
                                  new Probe(&seen), 0, 600000));
  layer_.reset();
  EXPECT_EQ(seen.get_future().get(), nullptr);
}

TEST_F(GrpcLayerTest, ManyConcurrentRequestsAllComplete) {
  const int kThreads = 4;
  const int kPerThread = 250;
  Connection connection = layer_->GetConnection(LoopbackIp(0));
  ASSERT_FALSE(connection.IsEmpty());
  const std::string ping = Ping(agent_->sessionId());
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!layer_->SendRequest(connection, "NodeAgent", ping, tracker_.Make(t * kPerThread + i),
                                 0, 60000)) {
          ++refused;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(refused.load(), 0);
  const int total = kThreads * kPerThread;
  ASSERT_TRUE(tracker_.WaitDestroyed(total)) << tracker_.Destroyed() << " of " << total;
  int ok = 0;
  for (int i = 0; i < total; ++i) {
    auto outcome = tracker_.Get(i);
    if (outcome.status == RESUME_OK && ResultCode(outcome.payload) == 0) ++ok;
  }
  EXPECT_EQ(ok, total);
  EXPECT_TRUE(tracker_.EachDestroyedOnce(0, total));
}

// A gRPC peer on one loopback address that answers every call, whatever its
// method, with the same bytes: a node that speaks gRPC but not our messages.
// One call at a time, on its own thread.
class FixedAnswerNode {
 public:
  FixedAnswerNode(const std::string& ip, int port, std::string answer)
      : answer_(std::move(answer)) {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(HostPort(ip, port), grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&service_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (server_ && port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~FixedAnswerNode() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    if (thread_.joinable()) thread_.join();
    cq_->Shutdown();
    void* tag;
    bool ok;
    while (cq_->Next(&tag, &ok)) {
    }
  }
  int port() const { return thread_.joinable() ? port_ : 0; }

 private:
  static void* Tag(intptr_t n) { return reinterpret_cast<void*>(n); }
  // Waits for operation `n` (the only one outstanding); false when it failed.
  bool Await(intptr_t n) {
    void* tag;
    bool ok;
    while (cq_->Next(&tag, &ok)) {
      if (tag == Tag(n)) return ok;
    }
    return false;
  }
  void Serve() {
    for (;;) {
      grpc::GenericServerContext context;
      grpc::GenericServerAsyncReaderWriter stream(&context);
      service_.RequestCall(&context, &stream, cq_.get(), cq_.get(), Tag(1));
      if (!Await(1)) return;  // shutting down
      grpc::ByteBuffer request;
      stream.Read(&request, Tag(2));
      Await(2);
      grpc::Slice slice(answer_);
      grpc::ByteBuffer reply(&slice, 1);
      stream.WriteAndFinish(reply, grpc::WriteOptions(), grpc::Status::OK, Tag(3));
      Await(3);
    }
  }

  const std::string answer_;
  int port_ = 0;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
};

// Answers that do not parse, and answers without a GenericReply, are failed
// answers for the dispatcher (a time-out, with a record naming the node) and
// an empty result for the LUN query.
TEST(GrpcLayerBadAnswersTest, GarbageAndReplyLessAnswersAreFailedAnswers) {
  const std::string garbageIp = LoopbackIp(10);
  const std::string emptyIp = LoopbackIp(11);
  FixedAnswerNode garbage(garbageIp, 0, "\xff\xff\xff not a reply");
  ASSERT_NE(garbage.port(), 0);
  FixedAnswerNode empty(emptyIp, garbage.port(), "");
  ASSERT_NE(empty.port(), 0);
  test::LogCapture capture(3);

  test::TestDispatcher d;  // outlives the layer
  std::promise<void> finished;
  d.onFinish = [&finished] { finished.set_value(); };
  auto layer = MakeLayer(garbage.port());
  ASSERT_NE(layer, nullptr);
  ScopedLayerInstall installed(layer.get());

  NodesList nodes = {test::MakeNode(garbageIp, "s1"), test::MakeNode(emptyIp, "s2")};
  d.SetNodes(nodes);
  d.Init(nodes, "NodeAgent", 60000, 10000, true);
  d.ExecuteNow();
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const auto& entry : d.Map()) {
    EXPECT_EQ(entry.second.cmdStatus, NodeCmdStatus::CMD_RESPOND_TIMEOUT) << entry.first.nodeIP;
  }
  EXPECT_TRUE(d.Replied().empty());
  EXPECT_TRUE(
      capture.Has(3, "Got an unreadable reply from node: " + garbageIp + ", counted as a timeout"));
  EXPECT_TRUE(capture.Has(
      3, "Got a reply without GenericReply from node: " + emptyIp + ", counted as a timeout"));

  for (const std::string& ip : {garbageIp, emptyIp}) {
    ClusterNodeID node;
    node.nodeIP = ip;
    BasicCommand command;
    GenerateLUN query;
    EXPECT_EQ(query.sendCommand(command, node, 10000), "") << ip;
  }
  EXPECT_TRUE(capture.Has(3, "got an unreadable reply to request that was sent"));
}

// Loopback listeners that never complete a connection: the accept queue of
// each is full, so further connection attempts go unanswered.
class SilentNodes {
 public:
  // Binds `ips` on `port`; false (and nothing held) when one cannot be bound.
  bool Open(const std::vector<std::string>& ips, int port) {
    for (const auto& ip : ips) {
      int listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
      fds_.push_back(listener);
      if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
          listen(listener, 0) != 0) {
        Close();
        return false;
      }
      int filler = socket(AF_INET, SOCK_STREAM, 0);
      fds_.push_back(filler);
      if (connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        Close();
        return false;
      }
    }
    return true;
  }
  void Close() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  ~SilentNodes() { Close(); }

 private:
  std::vector<int> fds_;
};

// A pass over many new addresses must not wait for the silent ones one after
// another: their waits share one allowance.
TEST(GrpcLayerConnectionTest, FirstContactsWithSilentNodesDoNotAddUp) {
  // Each pair of nodes takes about six descriptors (listeners, the silent
  // ones' fillers, client and server ends); use what the process may open.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const int pairs = static_cast<int>(
      std::min<rlim_t>(500, files.rlim_cur > 400 ? (files.rlim_cur - 200) / 6 : 32));
  const int kLive = pairs;
  const int kSilent = pairs;
  const int kBudgetMs = 1000;
  std::vector<std::string> live, silent;
  for (int i = 0; i < kLive; ++i) live.push_back(LoopbackIp(1000 + i));
  for (int i = 0; i < kSilent; ++i) silent.push_back(LoopbackIp(2000 + i));

  // The live nodes: one gRPC server listening on every live address.
  std::unique_ptr<grpc::Server> server;
  grpc::AsyncGenericService service;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  SilentNodes silentNodes;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    auto probe = StartAgent(AgentOn(LoopbackIp(999)));  // a free port for this run
    ASSERT_NE(probe, nullptr);
    port = probe->port();
    probe.reset();
    if (!silentNodes.Open(silent, port)) continue;
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    std::vector<int> bound(live.size(), 0);
    for (size_t i = 0; i < live.size(); ++i) {
      builder.AddListeningPort(HostPort(live[i], port), grpc::InsecureServerCredentials(),
                               &bound[i]);
    }
    builder.RegisterAsyncGenericService(&service);
    cq = builder.AddCompletionQueue();
    server = builder.BuildAndStart();
    if (server && std::count(bound.begin(), bound.end(), 0) != 0) server.reset();
    if (!server) {
      silentNodes.Close();
      cq->Shutdown();
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) {
      }
    }
  }
  ASSERT_NE(server, nullptr) << "no port free on every address";

  auto layer = MakeLayer(port, kBudgetMs);
  ASSERT_NE(layer, nullptr);
  std::vector<std::string> pass;
  for (int i = 0; i < kLive; ++i) {
    pass.push_back(silent[i]);
    pass.push_back(live[i]);
  }
  auto start = std::chrono::steady_clock::now();
  int reachableLive = 0;
  for (size_t i = 0; i < pass.size(); ++i) {
    Connection c = layer->GetConnection(pass[i]);
    if (i % 2 == 1 && c.GetAddress() == pass[i]) ++reachableLive;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reachableLive, kLive);
  // Waiting for the silent nodes one after another would take kSilent
  // budgets (500 s for 500); the shared allowance keeps it near one budget.
  // The bound is a tenth of the serial cost, far above what the design needs.
  EXPECT_LT(elapsed, std::chrono::milliseconds(kSilent * kBudgetMs / 10));

  layer.reset();
  server->Shutdown(std::chrono::system_clock::now());
  cq->Shutdown();
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) {
  }
}

// A peer that keeps gRPC's default ping policy (a server of another product)
// permits no keepalive pings on a connection without calls and closes a
// connection that pings more than twice between two of its own writes, with
// GOAWAY "too_many_pings", losing the requests on it. Neither an answer that
// takes four keepalive periods nor four idle periods between requests may
// provoke that.
TEST(GrpcLayerPingPolicyTest, PeersOfDefaultSettingsKeepTheirConnectionAndAnswerEveryRequest) {
  test::LogCapture capture(3);
  NodeAgentOptions options = AgentOn(LoopbackIp(40));
  options.defaultPingPolicy = true;
  options.replyDelayMs = 4500;
  auto agent = StartAgent(options);
  ASSERT_NE(agent, nullptr);
  ResumeTracker tracker;
  auto layer = MakeLayer(agent->port());
  ASSERT_NE(layer, nullptr);
  const std::string ip = LoopbackIp(40);
  ASSERT_EQ(layer->GetConnection(ip).GetAddress(), ip);

  ASSERT_TRUE(
      layer->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker.Make(1), 0, 8000));
  ASSERT_TRUE(tracker.WaitDestroyed(1));
  ASSERT_TRUE(layer->SetAlarm(Connection(), "Alarm", "", tracker.Make(2), 0, 5500));  // idle
  ASSERT_TRUE(tracker.WaitDestroyed(2));
  ASSERT_EQ(layer->GetConnection(ip).GetAddress(), ip);
  ASSERT_TRUE(
      layer->SendRequest(Connection(ip), "NodeAgent", Identify(), tracker.Make(3), 0, 8000));
  ASSERT_TRUE(tracker.WaitDestroyed(3));

  EXPECT_EQ(tracker.Get(1).status, RESUME_OK);
  EXPECT_EQ(tracker.Get(3).status, RESUME_OK);
  for (const std::string& m : capture.Messages()) {
    EXPECT_EQ(m.find("too_many_pings"), std::string::npos) << m;
  }
  layer->Shutdown();
}

}  // namespace
}  // namespace bk
