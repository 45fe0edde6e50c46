// End to end: the ping dispatcher over the real gRPC layer, against node
// agents running as `bkctl node serve` processes on 127.0.0.2 .. 127.0.0.7.
// One agent is killed while its ping is outstanding, one restarts with a new
// session, one joins; the node map and the pass reports follow. Passes are
// run by hand and each is awaited through its report, so nothing depends on
// timing. A second test runs `bkctl dispatch` itself.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "membership/node_membership.h"
#include "membership/ping_dispatcher.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/scoped_layer_install.h"
#include "tests/dispatch/report_collector.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/status_assert.h"

namespace bk {
namespace test {
namespace {

using Agent = bk::testing::ServeProcess;

// `bkctl node serve` on `ip`:`port`, answering after `delayMs`; null when
// it did not start.
std::unique_ptr<Agent> StartAgent(const std::string& ip, int port, int delayMs = 0) {
  auto agent = std::make_unique<Agent>();
  if (!agent->Start(ip, port, {"--delay-ms", std::to_string(delayMs)})) return nullptr;
  return agent;
}

// Starts agents on `ips` sharing one free port (retrying another port when
// one of them cannot bind it). `delays` gives per-IP reply delays.
int StartAgents(const std::vector<std::string>& ips, const std::map<std::string, int>& delays,
                std::map<std::string, std::unique_ptr<Agent>>* agents) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    agents->clear();
    const int port = bk::testing::FreePort("127.0.0.2");
    bool ok = port != 0;
    for (const std::string& ip : ips) {
      if (!ok) break;
      auto d = delays.find(ip);
      auto agent = StartAgent(ip, port, d == delays.end() ? 0 : d->second);
      ok = agent != nullptr;
      (*agents)[ip] = std::move(agent);
    }
    if (ok) return port;
  }
  agents->clear();
  return 0;
}

// The dispatcher, with its node map readable by the test.
class WatchedDispatcher : public PingDispatcher {
 public:
  using PingDispatcher::PingDispatcher;
  NodeMap Map() {
    boost::lock_guard<boost::mutex> lock(nodeMapMutex);
    return nodeMap;
  }
};

std::string SessionOf(const NodeMap& map, const std::string& ip) {
  ClusterNodeID key;
  key.nodeIP = ip;
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->first.upSessionID;
}

const char kN2[] = "127.0.0.2";
const char kN3[] = "127.0.0.3";
const char kN4[] = "127.0.0.4";
const char kN5[] = "127.0.0.5";
const char kN6[] = "127.0.0.6";
const char kN7[] = "127.0.0.7";

TEST(DispatchEndToEnd, KilledRestartedAndAddedAgents) {
  using S = NodeCmdStatus;
  LogCapture capture(2);
  std::map<std::string, std::unique_ptr<Agent>> agents;
  // 127.0.0.3 answers late, so that its ping is still outstanding when it is killed.
  const int port = StartAgents({kN2, kN3, kN4, kN5, kN6}, {{kN3, 1500}}, &agents);
  ASSERT_NE(port, 0) << "could not start the node agents";

  GrpcLayerOptions options;
  options.nodePort = port;
  std::unique_ptr<GrpcLayer> layer = bk::test::ValueOrFailure(GrpcLayer::Create(options));
  ASSERT_NE(layer, nullptr);
  ScopedLayerInstall installed(layer.get());

  const int timeoutMs = 10000;
  NodeMembership membership({kN2, kN3, kN4, kN5, kN6}, timeoutMs);
  ReportCollector reports;
  WatchedDispatcher d(&membership, reports.Sink());
  uint64_t rounds = 1;
  // Each pass is awaited through its report and its membership round (the
  // one its GetNodes started), so the next pass sees a settled membership.
  auto awaitPass = [&](uint64_t pass) {
    PingPassReport r = reports.Get(pass, 3 * timeoutMs);
    EXPECT_TRUE(membership.WaitRoundsFinished(++rounds, 3 * timeoutMs));
    return r;
  };

  d.Start(3600 * 1000, timeoutMs);  // the alarm never fires during the test
  awaitPass(1);
  NodeMap map = d.Map();
  ASSERT_EQ(map.size(), 5u);
  const std::string s2 = SessionOf(map, kN2), s3 = SessionOf(map, kN3), s4 = SessionOf(map, kN4),
                    s5 = SessionOf(map, kN5), s6 = SessionOf(map, kN6);
  ExpectReport(reports.Get(1), 1, true,
               {{kN2, s2, S::CMD_RECIEVED_RESPONSE},
                {kN3, s3, S::CMD_RECIEVED_RESPONSE},
                {kN4, s4, S::CMD_RECIEVED_RESPONSE},
                {kN5, s5, S::CMD_RECIEVED_RESPONSE},
                {kN6, s6, S::CMD_RECIEVED_RESPONSE}});

  // Killed while its ping is outstanding: the ping ends as a time-out.
  d.ExecuteNow();
  agents[kN3]->Stop(SIGKILL);
  ExpectReport(awaitPass(2), 2, true,
               {{kN2, s2, S::CMD_RECIEVED_RESPONSE},
                {kN3, s3, S::CMD_RESPOND_TIMEOUT},
                {kN4, s4, S::CMD_RECIEVED_RESPONSE},
                {kN5, s5, S::CMD_RECIEVED_RESPONSE},
                {kN6, s6, S::CMD_RECIEVED_RESPONSE}});
  EXPECT_TRUE(capture.Has(3, "Got timeout for request to node: 127.0.0.3"));

  // It has left the membership: erased.
  d.ExecuteNow();
  ExpectReport(awaitPass(3), 3, true,
               {{kN2, s2, S::CMD_RECIEVED_RESPONSE},
                {kN4, s4, S::CMD_RECIEVED_RESPONSE},
                {kN5, s5, S::CMD_RECIEVED_RESPONSE},
                {kN6, s6, S::CMD_RECIEVED_RESPONSE}});
  EXPECT_EQ(d.Map().size(), 4u);

  // 127.0.0.4 restarts with a new session. The next pass still knows the old
  // one: the new agent answers with a session mismatch.
  agents[kN4]->Stop(SIGTERM);
  agents[kN4] = StartAgent(kN4, port);
  ASSERT_TRUE(agents[kN4]);
  // Wait (bounded) until the layer's channel to it has left its failure
  // state, so that the ping reaches the new agent instead of failing to send.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (layer->GetConnection(kN4).IsEmpty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  d.ExecuteNow();
  ExpectReport(awaitPass(4), 4, true,
               {{kN2, s2, S::CMD_RECIEVED_RESPONSE},
                {kN4, s4, S::CMD_RESPOND_MISMATCH},
                {kN5, s5, S::CMD_RECIEVED_RESPONSE},
                {kN6, s6, S::CMD_RECIEVED_RESPONSE}});
  EXPECT_TRUE(capture.Has(2, "Got FailureDueToSessionMismatch for node: 127.0.0.4"));

  // The membership has its new session: the entry, not waiting, is replaced
  // at once and answered in the same pass.
  d.ExecuteNow();
  map = d.Map();
  const std::string s4b = SessionOf(map, kN4);
  EXPECT_NE(s4b, s4);
  EXPECT_FALSE(s4b.empty());
  ExpectReport(awaitPass(5), 5, true,
               {{kN2, s2, S::CMD_RECIEVED_RESPONSE},
                {kN4, s4b, S::CMD_RECIEVED_RESPONSE},
                {kN5, s5, S::CMD_RECIEVED_RESPONSE},
                {kN6, s6, S::CMD_RECIEVED_RESPONSE}});

  // A node joins: its address becomes a candidate; the round the next pass
  // starts finds it, and the pass after sends to it.
  agents[kN7] = StartAgent(kN7, port);
  ASSERT_TRUE(agents[kN7]);
  membership.AddCandidate(kN7);
  d.ExecuteNow();
  awaitPass(6);
  d.ExecuteNow();
  PingPassReport last = awaitPass(7);
  map = d.Map();
  ASSERT_EQ(map.size(), 5u);
  const std::string s7 = SessionOf(map, kN7);
  ExpectReport(last, 7, true,
               {{kN2, s2, S::CMD_RECIEVED_RESPONSE},
                {kN4, s4b, S::CMD_RECIEVED_RESPONSE},
                {kN5, s5, S::CMD_RECIEVED_RESPONSE},
                {kN6, s6, S::CMD_RECIEVED_RESPONSE},
                {kN7, s7, S::CMD_RECIEVED_RESPONSE}});
  for (const auto& e : map) {
    EXPECT_EQ(e.second.nodeStatus, S::NODE_REGULAR);
    EXPECT_EQ(e.first.registerName, "node@" + e.first.nodeIP);
    EXPECT_EQ(e.first.managementIP, e.first.nodeIP);
  }

  d.Stop();
  d.Flush();
  layer->Shutdown();
  EXPECT_EQ(reports.Count(), 7u);  // one report per pass, each finished
  // No session reached a record in clear.
  for (const auto& r : capture.Records()) {
    for (const std::string& s : {s2, s3, s4, s4b, s5, s6, s7}) {
      EXPECT_EQ(r.message.find(s), std::string::npos) << r.message;
    }
  }
}

// ---- bkctl dispatch as a person runs it ----

using bk::testing::BkctlOutcome;

// Runs bkctl with `args` (plain words separated by blanks), bounded so that
// a case that never ends fails instead of hanging.
BkctlOutcome RunBkctl(const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  bk::testing::BkctlRunner run;
  run.SetBound(60);
  return run.Run(words);
}

TEST(DispatchEndToEnd, BkctlDispatchPrintsOneReportPerPass) {
  std::map<std::string, std::unique_ptr<Agent>> agents;
  const int port = StartAgents({kN2, kN5}, {}, &agents);
  ASSERT_NE(port, 0);
  const std::string where = " --port " + std::to_string(port);

  // JSON: one object per pass; the candidate without an agent is no member.
  // The last pass is awaited, so it finishes; an earlier one finishes unless
  // the next began first (a slow machine), and then shows what still waited.
  BkctlOutcome run = RunBkctl("dispatch --nodes 127.0.0.2,127.0.0.5,127.0.0.6" + where +
                              " --period 1000 --timeout 3000 --passes 2 --json");
  EXPECT_EQ(run.exitCode, 0);
  std::istringstream lines(run.out);
  std::string line;
  int pass = 0;
  while (std::getline(lines, line)) {
    Json::Value v;
    std::istringstream in(line);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << line;
    ++pass;
    EXPECT_EQ(v["pass"].asInt(), pass);
    const bool finished = v["finished"].asBool();
    if (pass == 2) {
      EXPECT_TRUE(finished);
    }
    ASSERT_EQ(v["nodes"].size(), 2u);
    EXPECT_EQ(v["nodes"][0]["nodeIP"].asString(), kN2);
    EXPECT_EQ(v["nodes"][1]["nodeIP"].asString(), kN5);
    for (const Json::Value& node : v["nodes"]) {
      const std::string status = node["cmdStatus"].asString();
      if (finished) {
        EXPECT_EQ(status, "CMD_RECIEVED_RESPONSE") << line;
      } else {
        EXPECT_TRUE(status == "CMD_RECIEVED_RESPONSE" || status == "CMD_WAITING_FOR_RESPONSE")
            << line;
      }
      EXPECT_EQ(node["nodeStatus"].asString(), "NODE_REGULAR");
      EXPECT_EQ(node["session"].asString().substr(0, 8), "********");
      EXPECT_EQ(node["registerName"].asString(), "node@" + node["nodeIP"].asString());
    }
  }
  EXPECT_EQ(pass, 2);

  // Tables.
  run = RunBkctl("dispatch --nodes 127.0.0.2" + where + " --timeout 3000 --passes 1");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.rfind("pass 1: 1 node\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("127.0.0.2  node@127.0.0.2  ********"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("pass 1 finished: every node answered, failed or timed out\n"),
            std::string::npos)
      << run.out;

  // Usage errors.
  for (const std::string& args :
       {std::string("dispatch"), std::string("dispatch --nodes 127.0.0.2,nohost"),
        std::string("dispatch --nodes 127.0.0.2 --period 0"),
        std::string("dispatch --nodes 127.0.0.2 --timeout -5"),
        std::string("dispatch --nodes 127.0.0.2 --passes -1"),
        std::string("dispatch --nodes 127.0.0.2 --port 70000")}) {
    run = RunBkctl(args);
    EXPECT_EQ(run.exitCode, 2) << args;
    EXPECT_EQ(run.out, "") << args;
  }
}

}  // namespace
}  // namespace test
}  // namespace bk
