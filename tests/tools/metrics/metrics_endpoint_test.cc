// The metrics endpoints of bkctl node serve and bkctl dispatch, as separate
// processes on loopback: scraped with curl, every scrape checked by promtool,
// the counters a scripted situation must move (a refused TLS caller, a node
// that falls silent, membership followed in a real etcd), every exposed metric
// documented, and the bad addresses refused with exit 2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"
#include "tests/support/etcd_server.h"
#include "tests/tools/metrics/scrape.h"
#include "tools/bkctl/demo/child_process.h"

namespace bk {
namespace testing {
namespace {

// Loopback address that every metrics endpoint in these tests binds, and where FreePort looks for
// a free metrics port; Url below must name the same host.
const char kMetricsIp[] = "127.0.0.1";

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/metrics"; }

class MetricsEndpointTest : public ::testing::Test {
 protected:
  // One file in the runner's directory, shared by every scrape of a test; curl overwrites it each
  // time, so only the string Scrape returns is kept.
  std::string scratch() const { return runner_.dir() + "/scrape.txt"; }
  std::string Listen(int port) const {
    return std::string(kMetricsIp) + ":" + std::to_string(port);
  }
  BkctlRunner runner_;
};

TEST_F(MetricsEndpointTest, NodeAgentCountsACallerRefusedByTls) {
  const std::string root = runner_.dir() + "/root";
  const std::string nodeIp = "127.0.0.21";
  // tls init creates the cluster CA under root; issue then writes this node's files under
  // conf/cert/nodes/<ip>, the directory handed to --tls-dir.
  ASSERT_EQ(runner_.Run({"tls", "init", "--root", root}).exitCode, 0);
  ASSERT_EQ(runner_.Run({"tls", "issue", "--root", root, "--node", nodeIp}).exitCode, 0);
  const std::string certs = root + "/conf/cert/nodes/" + nodeIp;

  // The metrics port is picked here, while StartAnyPort picks the agent's own serving port and
  // returns it, or 0 on failure.
  const int metricsPort = FreePort(kMetricsIp);
  ServeProcess agent;
  const int port =
      agent.StartAnyPort(nodeIp, {"--tls-dir", certs, "--metrics-listen", Listen(metricsPort)},
                         runner_.dir() + "/agent.err");
  ASSERT_NE(port, 0) << ReadText(runner_.dir() + "/agent.err");

  const std::string refusals = "bkcore_comm_tls_handshakes_refused_total";
  const std::string first = Scrape(Url(metricsPort), scratch());
  // Sample returns -1 for an absent series, so this requires the refusal counter to be exposed,
  // even at zero, before any refusal happens.
  const double before = Sample(first, refusals);
  ASSERT_GE(before, 0) << first;

  // A TLS caller without a client certificate: the agent refuses the handshake.
  const ShellResult caller = Shell("curl -sk --max-time 5 -o /dev/null https://" + nodeIp + ":" +
                                   std::to_string(port) + "/");
  // curl -k skips checking the server but offers no client certificate, so a nonzero exit shows
  // the connection was refused.
  EXPECT_NE(caller.exitCode, 0) << caller.output;
  // The counter may move after curl has returned, so scraping repeats until it rises by one, e.g.
  // from 0 to at least 1.
  const std::string after = ScrapeUntil(Url(metricsPort), scratch(), [&](const std::string& b) {
    return Sample(b, refusals) >= before + 1;
  });
  EXPECT_GE(Sample(after, refusals), before + 1) << after;
  // Counters only: no address, key or certificate in what anyone may read.
  EXPECT_EQ(after.find(nodeIp), std::string::npos);
  EXPECT_EQ(after.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(MetricsEndpointTest, DispatcherCountsPassesAndANodeThatFallsSilent) {
  const std::string live = "127.0.0.22";
  const std::string silent = "127.0.0.23";
  // Both nodes serve on the same port at different loopback addresses; only the live address is
  // probed for a free port.
  const int port = FreePort(live);
  ServeProcess a;
  ServeProcess b;
  ASSERT_TRUE(a.Start(live, port, {}));
  ASSERT_TRUE(b.Start(silent, port, {}));

  const int metricsPort = FreePort(kMetricsIp);
  cli::ChildProcess dispatch;
  const std::string err = runner_.dir() + "/dispatch.err";
  // Requests long enough to be in flight when the connection's keepalive
  // gives up on the stopped node.
  const Status started = dispatch.Start(
      {BkctlPath(), "dispatch", "--nodes", live + "," + silent, "--port", std::to_string(port),
       "--period", "500", "--timeout", "4000", "--metrics-listen", Listen(metricsPort)},
      err);
  ASSERT_TRUE(started.ok()) << started.message();
  // The endpoint listens before the first pass starts.
  std::string first;
  // Waits up to 20000 ms for the dispatcher to print "pass 1", after which the metrics endpoint is
  // already listening.
  ASSERT_TRUE(dispatch.WaitForLine("pass 1", 20000, &first)) << ReadText(err);
  const std::string url = Url(metricsPort);
  const std::string answered = "bkcore_dispatcher_outcomes_total{status=\"received_response\"}";
  // With period 500, a few passes over the two nodes suffice; the threshold 4 is two nodes times
  // two passes.
  std::string body = ScrapeUntil(url, scratch(), [&](const std::string& text) {
    return Sample(text, answered) >= 4;  // both nodes answered twice
  });
  ASSERT_GE(Sample(body, answered), 4) << body << ReadText(err);
  EXPECT_GE(Sample(body, "bkcore_dispatcher_passes_total"), 2);
  EXPECT_GE(Sample(body, "bkcore_dispatcher_pass_duration_seconds_count"), 2);
  // A gauge, so an exact count: both nodes are regular before one is stopped.
  EXPECT_EQ(Sample(body, "bkcore_dispatcher_nodes{status=\"regular\"}"), 2);
  EXPECT_GE(Sample(body, "bkcore_comm_channels_opened_total"), 2);

  // The silent node: its process stops; TCP still answers, HTTP/2 does not.
  const std::string timeouts = "bkcore_dispatcher_outcomes_total{status=\"timeout\"}";
  // Earlier passes may already have timed out, so the check below is relative to this baseline.
  const double timeoutsBefore = Sample(body, timeouts);
  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  // Both conditions are awaited in one loop so that the single body returned shows the timeout and
  // the keepalive close together.
  body = ScrapeUntil(url, scratch(), [&](const std::string& text) {
    return Sample(text, timeouts) >= timeoutsBefore + 1 &&
           Sample(text, "bkcore_comm_keepalive_closes_total") >= 1;
  });
  ::kill(b.pid(), SIGCONT);
  EXPECT_GE(Sample(body, timeouts), timeoutsBefore + 1) << body;
  EXPECT_GE(Sample(body, "bkcore_comm_keepalive_closes_total"), 1) << body;

  // Every metric the endpoint exposes is documented for operators.
  const char* source = std::getenv("BKCORE_SOURCE_DIR");
  // The documentation is found through this environment variable; the test cannot proceed without
  // it.
  ASSERT_NE(source, nullptr);
  const std::string guide = ReadText(std::string(source) + "/docs/monitoring.md");
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    // Each metric family is named once on its "# TYPE " line; rfind at position 0 is a prefix
    // test.
    if (line.rfind("# TYPE ", 0) != 0) continue;
    // Takes the text from offset 7 up to the next blank, e.g. "# TYPE
    // bkcore_dispatcher_passes_total counter" gives "bkcore_dispatcher_passes_total".
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    // The guide may name a metric alone in backticks or followed by its labels, as in
    // `name{status=...}`.
    const bool documented = guide.find("`" + name + "`") != std::string::npos ||
                            guide.find("`" + name + "{") != std::string::npos;
    EXPECT_TRUE(documented) << name << " is not documented";
  }
  dispatch.Stop();
}

TEST_F(MetricsEndpointTest, MembershipOfAnAgentAndADispatcherFollowingEtcd) {
  test::EtcdServer etcd;
  std::string error;
  ASSERT_TRUE(etcd.Start(&error)) << error;
  // Shared by agent and dispatcher so that both follow the same etcd and the same cluster name.
  const std::vector<std::string> members = {"--members", etcd.Url(), "--cluster", "scraped"};
  const int agentMetrics = FreePort(kMetricsIp);
  std::vector<std::string> agentArgs = members;
  agentArgs.insert(agentArgs.end(), {"--lease-ttl", "3", "--metrics-listen", Listen(agentMetrics)});
  ServeProcess agent;
  const int port = agent.StartAnyPort("127.0.0.25", agentArgs, runner_.dir() + "/agent.err");
  ASSERT_NE(port, 0) << ReadText(runner_.dir() + "/agent.err");
  // The agent counts as registered only after its gauge reads 1 and at least one lease renewal has
  // succeeded.
  const std::string agentBody = ScrapeUntil(Url(agentMetrics), scratch(), [](const std::string& b) {
    return Sample(b, "bkcore_membership_registered") == 1 &&
           Sample(b, "bkcore_membership_lease_renewals_total{result=\"ok\"}") >= 1;
  });
  EXPECT_EQ(Sample(agentBody, "bkcore_membership_registered"), 1) << agentBody;
  EXPECT_GE(Sample(agentBody, "bkcore_membership_lease_renewals_total{result=\"ok\"}"), 1);
  // No reregistration means the lease was never lost during the wait.
  EXPECT_EQ(Sample(agentBody, "bkcore_membership_reregistrations_total"), 0);

  const int metricsPort = FreePort(kMetricsIp);
  cli::ChildProcess dispatch;
  const std::string err = runner_.dir() + "/dispatch.err";
  // No --nodes here: the dispatcher learns its single node from etcd through the member options
  // appended below.
  std::vector<std::string> argv = {BkctlPath(),          "dispatch",         "--port",
                                   std::to_string(port), "--period",         "500",
                                   "--metrics-listen",   Listen(metricsPort)};
  argv.insert(argv.end(), members.begin(), members.end());
  const Status started = dispatch.Start(argv, err);
  ASSERT_TRUE(started.ok()) << started.message();
  std::string first;
  ASSERT_TRUE(dispatch.WaitForLine("pass 1", 20000, &first)) << ReadText(err);
  const std::string url = Url(metricsPort);
  const std::string joined = "bkcore_membership_changes_total{change=\"joined\"}";
  const std::string left = "bkcore_membership_changes_total{change=\"left\"}";
  std::string body = ScrapeUntil(url, scratch(), [&](const std::string& b) {
    // Exactly one node and one join: the agent started above, seen once.
    return Sample(b, "bkcore_membership_view_nodes") == 1 && Sample(b, joined) == 1;
  });
  EXPECT_EQ(Sample(body, "bkcore_membership_view_nodes"), 1) << body;
  EXPECT_EQ(Sample(body, joined), 1);
  EXPECT_EQ(Sample(body, "bkcore_membership_view_stale"), 0);
  EXPECT_GT(Sample(body, "bkcore_membership_view_revision"), 0);
  // With etcd reachable the view is fresh, younger than 3 seconds; after etcd stops it must grow
  // past 3.
  EXPECT_LT(Sample(body, "bkcore_membership_view_age_seconds"), 3);

  // A clean leave, then etcd gone: the dispatcher's view goes stale.
  agent.Stop();
  // The agent's leave must empty the view and count one departure before etcd itself is stopped.
  body = ScrapeUntil(url, scratch(), [&](const std::string& b) {
    return Sample(b, "bkcore_membership_view_nodes") == 0 && Sample(b, left) == 1;
  });
  EXPECT_EQ(Sample(body, left), 1) << body;
  etcd.Stop();
  // With etcd gone no update can arrive; ScrapeUntil keeps looking for up to its default 15000 ms
  // until the view is marked stale.
  body = ScrapeUntil(url, scratch(), [&](const std::string& b) {
    return Sample(b, "bkcore_membership_view_stale") == 1;
  });
  EXPECT_EQ(Sample(body, "bkcore_membership_view_stale"), 1) << body;
  EXPECT_GT(Sample(body, "bkcore_membership_view_age_seconds"), 3);
  dispatch.Stop();
}

TEST_F(MetricsEndpointTest, BadOrBusyAddressesAreUsageErrors) {
  // A listener holding a port, as another process would.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so the port is 0 and bind lets the kernel choose one; getsockname then
  // reads the chosen port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, kMetricsIp, &addr.sin_addr);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // An address that parses and is local but is held by the listener above, so only the bind can
  // fail.
  const std::string inUse = Listen(ntohs(addr.sin_port));

  struct Case {
    std::string address;
    const char* message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"127.0.0.1",        "must be IP:PORT"},
      {"localhost:9100",   "must be IP:PORT"},
      {"127.0.0.1:99999",  "must be IP:PORT"},
      {"127.0.0.1:91x",    "must be IP:PORT"},
      {"::1:9100",         "must be IP:PORT"},
      {"[127.0.0.1]:9100", "must be IP:PORT"},
      {"[::1]9100",        "must be IP:PORT"},
      {"192.0.2.1:9100",   "not an address of this host"},
      {inUse,              "in use"},
  };
  // clang-format on
  const int nodePort = FreePort("127.0.0.24");
  // Each bad address is given to both node serve and dispatch; SCOPED_TRACE tags any failure with
  // the address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const BkctlOutcome serve =
        runner_.Run({"node", "serve", "--listen", "127.0.0.24", "--port", std::to_string(nodePort),
                     "--metrics-listen", c.address});
    // node serve gets a free port of its own, so the metrics address is the only cause for exit 2.
    EXPECT_EQ(serve.exitCode, 2) << serve.err;
    EXPECT_NE(serve.err.find(c.message), std::string::npos) << serve.err;
    const BkctlOutcome dispatch = runner_.Run(
        {"dispatch", "--nodes", "127.0.0.24", "--passes", "1", "--metrics-listen", c.address});
    EXPECT_EQ(dispatch.exitCode, 2) << dispatch.err;
    EXPECT_NE(dispatch.err.find(c.message), std::string::npos) << dispatch.err;
  }
  ::close(busy);
}

}  // namespace
}  // namespace testing
}  // namespace bk
