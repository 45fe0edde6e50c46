// bkctl against a real etcd: agents register and leave, a second agent on a
// registered address is refused, the dispatcher (on each record's port) and
// `members` follow them, an unreachable or stalled etcd ends each command
// with its cause, malformed endpoint lists and [Cluster] values are usage
// errors, and an etcd whose certificate another CA signed is named with its
// problem.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/comm/tls_files.h"
#include "platform/etcd/etcd_client.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/etcd_server.h"
#include "tests/support/refusing_port.h"
#include "tests/support/tcp_proxy.h"

namespace bk {
namespace {

using testing::BkctlOutcome;
using testing::BkctlRunner;
using testing::ParseJson;
using testing::ServeProcess;

template <typename F>
bool Eventually(F done, int ms = 15000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // poll interval
  }
  return done();
}

class MembersCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::EtcdServer::Shared();
    ASSERT_NE(server_, nullptr);
    cluster_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::vector<std::string> Etcd() const {
    return {"--members", server_->Url(), "--cluster", cluster_};
  }
  // The members list as JSON.
  Json::Value List() const {
    std::vector<std::string> args = {"members", "list", "-o", "json"};
    for (const auto& a : Etcd()) args.push_back(a);
    const BkctlOutcome o = runner_.Run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return ParseJson(o.out);
  }
  std::string SessionOf(const std::string& ip) const {
    const Json::Value list = List();
    for (const Json::Value& n : list["nodes"]) {
      if (n["nodeIP"].asString() == ip) return n["session"].asString();
    }
    return "";
  }

  test::EtcdServer* server_ = nullptr;
  std::string cluster_;
  BkctlRunner runner_;
};

TEST_F(MembersCliTest, MalformedEndpointsAndClusterValuesAreUsageErrors) {
  const std::string root = runner_.dir() + "/root";
  std::filesystem::create_directories(root + "/conf");
  struct Case {
    std::vector<std::string> args;
    const char* ini;  // bkcore.ini of --root, when not null
    const char* message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"members", "list", "--members", "127.0.0.1:2379"}, nullptr, "etcd://"},
      {{"members", "list", "--members", "etcd://127.0.0.1:2379,,127.0.0.2:2379"}, nullptr, "empty endpoint"},
      {{"members", "list", "--members", "etcd://etcd.example:2379"}, nullptr, "not an IP address"},
      {{"members", "list", "--members", "etcd://127.0.0.1:99999"}, nullptr, "1..65535"},
      {{"members", "list", "--members", "etcd://10.0.0.1:2379"}, nullptr, "refusing plaintext"},
      {{"members", "list", "--members", "etcd://127.0.0.1:2379", "--cluster", "a/b"}, nullptr, "not a cluster name"},
      {{"members", "list"}, nullptr, "--members is required"},
      {{"node", "serve", "--listen", "127.0.0.1", "--members", "etcd://127.0.0.1"}, nullptr, "no port"},
      {{"dispatch", "--members", "etcd:/127.0.0.1:2379"}, nullptr, "etcd://"},
      {{"dispatch"}, nullptr, "--nodes or --members is required"},
      {{"dispatch", "--nodes", "127.0.0.2", "--members", "etcd://127.0.0.1:2379"}, nullptr, "not both"},
      {{"members", "list", "--root", root}, "[Cluster]\nmembers = etcd://127.0.0.1:2379;127.0.0.2:2379\n", "[Cluster] members"},
      {{"members", "list", "--root", root}, "[Cluster]\nmembers = etcd://127.0.0.1:2379\nname = two words\n", "[Cluster] name"},
  };
  // clang-format on
  for (const Case& c : cases) {
    if (c.ini) std::ofstream(root + "/conf/bkcore.ini") << c.ini;
    const BkctlOutcome o = runner_.Run(c.args);
    EXPECT_EQ(o.exitCode, 2) << c.args[0] << " " << c.ini << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
}

TEST_F(MembersCliTest, AgentsRegisterLeaveCleanlyAndVanishAfterTheirTtlWhenKilled) {
  ServeProcess a;
  ServeProcess b;
  std::vector<std::string> args = Etcd();
  // A lease of 10 s: the look right after the SIGKILL has that long.
  args.insert(args.end(), {"--lease-ttl", "10", "--register-name", "alpha"});
  ASSERT_NE(a.StartAnyPort("127.0.0.2", args), 0);
  ASSERT_NE(b.StartAnyPort("127.0.0.3", Etcd()), 0);
  ASSERT_TRUE(Eventually([&] { return List()["nodes"].size() == 2; }));
  const Json::Value list = List();
  EXPECT_EQ(list["cluster"].asString(), cluster_);
  const Json::Value& alpha = list["nodes"][0];
  EXPECT_EQ(alpha["nodeIP"].asString(), "127.0.0.2");
  EXPECT_EQ(alpha["registerName"].asString(), "alpha");
  EXPECT_EQ(alpha["session"].asString().substr(0, 9), "********#");  // masked

  // SIGTERM revokes the lease: gone at the next look.
  b.Stop();
  EXPECT_EQ(List()["nodes"].size(), 1u);
  // SIGKILL leaves the lease to expire (10 s).
  a.Kill(SIGKILL);
  EXPECT_EQ(List()["nodes"].size(), 1u);
  EXPECT_TRUE(Eventually([&] { return List()["nodes"].size() == 0; }, 60000));
}

TEST_F(MembersCliTest, DispatchReachesEachMemberOnThePortOfItsRecord) {
  // Two agents on ports of their own, neither the default one: without
  // --port each is reached on the port its record names.
  ServeProcess first;
  ServeProcess second;
  ASSERT_NE(first.StartAnyPort("127.0.0.4", Etcd()), 0);
  ASSERT_NE(second.StartAnyPort("127.0.0.14", Etcd()), 0);
  ASSERT_TRUE(Eventually([&] { return List()["nodes"].size() == 2; }));
  // A time-out no loaded machine reaches: every ping is answered.
  std::vector<std::string> args = {"dispatch",  "--passes", "2",  "--period", "200",
                                   "--timeout", "10000",    "-o", "json"};
  for (const auto& a : Etcd()) args.push_back(a);
  const BkctlOutcome o = runner_.Run(args);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  int passes = 0;
  while (std::getline(lines, line)) {
    const Json::Value pass = ParseJson(line);
    ASSERT_EQ(pass["nodes"].size(), 2u) << line;
    for (const Json::Value& node : pass["nodes"]) {
      EXPECT_EQ(node["session"].asString(), SessionOf(node["nodeIP"].asString()));
      EXPECT_EQ(node["cmdStatus"].asString(), "CMD_RECIEVED_RESPONSE") << line;
    }
    ++passes;
  }
  EXPECT_EQ(passes, 2);
  EXPECT_NE(o.err.find("2 passes, 4 replies, 0 time-outs, 0 send failures"), std::string::npos)
      << o.err;
}

TEST_F(MembersCliTest, ASecondAgentOnATakenAddressIsRefused) {
  ServeProcess first;
  const int port = first.StartAnyPort("127.0.0.6", Etcd());
  ASSERT_NE(port, 0);
  ASSERT_TRUE(Eventually([&] { return !SessionOf("127.0.0.6").empty(); }));
  const std::string session = SessionOf("127.0.0.6");
  const std::string err = runner_.dir() + "/second.err";
  {
    ServeProcess second;
    ASSERT_NE(second.StartAnyPort("127.0.0.6", Etcd(), err), 0);
    const std::string expected =
        "127.0.0.6 is already registered by the agent on port " + std::to_string(port);
    EXPECT_TRUE(Eventually([&] {
      return testing::ReadText(err).find(expected) != std::string::npos;
    })) << testing::ReadText(err);
    // Its clean stop leaves the first agent's record in place.
  }
  const Json::Value list = List();
  ASSERT_EQ(list["nodes"].size(), 1u);
  EXPECT_EQ(list["nodes"][0]["port"].asInt(), port);
  EXPECT_EQ(list["nodes"][0]["session"].asString(), session);
}

using test::RefusingPort;

// etcd unreachable (nothing listening) and stalled (connections accepted,
// nothing answered), under every command that reads it: each ends in its
// time, naming the endpoint and the cause.
TEST_F(MembersCliTest, AnUnreachableOrStalledEtcdEndsEveryCommandWithItsCause) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  test::TcpProxy stalled(server_->clientPort());
  stalled.Stall();
  const std::string refusingAt = "127.0.0.1:" + std::to_string(refusing.port());
  const std::string stalledAt = "127.0.0.1:" + std::to_string(stalled.port());
  struct Case {
    std::vector<std::string> command;
    std::string endpoint;
    int exitCode;
    std::string cause;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{"members", "list"},              refusingAt, 1, refusingAt + " refused the connection"},
      {{"members", "watch"},             refusingAt, 1, refusingAt + " refused the connection"},
      {{"dispatch", "--passes", "1"},    refusingAt, 3, "etcd is unreachable (" },
      {{"members", "list"},              stalledAt,  1, stalledAt + " did not answer within the request time-out"},
      {{"members", "watch"},             stalledAt,  1, stalledAt + " did not answer within the request time-out"},
      {{"dispatch", "--passes", "1"},    stalledAt,  3, stalledAt + " did not answer within the request time-out"},
  };
  // clang-format on
  BkctlRunner bounded;
  bounded.SetBound(60);  // a hang fails the case (exit 124)
  for (const Case& c : cases) {
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"--members", "etcd://" + c.endpoint, "--cluster", cluster_});
    const BkctlOutcome o = bounded.Run(args);
    const std::string what = c.command[0] + " " + c.command[1] + " at " + c.endpoint;
    EXPECT_EQ(o.exitCode, c.exitCode) << what << ": " << o.err;
    EXPECT_NE(o.err.find(c.cause), std::string::npos) << what << ": " << o.err;
    EXPECT_NE(o.err.find(c.endpoint), std::string::npos) << what << ": " << o.err;
    EXPECT_EQ(o.err.find("no candidate node"), std::string::npos) << what << ": " << o.err;
  }
}

// dispatch --members exits 3, as with --nodes, when no member answered:
// with the cause, and the send failures counted.
TEST_F(MembersCliTest, DispatchOverEtcdExitsThreeWhenNoMemberAnswered) {
  std::vector<std::string> args = {"dispatch", "--passes", "2", "--period", "200"};
  for (const auto& a : Etcd()) args.push_back(a);
  BkctlOutcome o = runner_.Run(args);
  EXPECT_EQ(o.exitCode, 3) << o.err;
  EXPECT_NE(o.err.find("no members in cluster " + cluster_), std::string::npos) << o.err;

  // A record whose agent is gone (nothing listens on its port).
  RefusingPort gone("127.0.0.7");
  std::shared_ptr<EtcdClient> client = test::EtcdClientOf(server_->Url());
  ASSERT_NE(client, nullptr);
  const std::string record =
      "{\"nodeIP\":\"127.0.0.7\",\"managementIP\":\"127.0.0.7\","
      "\"registerName\":\"gone\",\"port\":" +
      std::to_string(gone.port()) + ",\"session\":\"s-gone\"}";
  const Status put = client->Put("/bkcore/" + cluster_ + "/nodes/127.0.0.7", record, 0, nullptr);
  ASSERT_TRUE(put.ok()) << put.message();
  o = runner_.Run(args);
  EXPECT_EQ(o.exitCode, 3) << o.err;
  EXPECT_NE(o.err.find("no member answered (127.0.0.7 CMD_SEND_FAILED)"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("0 replies, 0 time-outs, 2 send failures"), std::string::npos) << o.err;
}

TEST_F(MembersCliTest, WatchPrintsOneLinePerChange) {
  ServeProcess first;
  ASSERT_NE(first.StartAnyPort("127.0.0.5", Etcd()), 0);
  ASSERT_TRUE(Eventually([&] { return !SessionOf("127.0.0.5").empty(); }));
  // Read line by line; ended by SIGTERM once both lines came, which
  // `members watch` takes as its normal end.
  std::vector<std::string> args = {testing::BkctlPath(), "members", "watch"};
  for (const auto& a : Etcd()) args.push_back(a);
  testing::ChildProcess watch;
  testing::ChildOptions options;
  options.stderrPath = runner_.dir() + "/watch.err";
  ASSERT_TRUE(watch.Start(args, options));
  std::string joined;
  ASSERT_TRUE(watch.ReadLine(&joined, 60000));
  EXPECT_EQ(joined.rfind("joined 127.0.0.5 ", 0), 0u) << joined;
  EXPECT_NE(joined.find("session=********#"), std::string::npos) << joined;
  first.Stop();
  std::string left;
  ASSERT_TRUE(watch.ReadLine(&left, 60000));
  EXPECT_EQ(left.rfind("left 127.0.0.5 ", 0), 0u) << left;
  EXPECT_EQ(testing::ExitCode(watch.Stop(SIGTERM)), 0) << testing::ReadText(options.stderrPath);
  EXPECT_EQ(watch.ReadAll(), "");
}

// An etcd whose server certificate another CA signed: every command that
// reads etcd stops at once with exit 1, the first line of stderr naming the
// endpoint and the certificate problem in the operator's words.
TEST_F(MembersCliTest, AnEtcdOfAnotherCaIsNamedWithItsProblemAndEndsTheCommand) {
  const std::string dir = runner_.dir();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"tls", "init", "--root", dir + "/ours"},
           {"tls", "init", "--root", dir + "/theirs"},
           {"tls", "issue", "--root", dir + "/ours", "--node", "127.0.0.1", "--out", dir + "/me"},
           {"tls", "issue", "--root", dir + "/theirs", "--node", "127.0.0.1", "--out",
            dir + "/etcd"}}) {
    const BkctlOutcome o = runner_.Run(args);
    ASSERT_EQ(o.exitCode, 0) << o.err;
  }
  test::EtcdServer server(TlsFiles::InDirectory(dir + "/etcd"));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::vector<std::string> etcd = {"--members", server.Url(), "--tls-dir", dir + "/me"};
  const std::string expected = "etcd 127.0.0.1:" + std::to_string(server.clientPort()) +
                               " presented a certificate not signed by this cluster's CA";
  // clang-format off
  const std::vector<std::vector<std::string>> commands = {
      {"members", "list"},
      {"members", "watch"},
      {"dispatch", "--passes", "1"},
  };
  // clang-format on
  BkctlRunner bounded;
  bounded.SetBound(30);  // a hang fails the case (exit 124)
  for (std::vector<std::string> args : commands) {
    args.insert(args.end(), etcd.begin(), etcd.end());
    const BkctlOutcome o = bounded.Run(args);
    EXPECT_EQ(o.exitCode, 1) << args[0] << " " << args[1] << ": " << o.err;
    const std::string first = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(first.find(expected), std::string::npos)
        << args[0] << " " << args[1] << ": " << o.err;
    EXPECT_EQ(first.find("gRPC"), std::string::npos) << first;
    EXPECT_EQ(o.out, "") << args[0] << " " << args[1];
  }
}

// An etcd endpoint with nothing listening: `members list` exits 1 with one
// line naming the endpoint and the cause, without gRPC's own text.
TEST_F(MembersCliTest, AnEndpointWithNothingListeningIsNamedInPlainWords) {
  RefusingPort nothing;
  const std::string endpoint = "127.0.0.1:" + std::to_string(nothing.port());
  const BkctlOutcome o = runner_.Run({"members", "list", "--members", "etcd://" + endpoint});
  EXPECT_EQ(o.exitCode, 1) << o.err;
  EXPECT_EQ(o.err, "bkctl: members list: range: no etcd endpoint answered: " + endpoint +
                       " refused the connection (no etcd listening there)\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace bk
