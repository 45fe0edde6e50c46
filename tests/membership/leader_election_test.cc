// Leader election of dispatchers on a real etcd (one member on loopback,
// shared by the suite; each test campaigns in a cluster of its own), with
// real faults: a resigned leader, a lease etcd ended, a stray leader key, a
// leader cut from etcd by a proxy while it still reaches the node, a leader
// process stopped with SIGSTOP, and etcd itself gone.
//
// What a node obeyed is seen from the node's side: an in-process agent whose
// "NodeAgent" service records the term of every command that reached it.
// The safety property checked throughout: once a command of a newer term was
// obeyed, no command of an older term is.
#include "membership/leader_election.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "membership/etcd_registration.h"
#include "membership/ping_dispatcher.h"
#include "node/node_agent.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/scoped_layer_install.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/etcd_server.h"
#include "tests/support/free_port.h"
#include "tests/support/status_assert.h"
#include "tests/support/tcp_proxy.h"

namespace bk {
namespace {

using test::EtcdServer;
using test::IsOk;
using test::TcpProxy;

constexpr int kWaitMs = 20000;  // an upper bound for what takes a TTL or two
const char kNode[] = "127.0.0.2";

std::shared_ptr<EtcdClient> Client(const std::string& url, int timeoutMs = 1000) {
  return test::EtcdClientOf(url, timeoutMs);
}

// A cluster name no other test (or earlier run against the shared etcd) uses.
std::string FreshCluster(const char* name) {
  static int serial = 0;
  return std::string(name) + "-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// The events an election reported, to wait on.
class EventLog {
 public:
  LeaderElection::Listener Listener() {
    return [this](const LeadershipEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // The first event of `kind` at or after index `from` (waits); false on
  // time-out. `at` (optional) receives the index just past it.
  bool Wait(LeadershipEvent::Kind kind, LeadershipEvent* out, size_t from = 0,
            size_t* at = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].kind == kind) {
          if (out) *out = events_[i];
          if (at) *at = i + 1;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LeadershipEvent> events_;
};

std::unique_ptr<LeaderElection> Elect(std::shared_ptr<EtcdClient> client,
                                      const std::string& cluster, const std::string& who, int ttl,
                                      EventLog* log) {
  LeaderElectionOptions options;
  options.cluster = cluster;
  options.candidate = who;
  options.ttlSeconds = ttl;
  StatusOr<std::unique_ptr<LeaderElection>> created =
      LeaderElection::Create(std::move(client), options);
  EXPECT_TRUE(IsOk(created.status()));
  if (!created.ok()) return nullptr;
  std::unique_ptr<LeaderElection> e = std::move(created).value();
  if (log) e->SetListener(log->Listener());
  return e;
}

// The "NodeAgent" service of the test's node: answers every command with
// result 0 and records the term of each one it carried out.
class TermRecorder : public NodeService {
 public:
  void Handle(const BasicCommand& request, BasicCommand* reply) override {
    reply->set_commandcode(request.commandcode());
    reply->MutableExtension(GenericReply::cmd)->add_resultcode(0);
    std::lock_guard<std::mutex> lock(mu_);
    terms_.push_back(request.term());
    cv_.notify_all();
  }
  // Waits until a command of `term` was carried out.
  bool WaitTerm(uint64_t term) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (uint64_t t : terms_) {
        if (t == term) return true;
      }
      return false;
    });
  }
  // No command of an older term after one of a newer term.
  ::testing::AssertionResult InTermOrder() {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t newest = 0;
    for (size_t i = 0; i < terms_.size(); ++i) {
      if (terms_[i] < newest) {
        return ::testing::AssertionFailure() << "command " << i << " of term " << terms_[i]
                                             << " obeyed after one of term " << newest;
      }
      newest = std::max(newest, terms_[i]);
    }
    return ::testing::AssertionSuccess() << terms_.size() << " commands in term order";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> terms_;
};

// One node agent on 127.0.0.2 whose NodeAgent service is a TermRecorder,
// and the gRPC layer the in-process dispatchers share.
class Node {
 public:
  bool Start() {
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      NodeAgentOptions options;
      options.listenIp = kNode;
      options.port = bk::testing::FreePort(kNode);
      agent_ = std::make_unique<NodeAgent>(options);
      auto recorder = std::make_unique<TermRecorder>();
      recorder_ = recorder.get();
      agent_->AddService("NodeAgent", std::move(recorder));
      started_ = agent_->Start().ok();  // a port taken meanwhile: another one
    }
    if (!started_) return false;
    GrpcLayerOptions layerOptions;
    layerOptions.nodePort = agent_->port();
    StatusOr<std::unique_ptr<GrpcLayer>> made = GrpcLayer::Create(layerOptions);
    if (!made.ok()) return false;
    layer_ = std::move(made).value();
    install_ = std::make_unique<ScopedLayerInstall>(layer_.get());
    return true;
  }
  ~Node() {
    if (layer_) layer_->Shutdown();
    install_.reset();
    if (agent_) agent_->Stop();
  }
  NodeAgent& agent() { return *agent_; }
  TermRecorder& recorder() { return *recorder_; }
  NodeRecord Record() const {
    return NodeRecord{kNode, kNode, "node", agent_->port(), agent_->sessionId()};
  }

 private:
  bool started_ = false;
  std::unique_ptr<NodeAgent> agent_;
  TermRecorder* recorder_ = nullptr;
  std::unique_ptr<GrpcLayer> layer_;
  std::unique_ptr<ScopedLayerInstall> install_;
};

// The node set of the in-process dispatchers: the one node.
class OneNode : public MembershipSource {
 public:
  explicit OneNode(ClusterNodeID node) { nodes_.insert(node); }
  NodesList Initial() override { return nodes_; }
  NodesList Latest(std::vector<NodeAbsence>* absent) override {
    if (absent) absent->clear();
    return nodes_;
  }

 private:
  NodesList nodes_;
};

// A ping dispatcher that runs only while `fence` grants a term.
class FencedDispatcher {
 public:
  FencedDispatcher(Node& node, LeaderFence* fence)
      : source_(ToClusterNodeID(node.Record())), dispatcher_(&source_, nullptr) {
    dispatcher_.SetLeaderFence(fence);
    dispatcher_.Start(50, 1000);
  }
  ~FencedDispatcher() {
    dispatcher_.Stop();
    dispatcher_.WaitUntilIdle(kWaitMs);
  }

 private:
  OneNode source_;
  PingDispatcher dispatcher_;
};

EtcdServer* Etcd() {
  EtcdServer* etcd = EtcdServer::Shared();
  return etcd;
}

TEST(LeaderElection, CreateRefusesBadSettings) {
  struct Case {
    const char* what;
    std::string cluster;
    std::string candidate;
    int ttl;
    int margin;
    const char* error;
  };
  // clang-format off
  const Case cases[] = {
      {"TTL 0",          "c", "a", 0,  -1,   "TTL must be at least 1 second"},
      {"negative TTL",   "c", "a", -5, -1,   "TTL must be at least 1 second"},
      {"bad cluster",    "a/b", "a", 5, -1,  "cluster name"},
      {"empty name",     "c", "", 5,   -1,   "candidate name"},
      {"control char",   "c", "a\nb", 5, -1, "candidate name"},
      {"margin too big", "c", "a", 2,  1000, "below half the TTL"},
  };
  // clang-format on
  std::shared_ptr<EtcdClient> client = Client("etcd://127.0.0.1:1");
  for (const Case& c : cases) {
    LeaderElectionOptions options{c.cluster, c.candidate, c.ttl, c.margin};
    const Status refused = LeaderElection::Create(client, options).status();
    EXPECT_EQ(refused.code(), StatusCode::kInvalidArgument) << c.what;
    EXPECT_NE(refused.message().find(c.error), std::string::npos)
        << c.what << ": " << refused.message();
  }
}

TEST(LeaderElection, BkctlRefusesBadElectionOptionsAsUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const std::vector<std::string> members = {"dispatch", "--members", "etcd://127.0.0.1:1"};
  // clang-format off
  const Case cases[] = {
      {{"--leader-elect", "--lease-ttl", "0"},  "--lease-ttl"},
      {{"--leader-elect", "--lease-ttl", "-3"}, "--lease-ttl"},
      {{"--lease-ttl", "5"},                    "--leader-elect"},
      {{"--candidate", "x"},                    "--leader-elect"},
  };
  // clang-format on
  bk::testing::BkctlRunner runner;
  for (const Case& c : cases) {
    std::vector<std::string> args = members;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const bk::testing::BkctlOutcome o = runner.Run(args);
    EXPECT_EQ(o.exitCode, 2) << c.args[0] << ": " << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
  }
  const bk::testing::BkctlOutcome o =
      runner.Run({"dispatch", "--nodes", "127.0.0.2", "--leader-elect"});
  EXPECT_EQ(o.exitCode, 2) << o.err;
  EXPECT_NE(o.err.find("--leader-elect needs --members"), std::string::npos) << o.err;
}

TEST(LeaderElection, LowestKeyLeadsAndResignHandsOverAtOnce) {
  EtcdServer* etcd = Etcd();
  ASSERT_NE(etcd, nullptr);
  const std::string cluster = FreshCluster("resign");
  // A TTL far beyond the waits: a takeover can only come from the resignation.
  EventLog logA, logB;
  auto a = Elect(Client(etcd->Url()), cluster, "alpha", 60, &logA);
  a->Start();
  LeadershipEvent leading;
  ASSERT_TRUE(logA.Wait(LeadershipEvent::kLeading, &leading));
  EXPECT_EQ(a->TermNow(), leading.term);

  auto b = Elect(Client(etcd->Url()), cluster, "beta", 60, &logB);
  b->Start();
  LeadershipEvent standing;
  ASSERT_TRUE(logB.Wait(LeadershipEvent::kStandingBy, &standing));
  EXPECT_EQ(standing.leader, "alpha");
  EXPECT_EQ(standing.term, leading.term);
  EXPECT_EQ(b->TermNow(), 0u);

  LeaderView view;
  ASSERT_TRUE(IsOk(ReadLeader(*Client(etcd->Url()), cluster, &view)));
  EXPECT_EQ(view.candidate, "alpha");
  EXPECT_EQ(view.term, leading.term);
  EXPECT_EQ(view.candidates, 2);

  a->Stop();
  EXPECT_EQ(a->TermNow(), 0u);
  LeadershipEvent lost;
  ASSERT_TRUE(logA.Wait(LeadershipEvent::kLost, &lost));
  EXPECT_EQ(lost.why, "resigned");
  LeadershipEvent takeover;
  ASSERT_TRUE(logB.Wait(LeadershipEvent::kLeading, &takeover));
  EXPECT_GT(takeover.term, leading.term);
  EXPECT_EQ(b->TermNow(), takeover.term);
}

TEST(LeaderElection, LeaseEndedByEtcdEndsLeadershipAndANewTermFollows) {
  EtcdServer* etcd = Etcd();
  ASSERT_NE(etcd, nullptr);
  const std::string cluster = FreshCluster("lease");
  EventLog log;
  auto a = Elect(Client(etcd->Url()), cluster, "alpha", 60, &log);
  a->Start();
  LeadershipEvent first;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLeading, &first));

  std::shared_ptr<EtcdClient> admin = Client(etcd->Url());
  std::string error;
  ASSERT_TRUE(IsOk(admin->LeaseRevoke(a->Leader().lease)));
  LeadershipEvent lost;
  size_t after = 0;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLost, &lost, 0, &after));
  EXPECT_EQ(lost.term, first.term);
  LeadershipEvent again;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLeading, &again, after));
  EXPECT_GT(again.term, first.term) << "a lost leadership comes back only in a new term";
}

TEST(LeaderElection, StrayLowestKeyStopsEveryoneUntilRemoved) {
  EtcdServer* etcd = Etcd();
  ASSERT_NE(etcd, nullptr);
  const std::string cluster = FreshCluster("stray");
  std::shared_ptr<EtcdClient> admin = Client(etcd->Url());
  std::string error;
  const std::string stray = LeaderPrefix(cluster) + "not-a-lease";
  ASSERT_TRUE(IsOk(admin->Put(stray, "{\"candidate\":\"mallory\"}", 0, nullptr)));

  EventLog log;
  auto a = Elect(Client(etcd->Url()), cluster, "alpha", 60, &log);
  a->Start();
  LeadershipEvent standing;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kStandingBy, &standing));
  EXPECT_TRUE(standing.leader.empty());
  EXPECT_NE(standing.why.find(stray), std::string::npos) << standing.why;
  EXPECT_EQ(a->TermNow(), 0u);

  int64_t deleted = 0;
  ASSERT_TRUE(IsOk(admin->Delete(stray, false, &deleted)));
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLeading, nullptr));
}

TEST(LeaderElection, LeaderCutFromEtcdFencesItselfBeforeTheNextLeads) {
  EtcdServer* etcd = Etcd();
  ASSERT_NE(etcd, nullptr);
  Node node;
  ASSERT_TRUE(node.Start());
  const std::string cluster = FreshCluster("cut");
  TcpProxy proxy(etcd->clientPort());

  EventLog logA, logB;
  auto a = Elect(Client(proxy.Url(), 300), cluster, "alpha", 2, &logA);
  a->Start();
  LeadershipEvent termA;
  ASSERT_TRUE(logA.Wait(LeadershipEvent::kLeading, &termA));
  FencedDispatcher dispatchA(node, a.get());
  ASSERT_TRUE(node.recorder().WaitTerm(termA.term));

  // B checks, at the moment it starts to lead, that A has already stopped.
  std::atomic<uint64_t> aTermWhenBLed{~uint64_t{0}};
  auto b = Elect(Client(etcd->Url()), cluster, "beta", 2, nullptr);
  b->SetListener([&](const LeadershipEvent& e) {
    if (e.kind == LeadershipEvent::kLeading) aTermWhenBLed = a->TermNow();
    logB.Listener()(e);
  });
  b->Start();
  ASSERT_TRUE(logB.Wait(LeadershipEvent::kStandingBy, nullptr));
  FencedDispatcher dispatchB(node, b.get());

  // A still reaches the node through the shared layer; only etcd is cut.
  proxy.Cut();
  LeadershipEvent termB;
  ASSERT_TRUE(logB.Wait(LeadershipEvent::kLeading, &termB));
  EXPECT_EQ(aTermWhenBLed.load(), 0u) << "A still acted when B began to lead";
  EXPECT_GT(termB.term, termA.term);
  ASSERT_TRUE(node.recorder().WaitTerm(termB.term));
  size_t after = 0;
  ASSERT_TRUE(logA.Wait(LeadershipEvent::kLost, nullptr, 0, &after));

  proxy.Heal();
  LeadershipEvent standing;
  ASSERT_TRUE(logA.Wait(LeadershipEvent::kStandingBy, &standing, after));
  EXPECT_EQ(standing.leader, "beta");
  EXPECT_TRUE(node.recorder().InTermOrder());
}

TEST(LeaderElection, NodeRefusesAnOlderTermAndTheSenderStepsDown) {
  EtcdServer* etcd = Etcd();
  ASSERT_NE(etcd, nullptr);
  Node node;
  ASSERT_TRUE(node.Start());
  const std::string cluster = FreshCluster("refuse");
  EventLog log;
  auto a = Elect(Client(etcd->Url()), cluster, "alpha", 60, &log);
  a->Start();
  LeadershipEvent leading;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLeading, &leading));
  // The node has heard of a newer leader (as from the leader key in etcd).
  node.agent().termFence().Raise(leading.term + 1000);
  FencedDispatcher dispatch(node, a.get());
  LeadershipEvent lost;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLost, &lost));
  EXPECT_NE(lost.why.find("refused term"), std::string::npos) << lost.why;
  EXPECT_GE(node.agent().termFence().Refused(), 1u);
  EXPECT_TRUE(node.recorder().InTermOrder());
}

TEST(LeaderElection, PausedLeaderProcessNeverActsAfterTheNextLeader) {
  EtcdServer* etcd = Etcd();
  ASSERT_NE(etcd, nullptr);
  Node node;
  ASSERT_TRUE(node.Start());
  const std::string cluster = FreshCluster("paused");
  EtcdRegistration registration(Client(etcd->Url()), cluster, node.Record(), 30);
  registration.Start();
  ASSERT_TRUE(registration.WaitRegistrations(1, kWaitMs));

  // A: `bkctl dispatch --leader-elect` in a process of its own.
  bk::testing::ChildOptions childOptions;
  childOptions.stderrToStdout = true;
  bk::testing::ChildProcess a;
  ASSERT_TRUE(
      a.Start({bk::testing::BkctlPath(), "dispatch", "--members", etcd->Url(), "--cluster", cluster,
               "--port", std::to_string(node.agent().port()), "--period", "50", "--timeout", "1000",
               "--leader-elect", "--lease-ttl", "2", "--candidate", "alpha", "-o", "json"},
              childOptions));
  const std::string leaderLine = "bkctl: leader of cluster " + cluster + " (term ";
  std::string line;
  uint64_t termA = 0;
  while (termA == 0 && a.ReadLine(&line, kWaitMs)) {
    if (line.rfind(leaderLine, 0) == 0) termA = std::stoull(line.substr(leaderLine.size()));
  }
  ASSERT_NE(termA, 0u) << "A never led";
  ASSERT_TRUE(node.recorder().WaitTerm(termA));
  // Its pass lines carry the term.
  bool passWithTerm = false;
  while (!passWithTerm && a.ReadLine(&line, kWaitMs)) {
    if (line.rfind("{", 0) != 0) continue;
    const Json::Value pass = bk::testing::ParseJson(line);
    passWithTerm = pass["term"].asUInt64() == termA && pass["nodes"].size() == 1;
  }
  EXPECT_TRUE(passWithTerm) << "no JSON pass line of term " << termA;

  EventLog logB;
  auto b = Elect(Client(etcd->Url()), cluster, "beta", 2, &logB);
  b->Start();
  LeadershipEvent standing;
  ASSERT_TRUE(logB.Wait(LeadershipEvent::kStandingBy, &standing));
  EXPECT_EQ(standing.leader, "alpha");
  FencedDispatcher dispatchB(node, b.get());

  a.Signal(SIGSTOP);
  LeadershipEvent termB;
  ASSERT_TRUE(logB.Wait(LeadershipEvent::kLeading, &termB));
  ASSERT_TRUE(node.recorder().WaitTerm(termB.term));
  a.Signal(SIGCONT);
  bool steppedDown = false;
  while (!steppedDown && a.ReadLine(&line, kWaitMs)) {
    steppedDown = line.rfind("bkctl: no longer the leader (", 0) == 0;
  }
  EXPECT_TRUE(steppedDown) << "A did not say it stepped down";
  // A standing by again names B; meanwhile it sent nothing the node obeyed.
  bool standsBy = false;
  while (!standsBy && a.ReadLine(&line, kWaitMs)) {
    standsBy =
        line == "bkctl: standing by: the leader is beta (term " + std::to_string(termB.term) + ")";
  }
  EXPECT_TRUE(standsBy);
  EXPECT_TRUE(node.recorder().InTermOrder());

  // `members list` names the leader, in both formats.
  bk::testing::BkctlRunner runner;
  const std::vector<std::string> list = {"members",   "list",      "--members",
                                         etcd->Url(), "--cluster", cluster};
  bk::testing::BkctlOutcome o = runner.Run(list);
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_NE(o.out.find("\nleader: beta (term " + std::to_string(termB.term) + ")\n"),
            std::string::npos)
      << o.out;
  std::vector<std::string> json = list;
  json.insert(json.end(), {"-o", "json"});
  o = runner.Run(json);
  const Json::Value listed = bk::testing::ParseJson(o.out);
  EXPECT_EQ(listed["leader"]["candidate"].asString(), "beta") << o.out;
  EXPECT_EQ(listed["leader"]["term"].asUInt64(), termB.term) << o.out;
}

TEST(LeaderElection, EtcdGoneEndsLeadershipAndItComesBackInANewTerm) {
  // An etcd of this test's own, which it stops and starts again.
  EtcdServer etcd;
  std::string error;
  ASSERT_TRUE(etcd.Start(&error)) << error;
  const std::string cluster = FreshCluster("gone");
  EventLog log;
  auto a = Elect(Client(etcd.Url(), 300), cluster, "alpha", 2, &log);
  a->Start();
  LeadershipEvent first;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLeading, &first));
  etcd.Kill();
  size_t after = 0;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLost, nullptr, 0, &after));
  EXPECT_EQ(a->TermNow(), 0u);
  ASSERT_TRUE(etcd.Start(&error)) << error;
  LeadershipEvent again;
  ASSERT_TRUE(log.Wait(LeadershipEvent::kLeading, &again, after));
  EXPECT_GT(again.term, first.term);
}

}  // namespace
}  // namespace bk
