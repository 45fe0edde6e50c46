// The cluster on real network stacks: node agents on eight hosts (network
// namespaces joined by a bridge, see netns_cluster.h), the ping dispatcher on
// a host of its own, and faults injected for real: a link taken down, a
// partition, a process killed and restarted, a process stopped and resumed,
// a slow node. Checks, whatever the faults: every pass finishes by its
// request time-out plus a bound; a silent node is a time-out in the first
// pass that started after it went silent; a restarted node is seen with its
// new session within two passes; a healed node is answered within two
// passes; a LUN query from one host to another ends by its time-out.
//
// Runs in the clear, or over mutual TLS when BKCORE_CLUSTER_TLS=1 (then also:
// peers with a certificate of another CA, an expired one or none are
// refused, and the refusal is recorded without secrets). Needs root; without
// it the suite prints one "cluster suite skipped" line and is reported as
// skipped. BKCORE_CLUSTER_OUTAGE_MS lengthens the outage (default: a few
// passes), for runs outside CI.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "membership/node_membership.h"
#include "membership/ping_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/scoped_layer_install.h"
#include "platform/log/safe_output.h"
#include "platform/security/cluster_ca.h"
#include "tests/cluster/netns_cluster.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/status_assert.h"

namespace bk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using S = NodeCmdStatus;

constexpr int kHosts = 8;
constexpr int kTimeoutMs = 2000;  // request time-out of every pass
constexpr int kPeriodMs = 2500;   // longer than the time-out: passes never overlap
// What a pass or a query may take beyond its time-out on two shared cores. A
// fault that held one would hold it for TCP's time-outs (minutes) or for
// ever, far beyond this.
constexpr int kSlackMs = 10000;
constexpr int kSlowHost = 8;   // answers after kSlowMs
constexpr int kSlowMs = 400;   // a fifth of the time-out
constexpr int kQueryHost = 7;  // asks the others for LUN WWNs
constexpr int kLunTimeoutMs = 2000;

const char kTable[] = "sdb 0x5000c500a1b2c3d4\n";

bool UseTls() {
  const char* v = std::getenv("BKCORE_CLUSTER_TLS");
  return v && std::string(v) == "1";
}

int OutageMs() {
  const char* v = std::getenv("BKCORE_CLUSTER_OUTAGE_MS");
  return v ? std::atoi(v) : 0;
}

std::string Bkctl() { return bk::testing::BkctlPath(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs bkctl in the current namespace and returns its exit code.
int RunBkctl(const std::vector<std::string>& args) {
  return bk::testing::BkctlRunner().Run(args).exitCode;
}

// A pass report with the time it took (from its start to its report).
struct TimedReport {
  PingPassReport report;
  Clock::duration took{};
  Clock::time_point started;

  const PingNodeRow* Row(const std::string& ip) const {
    for (const PingNodeRow& r : report.nodes) {
      if (r.nodeIP == ip) return &r;
    }
    return nullptr;
  }
  bool Answered(const std::string& ip) const {
    const PingNodeRow* r = Row(ip);
    return r && r->cmdStatus == S::CMD_RECIEVED_RESPONSE;
  }
};

// The ping dispatcher, timing its passes and exposing its node map.
class TimedDispatcher : public PingDispatcher {
 public:
  explicit TimedDispatcher(NodeMembership* membership)
      : PingDispatcher(membership, [this](const PingPassReport& r) { Collect(r); }) {}

  void ExecuteNow() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(Clock::now());
    }
    PingDispatcher::ExecuteNow();
  }

  // The report of pass `n`, waiting for it; false when it did not come.
  bool Get(uint64_t n, TimedReport* out) {
    std::unique_lock<std::mutex> lock(mu_);
    bool came = cv_.wait_for(lock, std::chrono::milliseconds(20 * (kPeriodMs + kTimeoutMs)),
                             [&] { return reports_.size() >= n; });
    if (came) *out = reports_[n - 1];
    return came;
  }
  std::string SessionOf(const std::string& ip) {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    for (const auto& entry : nodeMap) {
      if (entry.first.nodeIP == ip) return entry.first.upSessionID;
    }
    return std::string();
  }
  uint64_t Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_.size();
  }

 private:
  void Collect(const PingPassReport& r) {
    std::lock_guard<std::mutex> lock(mu_);
    TimedReport t;
    t.report = r;
    t.started = r.pass >= 1 && r.pass <= starts_.size() ? starts_[r.pass - 1] : Clock::now();
    t.took = Clock::now() - t.started;
    reports_.push_back(t);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> starts_;
  std::vector<TimedReport> reports_;
};

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = NetnsCluster::Unavailable();
    if (!skip_.empty()) {
      std::cout << "cluster suite skipped: " << skip_ << std::endl;
      return;
    }
    std::string error;
    cluster_ = NetnsCluster::Create(kHosts, &error).release();
    ASSERT_NE(cluster_, nullptr) << error;
    // Before any thread exists: gRPC's threads inherit this namespace.
    ASSERT_TRUE(cluster_->EnterControlHost(&error)) << error;
    dir_ = ::testing::TempDir() + "/bk_cluster_" + std::to_string(getpid());
    ::mkdir(dir_.c_str(), 0700);
    std::ofstream(dir_ + "/wwn") << kTable;
    if (UseTls()) MakeCertificates();
    for (int h = 1; h <= kHosts; ++h) ASSERT_TRUE(StartAgent(h, h == kSlowHost ? kSlowMs : 0));
  }

  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    // Nothing of this run is left behind.
    const std::string mine = "bkc" + std::to_string(getpid()) + "-";
    if (DIR* d = ::opendir("/run/netns")) {
      while (dirent* e = ::readdir(d)) {
        EXPECT_NE(std::string(e->d_name).rfind(mine, 0), 0u) << "left behind: " << e->d_name;
      }
      ::closedir(d);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << "no cluster on this machine (reason above)";
    ASSERT_NE(cluster_, nullptr);
  }

  // The CA under dir_/ca and one certificate directory per host.
  static void MakeCertificates() {
    ASSERT_EQ(RunBkctl({"tls", "init", "--root", dir_ + "/ca"}), 0);
    for (int h = 0; h <= kHosts; ++h) {
      ASSERT_EQ(RunBkctl({"tls", "issue", "--root", dir_ + "/ca", "--node", NetnsCluster::Ip(h),
                          "--out", CertDir(h)}),
                0);
    }
  }
  static std::string CertDir(int host) { return dir_ + "/cert" + std::to_string(host); }
  static std::string CaDir() { return dir_ + "/ca/conf/cert"; }
  static std::string AgentLog(int host) { return dir_ + "/agent" + std::to_string(host) + ".log"; }

  // Starts (or restarts) the agent of `host` and waits for it to listen.
  static bool StartAgent(int host, int delayMs) {
    std::vector<std::string> argv = {Bkctl(),
                                     "node",
                                     "serve",
                                     "--listen",
                                     NetnsCluster::Ip(host),
                                     "--wwn-table",
                                     dir_ + "/wwn",
                                     "--delay-ms",
                                     std::to_string(delayMs)};
    if (UseTls()) {
      argv.push_back("--tls-dir");
      argv.push_back(CertDir(host));
    } else {
      argv.push_back("--insecure");  // not loopback
    }
    std::string error;
    cli::ChildProcess* p = cluster_->Spawn(host, argv, AgentLog(host), &error);
    if (!p) {
      ADD_FAILURE() << error;
      return false;
    }
    agents_[host] = p;
    if (!p->WaitForLine("node agent listening on", 10000, nullptr)) {
      ADD_FAILURE() << "agent of host " << host << " did not start: " << ReadFile(AgentLog(host));
      return false;
    }
    return true;
  }

  static std::unique_ptr<GrpcLayer> MakeLayer() {
    GrpcLayerOptions options;
    if (UseTls()) {
      options.useTls = true;
      options.tls = TlsFiles::InDirectory(CertDir(0));
    }
    return bk::test::ValueOrFailure(GrpcLayer::Create(options));
  }

  // `bkctl` from `host` with `args`: its exit code and its stdout.
  static int RunOn(int host, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {Bkctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    cli::ChildProcess* p = cluster_->Spawn(host, argv, "", &error);
    if (!p) {
      ADD_FAILURE() << error;
      return -1;
    }
    std::string line;
    while (p->ReadLine(10000, &line)) {
      if (out) *out += line + "\n";
    }
    return p->Wait();
  }

  // `bkctl lun-wwn` from `from` to `to`: its exit code and how long it took.
  static int LunQuery(int from, int to, Clock::duration* took) {
    std::vector<std::string> argv = {
        Bkctl(), "lun-wwn", "--node",    NetnsCluster::Ip(to),
        "--lun", "sdb",     "--timeout", std::to_string(kLunTimeoutMs)};
    if (UseTls()) {
      argv.push_back("--tls-dir");
      argv.push_back(CertDir(from));
    }
    auto start = Clock::now();
    std::string error;
    cli::ChildProcess* p = cluster_->Spawn(from, argv, "", &error);
    if (!p) {
      ADD_FAILURE() << error;
      return -1;
    }
    int rc = p->Wait();
    *took = Clock::now() - start;
    return rc;
  }

  // Reads report `*next` of `d` and checks it as it is read: finished, and by
  // its deadline.
  static TimedReport NextReport(TimedDispatcher& d, uint64_t* next) {
    TimedReport r;
    if (!d.Get(*next, &r)) {
      ADD_FAILURE() << "pass " << *next << " never reported";
      return r;
    }
    ++*next;
    EXPECT_TRUE(r.report.finished) << "pass " << r.report.pass;
    EXPECT_LE(r.took, std::chrono::milliseconds(kTimeoutMs + kSlackMs)) << "pass " << r.report.pass;
    return r;
  }

  static std::string skip_;
  static NetnsCluster* cluster_;
  static std::string dir_;
  static cli::ChildProcess* agents_[kHosts + 1];
};

std::string ClusterTest::skip_;
NetnsCluster* ClusterTest::cluster_ = nullptr;
std::string ClusterTest::dir_;
cli::ChildProcess* ClusterTest::agents_[kHosts + 1] = {};

std::string Ip(int h) { return NetnsCluster::Ip(h); }

std::vector<std::string> AllHosts() {
  std::vector<std::string> ips;
  for (int h = 1; h <= kHosts; ++h) ips.push_back(Ip(h));
  return ips;
}

TEST_F(ClusterTest, FaultsNeverHoldAPassAndNodesThatComeBackAreAnsweredWithinTwoPasses) {
  auto layer = MakeLayer();
  ASSERT_NE(layer, nullptr);
  ScopedLayerInstall installed(layer.get());
  NodeMembership membership(AllHosts(), kTimeoutMs);
  TimedDispatcher d(&membership);

  uint64_t next = 1;
  auto nextReport = [&]() { return NextReport(d, &next); };
  // Waits until the membership round started by the pass just read has
  // finished, so that the next pass pings what this one saw.
  auto settle = [&]() { EXPECT_TRUE(membership.WaitRoundsFinished(next, 5 * kTimeoutMs)); };

  d.Start(kPeriodMs, kTimeoutMs);
  TimedReport r = nextReport();
  for (int h = 1; h <= kHosts; ++h) EXPECT_TRUE(r.Answered(Ip(h))) << Ip(h);  // slow one too
  settle();
  const std::string oldSession = d.SessionOf(Ip(5));
  ASSERT_FALSE(oldSession.empty());

  // Faults, all at once between two passes.
  std::string error;
  ASSERT_TRUE(cluster_->SetLink(1, false, &error)) << error;  // cable pulled
  ASSERT_TRUE(cluster_->Partition({2, 3}, &error)) << error;  // 2 and 3 apart
  ASSERT_EQ(::kill(agents_[4]->pid(), SIGSTOP), 0);           // hung: sockets open
  ASSERT_EQ(::kill(agents_[5]->pid(), SIGKILL), 0);           // crashed
  agents_[5]->Wait();

  // The first pass started after the faults (one that started while they
  // were made is only held to its deadline): the silent nodes are time-outs
  // in it, the killed one a time-out or a failed send; the others answer.
  const uint64_t faultsFrom = d.Started();
  do {
    r = nextReport();
  } while (r.report.pass <= faultsFrom && !::testing::Test::HasFailure());
  for (int h : {1, 2, 3, 4}) {
    const PingNodeRow* row = r.Row(Ip(h));
    ASSERT_NE(row, nullptr) << Ip(h);
    EXPECT_STREQ(CmdStatusText(row->cmdStatus), CmdStatusText(S::CMD_RESPOND_TIMEOUT)) << Ip(h);
  }
  ASSERT_NE(r.Row(Ip(5)), nullptr);
  EXPECT_TRUE(r.Row(Ip(5))->cmdStatus == S::CMD_RESPOND_TIMEOUT ||
              r.Row(Ip(5))->cmdStatus == S::CMD_SEND_FAILED)
      << CmdStatusText(r.Row(Ip(5))->cmdStatus);
  for (int h : {6, 7, 8}) EXPECT_TRUE(r.Answered(Ip(h))) << Ip(h);

  // LUN queries across the faults end by their time-out; within a side of
  // the partition, and to healthy hosts, they are answered.
  struct Query {
    int from, to, rc;
  };
  // clang-format off
  const std::vector<Query> queries = {
      {kQueryHost, 1, 1},  // link down
      {kQueryHost, 2, 1},  // partitioned away
      {kQueryHost, 4, 1},  // stopped
      {kQueryHost, 5, 1},  // killed
      {2,          3, 0},  // same side of the partition
      {kQueryHost, 6, 0},  // healthy
      {kQueryHost, kSlowHost, 0},  // slow, within the time-out
  };
  // clang-format on
  for (const Query& q : queries) {
    Clock::duration took;
    EXPECT_EQ(LunQuery(q.from, q.to, &took), q.rc) << Ip(q.from) << " -> " << Ip(q.to);
    EXPECT_LE(took, std::chrono::milliseconds(kLunTimeoutMs + kSlackMs))
        << Ip(q.from) << " -> " << Ip(q.to);
  }

  // The outage lasts a few passes (or what the run asks for); every pass
  // still ends by its deadline.
  const auto outageEnd = Clock::now() + std::chrono::milliseconds(OutageMs());
  do {
    r = nextReport();
  } while (Clock::now() < outageEnd || next <= 4);
  for (int h : {1, 2, 3, 4, 5}) EXPECT_FALSE(r.Answered(Ip(h))) << Ip(h);

  // Heal everything and restart the killed agent with a new session.
  ASSERT_TRUE(cluster_->SetLink(1, true, &error)) << error;
  ASSERT_TRUE(cluster_->Heal(&error)) << error;
  ASSERT_EQ(::kill(agents_[4]->pid(), SIGCONT), 0);
  ASSERT_TRUE(StartAgent(5, 0));
  const auto healed = Clock::now();
  const uint64_t startedBefore = d.Started();

  // Within the two passes that start after the heal, every node answers, the
  // restarted one with its new session.
  bool all = false;
  for (uint64_t pass = next; pass <= startedBefore + 2 && !all; ++pass) {
    r = nextReport();
    all = true;
    for (int h = 1; h <= kHosts; ++h) all = all && r.Answered(Ip(h));
  }
  EXPECT_TRUE(all) << "not every node answered within two passes of the heal";
  const std::string newSession = d.SessionOf(Ip(5));
  EXPECT_FALSE(newSession.empty());
  EXPECT_NE(newSession, oldSession);
  std::cout << "healed after " << (OutageMs() ? OutageMs() : 0) << " ms asked outage; answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - healed).count()
            << " ms after the heal, in pass " << r.report.pass - startedBefore << " after it"
            << std::endl;

  d.Stop();
  d.Flush();
  layer->Shutdown();
}

// An outage of a single pass heals as fast as a long one: a host cut off by a
// partition, and one whose link is down, for one pass only are answered
// within the two passes that start after the network healed (their
// connections may still hold that pass's request in TCP back-off).
TEST_F(ClusterTest, AnOutageOfOnePassIsAnsweredWithinTwoPassesOfItsEnd) {
  auto layer = MakeLayer();
  ASSERT_NE(layer, nullptr);
  ScopedLayerInstall installed(layer.get());
  NodeMembership membership(AllHosts(), kTimeoutMs);
  TimedDispatcher d(&membership);
  uint64_t next = 1;
  d.Start(kPeriodMs, kTimeoutMs);
  TimedReport r = NextReport(d, &next);
  for (int h = 1; h <= kHosts; ++h) ASSERT_TRUE(r.Answered(Ip(h))) << Ip(h);
  ASSERT_TRUE(membership.WaitRoundsFinished(next, 5 * kTimeoutMs));

  std::string error;
  ASSERT_TRUE(cluster_->Partition({2}, &error)) << error;
  ASSERT_TRUE(cluster_->SetLink(1, false, &error)) << error;
  const uint64_t cutFrom = d.Started();  // a pass started meanwhile may have got through
  do {
    r = NextReport(d, &next);
  } while (r.report.pass <= cutFrom && !::testing::Test::HasFailure());
  for (int h : {1, 2}) EXPECT_FALSE(r.Answered(Ip(h))) << Ip(h);  // the one pass cut off
  ASSERT_TRUE(cluster_->SetLink(1, true, &error)) << error;
  ASSERT_TRUE(cluster_->Heal(&error)) << error;
  const uint64_t startedBefore = d.Started();

  bool all = false;
  for (uint64_t pass = next; pass <= startedBefore + 2 && !all; ++pass) {
    r = NextReport(d, &next);
    all = true;
    for (int h = 1; h <= kHosts; ++h) all = all && r.Answered(Ip(h));
  }
  EXPECT_TRUE(all) << "not every node answered within two passes of a one-pass outage";
  std::cout << "one-pass outage: answered in pass " << r.report.pass - startedBefore
            << " after the heal" << std::endl;
  d.Stop();
  d.Flush();
  layer->Shutdown();
}

// `bkctl dispatch` itself, from the control host, sees every host answer.
TEST_F(ClusterTest, TheDispatchCommandSeesEveryHost) {
  std::string nodes;
  for (int h = 1; h <= kHosts; ++h) nodes += (h > 1 ? "," : "") + Ip(h);
  std::vector<std::string> args = {"dispatch", "--nodes", nodes,       "--passes", "2",
                                   "--period", "300",     "--timeout", "800",      "--json"};
  if (UseTls()) {
    args.push_back("--tls-dir");
    args.push_back(CertDir(0));
  }
  std::string out;
  ASSERT_EQ(RunOn(0, args, &out), 0) << out;
  // The last pass's line: every host answered.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string last = out.substr(out.rfind('\n') + 1);  // npos + 1 == 0
  size_t answered = 0;
  for (size_t at = last.find("CMD_RECIEVED_RESPONSE"); at != std::string::npos;
       at = last.find("CMD_RECIEVED_RESPONSE", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, static_cast<size_t>(kHosts)) << out;
}

// Over mutual TLS, a caller whose certificate comes from another CA, has
// expired, or who has none, is refused; the agent records each refusal, and
// no secret (its session, a key) appears in the record.
TEST_F(ClusterTest, PeersWithoutAValidClusterCertificateAreRefusedAndRecorded) {
  if (!UseTls()) GTEST_SKIP() << "runs over mutual TLS only";
  const int target = 6;
  const std::string other = dir_ + "/other";
  ASSERT_EQ(RunBkctl({"tls", "init", "--root", other}), 0);
  ASSERT_EQ(RunBkctl({"tls", "issue", "--root", other, "--node", Ip(0), "--out", other + "/c"}), 0);
  // The caller trusts the cluster's CA (it is public), so the agent gets to
  // judge the caller's certificate.
  std::filesystem::copy_file(CaDir() + "/ca.crt", other + "/c/ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  const Status expired =
      IssueNodeCertificate(CaDir(), Ip(0), dir_ + "/expired", -2 * 86400, -86400);
  ASSERT_TRUE(expired.ok()) << expired.ToString();
  const std::string before = ReadFile(AgentLog(target));

  struct Case {
    const char* name;
    std::vector<std::string> tls;
    int rc;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"cluster certificate",   {"--tls-dir", CertDir(0)},       0},
      {"another CA",            {"--tls-dir", other + "/c"},     2},  // bkctl's own start-up check
      {"expired certificate",   {"--tls-dir", dir_ + "/expired"}, 1},
      {"no certificate",        {},                               1},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<std::string> args = {"node", "identify", "--node", Ip(target), "--timeout", "2000"};
    args.insert(args.end(), c.tls.begin(), c.tls.end());
    std::string out;
    EXPECT_EQ(RunOn(0, args, &out), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_NE(out.find("nodeIP=" + Ip(target)), std::string::npos) << out;
    }
  }

  // An identify request through a layer of `files`: its completion.
  struct Resume : HandlerResume {
    std::promise<std::pair<ResumeStatus, std::string>>* p;
    void operator()(std::string payload, ResumeStatus status) override {
      p->set_value({status, payload});
    }
  };
  auto identifyThrough = [&](const TlsFiles& files) {
    GrpcLayerOptions options;
    options.useTls = true;
    options.tls = files;
    auto layer = bk::test::ValueOrFailure(GrpcLayer::Create(options));
    std::promise<std::pair<ResumeStatus, std::string>> done;
    auto* resume = new Resume;
    resume->p = &done;
    BasicCommand identify;
    identify.set_commandcode(kNodeAgentIdentify);
    std::future<std::pair<ResumeStatus, std::string>> answered = done.get_future();
    // A connection that cannot be set up is refused at once (its resume ends
    // unanswered): the same outcome as a time-out for the caller.
    std::pair<ResumeStatus, std::string> result{RESUME_TIMEOUT, ""};
    if (layer->SendRequest(layer->GetConnection(Ip(target)), kNodeAgentService,
                           identify.SerializeAsString(), resume, 0, 3000)) {
      result = answered.get();
    }
    layer->Shutdown();
    return result;
  };

  // bkctl refuses the mismatched files before it connects; a caller that
  // sends them anyway (the layer alone does not check them) is refused by
  // the agent.
  EXPECT_EQ(identifyThrough(TlsFiles::InDirectory(other + "/c")).first, RESUME_TIMEOUT);

  // The agent's own session, in clear, through the layer.
  const auto reply = identifyThrough(TlsFiles::InDirectory(CertDir(0)));
  ASSERT_EQ(reply.first, RESUME_OK);
  BasicCommand answer;
  ASSERT_TRUE(answer.ParseFromString(reply.second));
  const std::string session =
      answer.GetExtension(GenericReply::cmd).GetExtension(NodeIdentity::identity).upsessionid();
  ASSERT_FALSE(session.empty());

  const std::string log = ReadFile(AgentLog(target)).substr(before.size());
  std::cout << "agent record of the refusals:\n" << log << std::endl;
  size_t refusals = 0;
  for (size_t at = log.find("TLS handshake refused"); at != std::string::npos;
       at = log.find("TLS handshake refused", at + 1)) {
    ++refusals;
  }
  EXPECT_GE(refusals, 3u) << log;  // one per refused caller
  EXPECT_EQ(log.find(session), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace bk
