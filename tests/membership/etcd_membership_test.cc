// Membership on a real etcd (one member on loopback, started and stopped by
// the suite): the client and its keep-alive stream, an agent's registration
// under a lease, and a dispatcher-side follower through outages, lost leases
// and compaction; the membership metrics through such a situation.
// An agent's record is its own: refused while another agent holds the
// address, put back when deleted or replaced. Network faults (a cut, a
// stalled member, a lost reply) go through a TcpProxy between one party and
// etcd.
#include "membership/etcd_membership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "membership/etcd_registration.h"
#include "platform/etcd/etcd_keepalive.h"
#include "platform/metrics/metrics.h"
#include "platform/security/cluster_ca.h"
#include "proto/etcd/rpc.pb.h"
#include "tests/platform/metrics/registry_reader.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/status_assert.h"
#include "tests/support/tcp_proxy.h"

namespace bk {
namespace {

using test::EtcdServer;
using test::IsOk;
using test::TcpProxy;

constexpr int kWaitMs = 15000;  // an upper bound for things that take a second or two

std::shared_ptr<EtcdClient> Client(const std::string& url, int timeoutMs = 1000,
                                   const TlsFiles& tls = TlsFiles()) {
  return test::EtcdClientOf(url, timeoutMs, tls);
}

NodeRecord Record(const std::string& ip, const std::string& session) {
  return NodeRecord{ip, ip, "node@" + ip, 47700, session};
}

bool HasNode(const NodesList& nodes, const std::string& ip, const std::string& session) {
  for (const ClusterNodeID& n : nodes) {
    if (n.nodeIP == ip && n.upSessionID == session) return true;
  }
  return false;
}

bool Lacks(const NodesList& nodes, const std::string& ip) {
  for (const ClusterNodeID& n : nodes) {
    if (n.nodeIP == ip) return false;
  }
  return true;
}

// Polls `done` until it holds (false after `ms`).
template <typename F>
bool Eventually(F done, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
  return done();
}

// Collects the changes a follower reports.
class ChangeLog {
 public:
  EtcdMembership::Listener Listener() {
    return [this](const MembershipChange& c) {
      std::lock_guard<std::mutex> lock(mu_);
      changes_.push_back(c);
    };
  }
  std::vector<MembershipChange> Changes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<MembershipChange> changes_;
};

class EtcdMembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::EtcdServer::Shared();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->running());
    // Each test its own cluster, so that tests never see each other's nodes.
    cluster_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  EtcdMembershipOptions Follow() const {
    EtcdMembershipOptions options;
    options.cluster = cluster_;
    options.heartbeatMs = 200;
    options.staleAfterMs = 1500;
    return options;
  }

  EtcdServer* server_ = nullptr;
  std::string cluster_;
};

TEST_F(EtcdMembershipTest, ClientReadsWritesLeasesAndWatches) {
  auto client = Client(server_->Url());
  const std::string prefix = "/test/" + cluster_ + "/";
  std::string error;
  int64_t rev1 = 0;
  ASSERT_TRUE(IsOk(client->Put(prefix + "a", "1", 0, &rev1)));
  ASSERT_TRUE(IsOk(client->Put(prefix + "b", "2", 0, nullptr)));
  ASSERT_TRUE(IsOk(client->Put(prefix + "b-not-under", "x", 0, nullptr)));
  std::vector<EtcdKeyValue> kvs;
  int64_t revision = 0;
  ASSERT_TRUE(IsOk(client->RangePrefix(prefix, &kvs, &revision)));
  ASSERT_EQ(kvs.size(), 3u);
  EXPECT_EQ(kvs[0].key, prefix + "a");
  EXPECT_EQ(kvs[0].value, "1");
  EXPECT_EQ(kvs[0].modRevision, rev1);
  EXPECT_GE(revision, rev1 + 2);

  // Txn: compare-and-put succeeds once, then its compare fails.
  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(prefix + "a");
  cmp->set_target(etcdserverpb::Compare::VALUE);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_value("1");
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(prefix + "a");
  put->set_value("3");
  etcdserverpb::TxnResponse txnReply;
  ASSERT_TRUE(IsOk(client->Txn(txn, &txnReply)));
  EXPECT_TRUE(txnReply.succeeded());
  ASSERT_TRUE(IsOk(client->Txn(txn, &txnReply)));
  EXPECT_FALSE(txnReply.succeeded());

  // A watch sees what happens after its start revision, in order.
  StatusOr<std::unique_ptr<EtcdWatch>> opened = client->WatchPrefix(prefix, revision + 1);
  ASSERT_TRUE(IsOk(opened.status()));
  std::unique_ptr<EtcdWatch> watch = std::move(opened).value();
  int64_t lease = 0;
  int64_t ttl = 0;
  ASSERT_TRUE(IsOk(client->LeaseGrant(30, &lease, &ttl)));
  EXPECT_EQ(ttl, 30);
  ASSERT_TRUE(IsOk(client->Put(prefix + "leased", "v", lease, nullptr)));
  int64_t remaining = 0;
  ASSERT_TRUE(IsOk(client->LeaseKeepAlive(lease, &remaining)));
  EXPECT_GT(remaining, 0);
  ASSERT_TRUE(IsOk(client->LeaseRevoke(lease)));  // removes the key at once
  ASSERT_TRUE(IsOk(client->LeaseKeepAlive(lease, &remaining)));
  EXPECT_EQ(remaining, 0);  // the lease is gone
  const Status revokedAgain = client->LeaseRevoke(lease);
  EXPECT_EQ(revokedAgain.code(), StatusCode::kNotFound) << revokedAgain.ToString();
  EXPECT_NE(revokedAgain.message().find("refused"), std::string::npos) << revokedAgain.message();

  std::vector<std::pair<int, std::string>> seen;  // event type, key
  etcdserverpb::WatchResponse response;
  while (seen.size() < 3 && watch->Next(&response)) {
    for (const auto& e : response.events()) seen.emplace_back(e.type(), e.kv().key());
  }
  // clang-format off
  const std::vector<std::pair<int, std::string>> expected = {
      {mvccpb::Event::PUT, prefix + "a"},
      {mvccpb::Event::PUT, prefix + "leased"},
      {mvccpb::Event::DELETE, prefix + "leased"},
  };
  // clang-format on
  EXPECT_EQ(seen, expected);
  int64_t deleted = 0;
  ASSERT_TRUE(IsOk(client->Delete(prefix, true, &deleted)));
  EXPECT_EQ(deleted, 3);
}

TEST_F(EtcdMembershipTest, AFailedEndpointIsLeftForTheNextOne) {
  // The first endpoint refuses connections: calls go on to the live one and
  // keep going there.
  TcpProxy dead(server_->clientPort());
  dead.Cut();
  auto client = Client("etcd://127.0.0.1:" + std::to_string(dead.port()) +
                       ",127.0.0.1:" + std::to_string(server_->clientPort()));
  ASSERT_TRUE(IsOk(client->Put("/test/" + cluster_, "v", 0, nullptr)));
  EXPECT_EQ(client->CurrentEndpoint(), "127.0.0.1:" + std::to_string(server_->clientPort()));
  EXPECT_TRUE(IsOk(client->WatchPrefix("/test/" + cluster_, 0).status()));

  auto none = Client("etcd://127.0.0.1:" + std::to_string(dead.port()), 300);
  const Status put = none->Put("/test/x", "v", 0, nullptr);
  EXPECT_EQ(put.code(), StatusCode::kUnavailable) << put.ToString();
  EXPECT_NE(put.message().find("no etcd endpoint answered"), std::string::npos) << put.message();
}

TEST_F(EtcdMembershipTest, KeepAliveStreamRenewsOnOneCallAndOutlivesABrokenConnection) {
  TcpProxy link(server_->clientPort());
  auto client = Client(link.Url(), 300);
  std::string error;
  int64_t lease = 0;
  ASSERT_TRUE(IsOk(client->LeaseGrant(30, &lease, nullptr)));
  EtcdKeepAlive keepAlive(client.get());
  int64_t ttl = 0;
  const uint64_t calls = client->Requests();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(IsOk(keepAlive.Renew(lease, &ttl)));
    EXPECT_GT(ttl, 0);
  }
  EXPECT_EQ(client->Requests(), calls + 1);  // one stream, three messages

  // The connection goes: renewals fail while it is down, then go on over a
  // fresh stream.
  link.Cut();
  const Status cut = keepAlive.Renew(lease, &ttl);
  EXPECT_EQ(cut.code(), StatusCode::kUnavailable) << cut.ToString();
  EXPECT_NE(cut.message().find("no etcd endpoint answered"), std::string::npos) << cut.message();
  link.Heal();
  ASSERT_TRUE(Eventually([&] { return keepAlive.Renew(lease, &ttl).ok() && ttl > 0; }));

  // A lease that etcd no longer has: answered, with no time left.
  ASSERT_TRUE(IsOk(client->LeaseRevoke(lease)));
  ASSERT_TRUE(IsOk(keepAlive.Renew(lease, &ttl)));
  EXPECT_EQ(ttl, 0);
}

TEST_F(EtcdMembershipTest, KeepAliveLeavesAMemberThatWentDownForTheNextBeforeTheLeaseEnds) {
  // Two ways to the same etcd stand for two members. The one the stream is on
  // goes down: the next renewal must reach the other while the 10 s lease
  // still lives, although the request time-out is longer than the lease (a
  // renewal that waited for the member that went down would find it ended).
  TcpProxy first(server_->clientPort());
  TcpProxy second(server_->clientPort());
  auto client = Client("etcd://127.0.0.1:" + std::to_string(first.port()) +
                           ",127.0.0.1:" + std::to_string(second.port()),
                       12000);
  std::string error;
  int64_t lease = 0;
  ASSERT_TRUE(IsOk(client->LeaseGrant(10, &lease, nullptr)));
  EtcdKeepAlive keepAlive(client.get());
  int64_t ttl = 0;
  ASSERT_TRUE(IsOk(keepAlive.Renew(lease, &ttl)));
  first.Cut();
  ASSERT_TRUE(IsOk(keepAlive.Renew(lease, &ttl)));
  EXPECT_GT(ttl, 0) << "the lease ran out while the renewal waited for the member that went down";
  EXPECT_EQ(client->CurrentEndpoint(), "127.0.0.1:" + std::to_string(second.port()));
}

TEST_F(EtcdMembershipTest, RegistrationIsFollowedAndACleanLeaveIsSeenAtOnce) {
  auto client = Client(server_->Url());
  ChangeLog log;
  EtcdMembership follower(client, Follow());
  follower.SetListener(log.Listener());
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitSynced(kWaitMs));
  EXPECT_TRUE(follower.Initial().empty());

  EtcdRegistration a(client, cluster_, Record("10.9.0.1", "sessionA"), 60);
  EtcdRegistration b(client, cluster_, NodeRecord{"10.9.0.2", "", "nodeB", 1, "sessionB"}, 60);
  a.Start();
  b.Start();
  ASSERT_TRUE(follower.WaitFor(
      [](const NodesList& n) {
        return HasNode(n, "10.9.0.1", "sessionA") && HasNode(n, "10.9.0.2", "sessionB");
      },
      kWaitMs));
  const NodesList nodes = follower.Current();
  const ClusterNodeID& first = *nodes.begin();
  EXPECT_EQ(first.registerName, "node@10.9.0.1");
  EXPECT_EQ(first.managementIP, "10.9.0.1");
  EXPECT_GT(follower.Freshness().revision, 0);
  EXPECT_FALSE(follower.Freshness().stale);

  // A lease of 60 s: only the revoke can make the node leave this soon.
  b.Stop();
  ASSERT_TRUE(follower.WaitFor([](const NodesList& n) { return Lacks(n, "10.9.0.2"); }, 5000));
  EXPECT_TRUE(HasNode(follower.Current(), "10.9.0.1", "sessionA"));
  ASSERT_TRUE(Eventually([&] { return log.Changes().size() >= 3; }));
  const auto changes = log.Changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].kind, MembershipChange::kLeft);
  EXPECT_EQ(changes[2].record.nodeIP, "10.9.0.2");
  EXPECT_EQ(follower.Changes(), 3u);
}

TEST_F(EtcdMembershipTest, ARestartShowsAsANewSessionAndALostLeaseAsTheSameOne) {
  auto client = Client(server_->Url());
  ChangeLog log;
  EtcdMembership follower(client, Follow());
  follower.SetListener(log.Listener());
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitSynced(kWaitMs));
  {
    EtcdRegistration first(client, cluster_, Record("10.9.1.1", "before"), 3);
    first.Start();
    ASSERT_TRUE(first.WaitRegistrations(1, kWaitMs));
    // etcd ends the lease under the running agent: it registers again with
    // its own session (the process did not restart).
    std::string error;
    ASSERT_TRUE(IsOk(client->LeaseRevoke(first.lease())));
    ASSERT_TRUE(first.WaitRegistrations(2, kWaitMs));
    ASSERT_TRUE(follower.WaitFor(
        [](const NodesList& n) { return HasNode(n, "10.9.1.1", "before"); }, kWaitMs));
  }
  // The restarted node comes with a new session.
  EtcdRegistration second(client, cluster_, Record("10.9.1.1", "after"), 60);
  second.Start();
  ASSERT_TRUE(follower.WaitFor([](const NodesList& n) { return HasNode(n, "10.9.1.1", "after"); },
                               kWaitMs));
  // The listener runs after the view changed: wait for its fifth call.
  ASSERT_TRUE(Eventually([&] { return log.Changes().size() >= 5; }));
  std::vector<std::string> kinds;
  for (const auto& c : log.Changes()) kinds.push_back(MembershipChangeText(c.kind));
  // joined; left (the revoked lease); joined with the same session; left
  // (clean stop); joined with the new one.
  EXPECT_EQ(kinds, (std::vector<std::string>{"joined", "left", "joined", "left", "joined"}));
}

TEST_F(EtcdMembershipTest, MalformedRecordsAreLeftOutWithoutTheirValue) {
  auto client = Client(server_->Url());
  test::LogCapture capture(3);
  std::string error;
  const std::string prefix = NodesPrefix(cluster_);
  ASSERT_TRUE(IsOk(client->Put(prefix + "10.9.2.1", "{not json secret-ish", 0, nullptr)));
  ASSERT_TRUE(IsOk(
      client->Put(prefix + "10.9.2.2", EncodeNodeRecord(Record("10.9.2.3", "s")), 0, nullptr)));
  ASSERT_TRUE(IsOk(
      client->Put(prefix + "10.9.2.4", EncodeNodeRecord(Record("10.9.2.4", "ok")), 0, nullptr)));
  EtcdMembership follower(client, Follow());
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitSynced(kWaitMs));
  const NodesList nodes = follower.Current();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes.begin()->nodeIP, "10.9.2.4");
  EXPECT_TRUE(capture.Contains("record " + prefix + "10.9.2.1 left out: not a JSON object"));
  EXPECT_TRUE(capture.Contains("names another key"));
  for (const std::string& m : capture.Messages()) {
    EXPECT_EQ(m.find("secret-ish"), std::string::npos) << m;
  }
}

TEST_F(EtcdMembershipTest, AFollowerReadsANodeSetLargerThanGrpcsDefaultAnswer) {
  // 24,000 records of some 200 bytes: a first read of about 5 MiB. An etcd
  // of its own, so that the shared one's history stays short.
  EtcdServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const int kNodes = 24000;
  auto client = Client(server.Url(), 5000);
  for (int first = 0; first < kNodes; first += 100) {
    etcdserverpb::TxnRequest txn;
    for (int i = first; i < first + 100; ++i) {
      const std::string ip = "10.30." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      auto* put = txn.add_success()->mutable_request_put();
      put->set_key(NodeKey(cluster_, ip));
      put->set_value(EncodeNodeRecord(Record(ip, std::string(32, 'a' + i % 26))));
    }
    etcdserverpb::TxnResponse reply;
    ASSERT_TRUE(IsOk(client->Txn(txn, &reply)));
  }
  EtcdMembership follower(client, Follow());
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitSynced(kWaitMs));
  EXPECT_EQ(follower.Current().size(), static_cast<size_t>(kNodes));
}

TEST_F(EtcdMembershipTest, AFollowerCutOffKeepsItsViewAndCatchesUpAfterCompaction) {
  auto direct = Client(server_->Url());
  TcpProxy link(server_->clientPort());
  auto cutOff = Client(link.Url(), 300);
  EtcdRegistration stays(direct, cluster_, Record("10.9.3.1", "stays"), 60);
  EtcdRegistration goes(direct, cluster_, Record("10.9.3.2", "goes"), 60);
  stays.Start();
  goes.Start();
  ASSERT_TRUE(goes.WaitRegistrations(1, kWaitMs));
  EtcdMembership follower(cutOff, Follow());
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitFor([](const NodesList& n) { return n.size() == 2; }, kWaitMs));

  test::LogCapture capture(3);
  link.Cut();
  ASSERT_TRUE(Eventually([&] { return follower.Freshness().stale; }));
  // Changes while the watch is down, then a compaction past them.
  goes.Stop();
  EtcdRegistration comes(direct, cluster_, Record("10.9.3.3", "comes"), 60);
  comes.Start();
  ASSERT_TRUE(comes.WaitRegistrations(1, kWaitMs));
  std::string error;
  int64_t revision = 0;
  ASSERT_TRUE(IsOk(direct->Put("/test/" + cluster_, "bump", 0, &revision)));
  ASSERT_TRUE(IsOk(direct->Compact(revision)));
  // The outage never empties the view, and is reported once.
  const NodesList during = follower.Current();
  EXPECT_TRUE(HasNode(during, "10.9.3.1", "stays"));
  EXPECT_TRUE(HasNode(during, "10.9.3.2", "goes"));
  EXPECT_GT(follower.ViewAgeMs(), 1500);
  ASSERT_TRUE(Eventually([&] { return capture.Contains("keeping the last view (2 nodes"); }));

  link.Heal();
  ASSERT_TRUE(follower.WaitFor(
      [](const NodesList& n) {
        return n.size() == 2 && HasNode(n, "10.9.3.1", "stays") && HasNode(n, "10.9.3.3", "comes");
      },
      kWaitMs));
  ASSERT_TRUE(Eventually([&] { return !follower.Freshness().stale; }));
  int outageRecords = 0;
  for (const auto& r : capture.Records()) {
    if (r.level == 3 && r.message.find("has not answered") != std::string::npos) ++outageRecords;
  }
  EXPECT_EQ(outageRecords, 1);
  EXPECT_TRUE(capture.Contains("compacted"));
}

TEST_F(EtcdMembershipTest, AnAgentCutOffLeavesAfterItsTtlAndReturnsWithItsSession) {
  auto direct = Client(server_->Url());
  TcpProxy link(server_->clientPort());
  auto agentSide = Client(link.Url(), 300);
  EtcdMembership follower(direct, Follow());
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitSynced(kWaitMs));
  test::LogCapture capture(3);
  EtcdRegistration agent(agentSide, cluster_, Record("10.9.4.1", "mine"), 2);
  agent.Start();
  ASSERT_TRUE(
      follower.WaitFor([](const NodesList& n) { return HasNode(n, "10.9.4.1", "mine"); }, kWaitMs));
  // The follower may see the record before the agent has its put's answer:
  // the cut comes after both.
  ASSERT_TRUE(agent.WaitRegistrations(1, kWaitMs));
  link.Cut();
  ASSERT_TRUE(follower.WaitFor([](const NodesList& n) { return Lacks(n, "10.9.4.1"); }, kWaitMs));
  link.Heal();
  ASSERT_TRUE(
      follower.WaitFor([](const NodesList& n) { return HasNode(n, "10.9.4.1", "mine"); }, kWaitMs));
  EXPECT_TRUE(agent.WaitRegistrations(2, kWaitMs));
  // One record for the outage, however many tries it took.
  int outage = 0;
  for (const auto& r : capture.Records()) {
    if (r.level == 3 && r.message.find("retrying") != std::string::npos) ++outage;
    EXPECT_EQ(r.message.find("mine"), std::string::npos) << r.message;
  }
  EXPECT_EQ(outage, 1);
}

// Collects what a registration says at once.
class Notices {
 public:
  EtcdRegistration::Notice Notice() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

NodeRecord OnPort(const std::string& ip, int port, const std::string& session) {
  return NodeRecord{ip, ip, "node@" + ip, port, session};
}

// The record under `key` as etcd has it (its lease and port); false when absent.
bool Stored(EtcdClient& client, const std::string& key, EtcdKeyValue* kv, NodeRecord* record) {
  bool found = false;
  EXPECT_TRUE(IsOk(client.Get(key, kv, &found, nullptr)));
  return found && DecodeNodeRecord(kv->value, record).ok();
}

TEST_F(EtcdMembershipTest, ASecondAgentOnOneAddressIsRefusedUntilItIsFree) {
  auto client = Client(server_->Url());
  const std::string key = NodeKey(cluster_, "10.9.6.1");
  EtcdRegistration first(client, cluster_, OnPort("10.9.6.1", 47790, "first"), 60);
  first.Start();
  ASSERT_TRUE(first.WaitRegistrations(1, kWaitMs));

  Notices said;
  test::LogCapture capture(4);
  EtcdRegistration second(client, cluster_, OnPort("10.9.6.1", 47791, "second"), 60);
  second.SetNotice(said.Notice());
  second.Start();
  ASSERT_TRUE(second.WaitConflicts(1, kWaitMs));
  EXPECT_NE(said.All().find("10.9.6.1 is already registered by the agent on port 47790"),
            std::string::npos)
      << said.All();
  EXPECT_TRUE(capture.Contains("is already registered by the agent on port 47790"));
  EXPECT_EQ(said.All().find("first"), std::string::npos) << "a session in clear: " << said.All();
  EXPECT_EQ(second.lease(), 0);
  EXPECT_EQ(second.Registrations(), 0u);

  // The one refused leaves nothing behind: the first agent's record stays.
  second.Stop();
  EtcdKeyValue kv;
  NodeRecord record;
  ASSERT_TRUE(Stored(*client, key, &kv, &record));
  EXPECT_EQ(record.port, 47790);
  EXPECT_EQ(kv.lease, first.lease());

  // Once the first leaves, a waiting agent takes the address (the watch of
  // its key wakes it before its next try, a TTL on).
  EtcdRegistration third(client, cluster_, OnPort("10.9.6.1", 47792, "third"), 60);
  third.Start();
  ASSERT_TRUE(third.WaitConflicts(1, kWaitMs));
  first.Stop();
  ASSERT_TRUE(third.WaitRegistrations(1, kWaitMs));
  ASSERT_TRUE(Stored(*client, key, &kv, &record));
  EXPECT_EQ(record.port, 47792);
  EXPECT_EQ(kv.lease, third.lease());
}

TEST_F(EtcdMembershipTest, ARecordDeletedOrTakenWhileItsAgentRunsIsPutBackByTheRule) {
  auto client = Client(server_->Url());
  struct Case {
    const char* what;
    // What another process does to the running agent's record.
    std::function<void(const std::string& key)> act;
    const char* said;
    bool putBack;  // by the ownership rule; else refused until the key is free
  };
  int64_t intruderLease = 0;
  std::string error;
  ASSERT_TRUE(IsOk(client->LeaseGrant(60, &intruderLease, nullptr)));
  auto put = [&](const std::string& key, const NodeRecord& r, int64_t lease) {
    std::string e;
    ASSERT_TRUE(IsOk(client->Put(key, EncodeNodeRecord(r), lease, nullptr)));
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"deleted", [&](const std::string& k) { std::string e; int64_t n = 0; ASSERT_TRUE(IsOk(client->Delete(k, false, &n))); },
       "was deleted while this agent's lease lives; putting it back", true},
      {"the same address and port without a lease", [&](const std::string& k) { put(k, OnPort("10.9.7.1", 47700, "copy"), 0); },
       "was replaced by another process; putting it back", true},
      {"another agent's", [&](const std::string& k) { put(k, OnPort("10.9.7.1", 47999, "other"), intruderLease); },
       "was taken by the agent on port 47999", false},
  };
  // clang-format on
  const std::string key = NodeKey(cluster_, "10.9.7.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Notices said;
    // A lease of 60 s: renewed every 20 s, so only the watch of the key can
    // bring the record back within the wait below.
    EtcdRegistration agent(client, cluster_, OnPort("10.9.7.1", 47700, "mine"), 60);
    agent.SetNotice(said.Notice());
    agent.Start();
    ASSERT_TRUE(agent.WaitRegistrations(1, kWaitMs));
    c.act(key);
    ASSERT_TRUE(agent.WaitConflicts(1, kWaitMs));
    EXPECT_NE(said.All().find("record " + key + " " + c.said), std::string::npos) << said.All();
    EtcdKeyValue kv;
    NodeRecord record;
    if (c.putBack) {
      ASSERT_TRUE(agent.WaitRegistrations(2, kWaitMs));
      ASSERT_TRUE(Stored(*client, key, &kv, &record));
      EXPECT_EQ(kv.lease, agent.lease());
      EXPECT_EQ(record.session, "mine");
    } else {
      // The intruder's record stays; the agent is not registered and takes
      // its address back once the key is free.
      ASSERT_TRUE(Stored(*client, key, &kv, &record));
      EXPECT_EQ(record.port, 47999);
      EXPECT_EQ(kv.lease, intruderLease);
      int64_t n = 0;
      ASSERT_TRUE(IsOk(client->Delete(key, false, &n)));
      ASSERT_TRUE(agent.WaitRegistrations(2, kWaitMs));
      ASSERT_TRUE(Stored(*client, key, &kv, &record));
      EXPECT_EQ(record.session, "mine");
    }
    // Said once per loss.
    EXPECT_EQ(agent.Conflicts(), 1u);
    agent.Stop();
    EXPECT_FALSE(Stored(*client, key, &kv, &record));
  }
}

TEST_F(EtcdMembershipTest, AWriteWhoseReplyIsLostIsNotSentToTheNextEndpoint) {
  // Two ways to one etcd. The first forwards each write but loses its reply:
  // the client must not send it again through the second.
  struct Write {
    const char* what;
    std::function<Status(EtcdClient&, const std::string&)> send;
  };
  // clang-format off
  const std::vector<Write> writes = {
      {"put", [](EtcdClient& c, const std::string& k) { return c.Put(k, "v", 0, nullptr); }},
      {"txn", [](EtcdClient& c, const std::string& k) {
         etcdserverpb::TxnRequest txn;
         txn.add_success()->mutable_request_put()->set_key(k);
         etcdserverpb::TxnResponse reply;
         return c.Txn(txn, &reply); }},
  };
  // clang-format on
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    const std::string key = "/test/" + cluster_ + "/" + w.what;
    TcpProxy lossy(server_->clientPort());
    auto client = Client(lossy.Url() + ",127.0.0.1:" + std::to_string(server_->clientPort()), 1000);
    ASSERT_TRUE(IsOk(client->Put(key + "/warm", "v", 0, nullptr)));  // connected
    lossy.DropReplies();
    const Status sent = w.send(*client, key);
    EXPECT_EQ(sent.code(), StatusCode::kAborted) << sent.ToString();
    EXPECT_NE(sent.message().find("outcome unknown"), std::string::npos) << sent.message();
    // A read goes on to the next endpoint: the write applied, once (a
    // second put would have moved its revision past its creation).
    EtcdKeyValue kv;
    bool found = false;
    ASSERT_TRUE(IsOk(client->Get(key, &kv, &found, nullptr)));
    ASSERT_TRUE(found);
    EXPECT_EQ(kv.modRevision, kv.createRevision) << "a write applied more than once";
  }
}

TEST_F(EtcdMembershipTest, AStalledMemberIsLeftForALiveOneByTheWatchAndTheKeepAlive) {
  // Two ways to one etcd stand for two members; the first stalls: its
  // connections stay open and carry nothing.
  auto registry = std::make_shared<prometheus::Registry>();
  metrics::ScopedMetricsInstall install(registry);
  auto renewals = [&] {
    return test::SeriesValue(*registry, "bkcore_membership_lease_renewals_total",
                             {{"result", "ok"}});
  };
  TcpProxy stalls(server_->clientPort());
  const std::string both = stalls.Url() + ",127.0.0.1:" + std::to_string(server_->clientPort());
  auto direct = Client(server_->Url());
  auto followerSide = Client(both, 500);
  auto agentSide = Client(both, 1000);
  ChangeLog log;  // outlives the follower, which reports until it stops
  EtcdMembership follower(followerSide, Follow());
  follower.SetListener(log.Listener());
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitSynced(kWaitMs));
  // A lease of 5 s, renewed every 1.7 s: a renewal that waits out the stalled
  // member (1 s) still reaches the live one in time.
  EtcdRegistration agent(agentSide, cluster_, Record("10.9.8.1", "agent"), 5);
  agent.Start();
  ASSERT_TRUE(follower.WaitFor([](const NodesList& n) { return HasNode(n, "10.9.8.1", "agent"); },
                               kWaitMs));
  ASSERT_TRUE(Eventually([&] { return renewals() >= 1; }));

  stalls.Stall();
  // A change after the stall reaches the follower through the live member.
  EtcdRegistration later(direct, cluster_, Record("10.9.8.2", "later"), 60);
  later.Start();
  ASSERT_TRUE(follower.WaitFor([](const NodesList& n) { return HasNode(n, "10.9.8.2", "later"); },
                               kWaitMs));
  // Renewals go on; the lease never ran out (no re-registration, no leave).
  const double before = renewals();
  ASSERT_TRUE(Eventually([&] { return renewals() >= before + 3; }, 30000));
  EXPECT_EQ(agent.Registrations(), 1u);
  for (const MembershipChange& c : log.Changes()) {
    EXPECT_NE(c.kind, MembershipChange::kLeft) << c.record.nodeIP;
  }
  EXPECT_FALSE(follower.Freshness().stale);
  stalls.Heal();
}

TEST_F(EtcdMembershipTest, AFollowerOfAnEtcdThatStalledSaysStale) {
  // The only way to etcd stalls (sockets open, nothing forwarded); then the
  // member itself stops (SIGSTOP): both read as stale, neither empties the
  // view, and the follower is current again once etcd answers.
  EtcdServer own;
  std::string error;
  ASSERT_TRUE(own.Start(&error)) << error;
  TcpProxy link(own.clientPort());
  auto direct = Client(own.Url());
  EtcdRegistration stays(direct, cluster_, Record("10.9.9.1", "stays"), 60);
  stays.Start();
  ASSERT_TRUE(stays.WaitRegistrations(1, kWaitMs));
  struct Fault {
    const char* what;
    std::function<void()> begin;
    std::function<void()> end;
  };
  // clang-format off
  const std::vector<Fault> faults = {
      {"proxy stalled", [&] { link.Stall(); }, [&] { link.Heal(); }},
      {"member stopped", [&] { own.Pause(); }, [&] { own.Resume(); }},
  };
  // clang-format on
  auto follower = std::make_unique<EtcdMembership>(Client(link.Url(), 300), Follow());
  ASSERT_TRUE(IsOk(follower->Start()));
  ASSERT_TRUE(follower->WaitFor([](const NodesList& n) { return HasNode(n, "10.9.9.1", "stays"); },
                                kWaitMs));
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    f.begin();
    ASSERT_TRUE(Eventually([&] { return follower->Freshness().stale; }));
    EXPECT_FALSE(follower->Freshness().error.ok());
    EXPECT_TRUE(HasNode(follower->Current(), "10.9.9.1", "stays"));
    f.end();
    ASSERT_TRUE(Eventually([&] { return !follower->Freshness().stale; }, 30000));
  }
  follower->Stop();
}

// The membership series of an installed registry through a scripted
// situation: a join, a leave, etcd stopped and started again, a lost lease.
// etcd of its own, since it is stopped.
TEST(EtcdMembershipMetrics, TheViewAndTheRegistrationThroughAnOutage) {
  EtcdServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  auto registry = std::make_shared<prometheus::Registry>();
  metrics::ScopedMetricsInstall install(registry);
  auto value = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    return test::SeriesValue(*registry, name, labels);
  };
  auto changes = [&](const std::string& kind) {
    return value("bkcore_membership_changes_total", {{"change", kind}});
  };
  const std::string cluster = "metrics";
  auto client = Client(server.Url(), 300);
  EtcdMembershipOptions options;
  options.cluster = cluster;
  options.heartbeatMs = 200;
  options.staleAfterMs = 1000;
  EtcdMembership follower(client, options);
  ASSERT_TRUE(IsOk(follower.Start()));
  ASSERT_TRUE(follower.WaitSynced(kWaitMs));

  // A lease of 3 s: renewed every second.
  EtcdRegistration stays(client, cluster, Record("10.9.5.1", "stays"), 3);
  EtcdRegistration goes(client, cluster, Record("10.9.5.2", "goes"), 60);
  stays.Start();
  goes.Start();
  ASSERT_TRUE(stays.WaitRegistrations(1, kWaitMs));
  ASSERT_TRUE(goes.WaitRegistrations(1, kWaitMs));
  // The heartbeat may show the size before the follower's thread counted the
  // changes: wait for both.
  ASSERT_TRUE(Eventually(
      [&] { return value("bkcore_membership_view_nodes") == 2 && changes("joined") == 2; }));
  EXPECT_EQ(value("bkcore_membership_registered"), 1);
  EXPECT_EQ(value("bkcore_membership_view_revision"), follower.Freshness().revision);
  EXPECT_EQ(value("bkcore_membership_view_stale"), 0);
  goes.Stop();
  ASSERT_TRUE(Eventually(
      [&] { return value("bkcore_membership_view_nodes") == 1 && changes("left") == 1; }));
  EXPECT_EQ(changes("joined"), 2);
  ASSERT_TRUE(Eventually([&] {
    return value("bkcore_membership_lease_renewals_total", {{"result", "ok"}}) >= 1;
  }));

  // etcd stops: the view goes stale, keeps its node and ages.
  server.Stop();
  ASSERT_TRUE(Eventually([&] { return value("bkcore_membership_view_stale") == 1; }));
  const double age = value("bkcore_membership_view_age_seconds");
  EXPECT_GT(age, 1.0);
  ASSERT_TRUE(Eventually([&] { return value("bkcore_membership_view_age_seconds") >= age + 0.5; }));
  EXPECT_EQ(value("bkcore_membership_view_nodes"), 1);
  ASSERT_TRUE(Eventually([&] {
    return value("bkcore_membership_lease_renewals_total", {{"result", "failed"}}) >= 1;
  }));

  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return value("bkcore_membership_view_stale") == 0; }));
  EXPECT_LE(value("bkcore_membership_view_age_seconds"), 1.0);
  EXPECT_EQ(value("bkcore_membership_view_nodes"), 1);

  // etcd ends the lease under the running agent (renewing again since the
  // restart): it registers again, with its session.
  const double renewed = value("bkcore_membership_lease_renewals_total", {{"result", "ok"}});
  ASSERT_TRUE(Eventually([&] {
    return stays.lease() != 0 &&
           value("bkcore_membership_lease_renewals_total", {{"result", "ok"}}) > renewed;
  }));
  const uint64_t before = stays.Registrations();
  EXPECT_EQ(value("bkcore_membership_reregistrations_total"), static_cast<double>(before - 1));
  const double left = changes("left");
  const double joined = changes("joined");
  ASSERT_TRUE(IsOk(client->LeaseRevoke(stays.lease())));
  ASSERT_TRUE(stays.WaitRegistrations(before + 1, kWaitMs));
  EXPECT_EQ(value("bkcore_membership_reregistrations_total"), static_cast<double>(before));
  EXPECT_EQ(value("bkcore_membership_registered"), 1);
  ASSERT_TRUE(
      Eventually([&] { return changes("left") == left + 1 && changes("joined") == joined + 1; }));
  EXPECT_EQ(changes("session_changed"), 0);
  EXPECT_EQ(value("bkcore_membership_rereads_total"), 0);
  stays.Stop();
  EXPECT_EQ(value("bkcore_membership_registered"), 0);
  follower.Stop();
}

TEST(EtcdTls, MutualTlsWithTheClusterCaAndNoOtherOne) {
  char tmpl[] = "/tmp/bk-etcd-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string error;
  ASSERT_TRUE(CreateClusterCa(dir + "/ca", 30).ok());
  ASSERT_TRUE(CreateClusterCa(dir + "/other-ca", 30).ok());
  ASSERT_TRUE(IssueNodeCertificate(dir + "/ca", "127.0.0.1", dir + "/server", -60, 86400).ok());
  ASSERT_TRUE(IssueNodeCertificate(dir + "/ca", "127.0.0.2", dir + "/client", -60, 86400).ok());
  ASSERT_TRUE(
      IssueNodeCertificate(dir + "/other-ca", "127.0.0.2", dir + "/stranger", -60, 86400).ok());
  {
    EtcdServer server(TlsFiles::InDirectory(dir + "/server"));
    ASSERT_TRUE(server.Start(&error)) << error;
    auto good = Client(server.Url(), 1000, TlsFiles::InDirectory(dir + "/client"));
    EXPECT_TRUE(IsOk(good->Put("/tls", "v", 0, nullptr)));
    auto stranger = Client(server.Url(), 1000, TlsFiles::InDirectory(dir + "/stranger"));
    EXPECT_EQ(stranger->Put("/tls", "v", 0, nullptr).code(), StatusCode::kUnavailable);
    auto plain = Client(server.Url(), 1000);
    EXPECT_EQ(plain->Put("/tls", "v", 0, nullptr).code(), StatusCode::kUnavailable);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bk
