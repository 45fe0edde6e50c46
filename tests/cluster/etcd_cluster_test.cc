// Membership on a real three-member etcd cluster, across network namespaces:
// etcd members on hosts 1..3 (client and peer URLs on the hosts' addresses,
// mutual TLS with the cluster CA on both), node agents on hosts 4 and 5
// registering with the three endpoints, and the ping dispatcher on the
// control host following them through EtcdMembership. One scenario, step by
// step, so that the cluster is built once:
//   - one etcd member killed (SIGKILL, the one the dispatcher talks to):
//     the view does not change and every pass answers both nodes;
//   - a second member killed (no quorum): the view is kept, its freshness says
//     stale and one level-3 record says so, the passes go on;
//   - one member restarted (quorum again): the view is current again;
//   - an agent killed and restarted (new process, new session): the
//     follower reports the session change (a change made after the heal) and
//     the node is answered with its new session within two passes.
// Every etcd and agent the test starts is a child of the cluster object:
// killed with it, by its trap on SIGINT/SIGTERM/SIGHUP, and by PDEATHSIG when
// the test process dies. Needs root; without it the suite prints "cluster
// suite skipped" and is reported as skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "membership/etcd_membership.h"
#include "membership/node_record.h"
#include "membership/ping_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/scoped_layer_install.h"
#include "platform/log/safe_output.h"
#include "tests/cluster/etcd_members.h"
#include "tests/cluster/netns_cluster.h"
#include "tests/dispatch/report_collector.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/status_assert.h"

namespace bk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHosts = 5;  // 1..3 etcd, 4 and 5 agents
const std::vector<int> kEtcdHosts = {1, 2, 3};
constexpr int kAgentA = 4;
constexpr int kAgentB = 5;
constexpr int kClientPort = kEtcdClientPort;
constexpr int kLeaseTtlS = 2;
// Request time-out of every pass: an agent answers on two shared cores well
// within it.
constexpr int kTimeoutMs = 2000;
constexpr int kPeriodMs = 2500;  // longer than the time-out: passes never overlap
constexpr int kStaleAfterMs = 3000;
const char kCluster[] = "netns";

std::string Ip(int host) { return NetnsCluster::Ip(host); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing::Eventually;

const PingNodeRow* RowOf(const PingPassReport& r, const std::string& ip) {
  for (const PingNodeRow& row : r.nodes) {
    if (row.nodeIP == ip) return &row;
  }
  return nullptr;
}

bool Answered(const PingPassReport& r, const std::string& ip) {
  const PingNodeRow* row = RowOf(r, ip);
  return row && row->cmdStatus == NodeCmdStatus::CMD_RECIEVED_RESPONSE;
}

// The nodes and their (masked) sessions, in address order.
std::string Summary(const NodesList& nodes) {
  std::string out;
  for (const ClusterNodeID& n : nodes) {
    out += n.nodeIP + "=" + GetSafeOutputString(n.upSessionID, '*', 8) + " ";
  }
  return out;
}

std::string SessionOf(const NodesList& nodes, const std::string& ip) {
  for (const ClusterNodeID& n : nodes) {
    if (n.nodeIP == ip) return n.upSessionID;
  }
  return std::string();
}

class EtcdClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetnsCluster::Unavailable();
    if (!why.empty()) {
      std::cout << "cluster suite skipped: " << why << std::endl;
      GTEST_SKIP() << why;
    }
    std::string error;
    cluster_ = NetnsCluster::Create(kHosts, &error);
    ASSERT_NE(cluster_, nullptr) << error;
    // Before any thread exists: gRPC's threads inherit this namespace.
    ASSERT_TRUE(cluster_->EnterControlHost(&error)) << error;
    dir_ = ::testing::TempDir() + "/bk_etcd_cluster_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    testing::BkctlRunner runner;
    ASSERT_EQ(runner.Run({"tls", "init", "--root", dir_ + "/ca"}).exitCode, 0);
    for (int h = 0; h <= kHosts; ++h) {
      const testing::BkctlOutcome o = runner.Run(
          {"tls", "issue", "--root", dir_ + "/ca", "--node", Ip(h), "--out", CertDir(h)});
      ASSERT_EQ(o.exitCode, 0) << o.err;
    }
    for (int h : kEtcdHosts) ASSERT_TRUE(StartEtcd(h));
  }

  void TearDown() override {
    cluster_.reset();  // kills what still runs, removes the namespaces
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string CertDir(int host) const { return dir_ + "/cert" + std::to_string(host); }
  std::string LogOf(const std::string& name) const { return dir_ + "/" + name + ".log"; }

  static std::string Members() { return EtcdMembersUrl(kEtcdHosts); }

  // Starts (or restarts, on its data) the etcd member of `host`; it is ready
  // once the cluster has a quorum, which the caller waits for.
  bool StartEtcd(int host) {
    const std::vector<std::string> argv =
        EtcdMemberArgv(host, kEtcdHosts, dir_ + "/etcd" + std::to_string(host), CertDir(host));
    std::string error;
    etcd_[host] = cluster_->Spawn(host, argv, LogOf("etcd" + std::to_string(host)), &error);
    if (!etcd_[host]) ADD_FAILURE() << error;
    return etcd_[host] != nullptr;
  }

  void KillEtcd(int host) {
    ASSERT_NE(etcd_[host], nullptr);
    ::kill(etcd_[host]->pid(), SIGKILL);
    etcd_[host]->Wait();
  }

  // Starts (or restarts) the agent of `host` and waits for it to listen.
  bool StartAgent(int host) {
    const std::vector<std::string> argv = {testing::BkctlPath(),
                                           "node",
                                           "serve",
                                           "--listen",
                                           Ip(host),
                                           "--tls-dir",
                                           CertDir(host),
                                           "--members",
                                           Members(),
                                           "--cluster",
                                           kCluster,
                                           "--lease-ttl",
                                           std::to_string(kLeaseTtlS)};
    std::string error;
    const std::string log = LogOf("agent" + std::to_string(host));
    agents_[host] = cluster_->Spawn(host, argv, log, &error);
    if (!agents_[host]) {
      ADD_FAILURE() << error;
      return false;
    }
    if (!agents_[host]->WaitForLine("node agent listening on", 10000, nullptr)) {
      ADD_FAILURE() << "agent of host " << host << " did not start: " << ReadFile(log);
      return false;
    }
    return true;
  }

  // The etcd host behind "IP:PORT".
  static int HostOf(const std::string& endpoint) {
    for (int h : kEtcdHosts) {
      if (endpoint == Ip(h) + ":" + std::to_string(kClientPort)) return h;
    }
    return 0;
  }

  std::unique_ptr<NetnsCluster> cluster_;
  std::string dir_;
  cli::ChildProcess* etcd_[kHosts + 1] = {};
  cli::ChildProcess* agents_[kHosts + 1] = {};
};

TEST_F(EtcdClusterTest, TheViewOutlivesLostMembersAndQuorumAndFollowsAgainWhenQuorumReturns) {
  std::string error;
  EtcdOptions etcd;
  ASSERT_TRUE(ParseEtcdEndpoints(Members(), &etcd.endpoints).ok()) << Members();
  etcd.useTls = true;
  etcd.tls = TlsFiles::InDirectory(CertDir(0));
  etcd.requestTimeoutMs = 1000;
  StatusOr<std::unique_ptr<EtcdClient>> created = EtcdClient::Create(etcd);
  ASSERT_TRUE(created.ok()) << created.status().message();
  std::shared_ptr<EtcdClient> client = std::move(created).value();
  Status quorum;
  ASSERT_TRUE(
      Eventually([&] { return (quorum = client->CountPrefix("/", nullptr, nullptr)).ok(); }, 30000))
      << "no quorum: " << quorum.message() << "\n"
      << ReadFile(LogOf("etcd1"));
  ASSERT_TRUE(StartAgent(kAgentA));
  ASSERT_TRUE(StartAgent(kAgentB));

  LogCapture capture(2);
  EtcdMembershipOptions follow;
  follow.cluster = kCluster;
  follow.heartbeatMs = 500;
  follow.staleAfterMs = kStaleAfterMs;
  EtcdMembership membership(client, follow);
  std::mutex changesMu;
  std::vector<MembershipChange> changes;
  membership.SetListener([&](const MembershipChange& c) {
    std::lock_guard<std::mutex> lock(changesMu);
    changes.push_back(c);
  });
  auto changesSeen = [&] {
    std::lock_guard<std::mutex> lock(changesMu);
    return changes;
  };
  ASSERT_TRUE(membership.Start().ok());
  auto bothNodes = [](const NodesList& nodes) {
    return !SessionOf(nodes, Ip(kAgentA)).empty() && !SessionOf(nodes, Ip(kAgentB)).empty();
  };
  ASSERT_TRUE(membership.WaitFor(bothNodes, 15000)) << membership.Current().size() << " nodes";
  const NodesList before = membership.Current();

  GrpcLayerOptions layerOptions;
  layerOptions.useTls = true;
  layerOptions.tls = TlsFiles::InDirectory(CertDir(0));
  std::unique_ptr<GrpcLayer> layer = bk::test::ValueOrFailure(GrpcLayer::Create(layerOptions));
  ASSERT_NE(layer, nullptr);
  ScopedLayerInstall installed(layer.get());
  ReportCollector passes;
  PingDispatcher d(&membership, passes.Sink());
  // Whatever ends the test: the cycle ends before the layer and the follower.
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    d.Stop();
    d.Flush();
    layer->Shutdown();
    membership.Stop();
  }};
  d.Start(kPeriodMs, kTimeoutMs);

  uint64_t next = 1;
  PingPassReport r;
  auto nextPass = [&]() {
    r = passes.Get(next++, 10 * kPeriodMs);
    return r.pass != 0;
  };
  auto bothAnswered = [&]() {
    EXPECT_TRUE(Answered(r, Ip(kAgentA))) << "pass " << r.pass;
    EXPECT_TRUE(Answered(r, Ip(kAgentB))) << "pass " << r.pass;
  };
  ASSERT_TRUE(nextPass());
  bothAnswered();

  // One member killed, the one the dispatcher talks to: nothing changes for
  // longer than a lease (three passes).
  const int first = HostOf(client->CurrentEndpoint());
  ASSERT_NE(first, 0) << client->CurrentEndpoint();
  const size_t changesBefore = changesSeen().size();
  KillEtcd(first);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(nextPass());
    bothAnswered();
  }
  EXPECT_EQ(changesSeen().size(), changesBefore) << "the view changed with one member down";
  EXPECT_EQ(Summary(membership.Current()), Summary(before));
  EXPECT_FALSE(membership.Freshness().stale);

  // A second member killed: no quorum. The view is kept and said to be stale
  // (once), and the passes go on with it.
  const int second = first == kEtcdHosts[0] ? kEtcdHosts[1] : kEtcdHosts[0];
  KillEtcd(second);
  EXPECT_TRUE(Eventually([&] { return membership.Freshness().stale; }, 4 * kStaleAfterMs))
      << "never stale without a quorum";
  const uint64_t staleFrom = d.PassesStarted();
  next = staleFrom + 1;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(nextPass());
    bothAnswered();
    const MembershipFreshness fresh = membership.Freshness();
    EXPECT_TRUE(fresh.stale) << "pass " << r.pass << ": view said current, age " << fresh.ageMs
                             << " ms";
    EXPECT_TRUE(fresh.synced);
  }
  EXPECT_EQ(Summary(membership.Current()), Summary(before));
  int outageRecords = 0;
  for (const auto& rec : capture.Records()) {
    if (rec.level == 3 && rec.message.find("etcd has not answered for") != std::string::npos) {
      ++outageRecords;
      EXPECT_NE(rec.message.find("keeping the last view (2 nodes"), std::string::npos)
          << rec.message;
    }
  }
  EXPECT_EQ(outageRecords, 1);

  // Quorum again: one of the two members restarted on its data.
  ASSERT_TRUE(StartEtcd(second));
  EXPECT_TRUE(Eventually([&] { return capture.Contains("etcd answers again"); }, 30000))
      << "no answer after the quorum returned: "
      << ReadFile(LogOf("etcd" + std::to_string(second)));
  EXPECT_FALSE(membership.Freshness().stale);
  // etcd ends no lease without a leader, and a new leader renews them all:
  // the agents are still there with their sessions.
  EXPECT_EQ(Summary(membership.Current()), Summary(before));

  // A change after the heal: the agent of host 5 crashes and restarts (new
  // process, new session). The follower reports the session change and the
  // dispatcher answers the node with its new session within two passes. The
  // test keeps the dead agent's lease alive until then, so the new agent
  // replaces a record that is still there (a session change) however long
  // its start takes, instead of the record ending with its lease first (a
  // leave and a join).
  const std::string oldSession = SessionOf(before, Ip(kAgentB));
  std::vector<EtcdKeyValue> records;
  const Status read = client->RangePrefix(NodeKey(kCluster, Ip(kAgentB)), &records, nullptr);
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(records.size(), 1u);
  const int64_t oldLease = records[0].lease;
  ASSERT_NE(oldLease, 0);
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool holding = true;
  std::thread holdLease([&] {
    std::unique_lock<std::mutex> lock(holdMu);
    do {
      lock.unlock();
      int64_t ttl = 0;
      // A renewal missed is made up by the next.
      client->LeaseKeepAlive(oldLease, &ttl).IgnoreError();
      lock.lock();
    } while (!holdCv.wait_for(lock, std::chrono::milliseconds(kLeaseTtlS * 1000 / 4),
                              [&] { return !holding; }));
  });
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] {
    {
      std::lock_guard<std::mutex> lock(holdMu);
      holding = false;
    }
    holdCv.notify_all();
    holdLease.join();
  }};
  ::kill(agents_[kAgentB]->pid(), SIGKILL);
  agents_[kAgentB]->Wait();
  ASSERT_TRUE(StartAgent(kAgentB));
  const uint64_t startedBefore = d.PassesStarted();
  std::string newSession;  // as the follower reports it
  EXPECT_TRUE(Eventually(
      [&] {
        for (const MembershipChange& c : changesSeen()) {
          if (c.kind == MembershipChange::kSessionChanged && c.record.nodeIP == Ip(kAgentB)) {
            newSession = c.record.session;
          }
        }
        return !newSession.empty();
      },
      30000))
      << "no session-changed report for " << Ip(kAgentB);
  EXPECT_NE(newSession, oldSession);
  release.run();
  release.run = [] {};

  next = startedBefore + 1;
  bool answered = false;
  std::string seen;  // how the dispatcher met the restart, pass by pass
  for (int i = 0; i < 2 && !answered; ++i) {
    ASSERT_TRUE(nextPass());
    const PingNodeRow* row = RowOf(r, Ip(kAgentB));
    ASSERT_NE(row, nullptr) << "pass " << r.pass;
    seen +=
        std::string(" ") + CmdStatusText(row->cmdStatus) + "/" + NodeStatusText(row->nodeStatus);
    answered = row->cmdStatus == NodeCmdStatus::CMD_RECIEVED_RESPONSE &&
               row->session == GetSafeOutputString(newSession, '*', 8);
    EXPECT_TRUE(Answered(r, Ip(kAgentA))) << "pass " << r.pass;
  }
  EXPECT_TRUE(answered) << "not answered with its new session within two passes:" << seen;
  std::cout << "restarted agent in the passes after its restart:" << seen << std::endl;
}

}  // namespace
}  // namespace test
}  // namespace bk
