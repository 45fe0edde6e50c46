// bkctl lun-wwn, node identify and dispatch against `bkctl node serve` agents
// on loopback: one line naming the cause of each kind of failure (refused,
// silent, unknown LUN), nothing on stderr on success, JSON that parses, and
// the dispatch table sorted by address with the left-out candidates named.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace {

using bk::testing::BkctlOutcome;
using bk::testing::BkctlRunner;
using bk::testing::ParseJson;
using bk::testing::ServeProcess;

// Agents: .9 and .10 answer from a table, .13 never answers; nothing listens
// on .11. All on one port, as in a cluster.
class CliNetworkTest : public ::testing::Test {
 protected:
  // Starts the agents once for the whole suite. The first agent picks any free port, and the other
  // two must bind that same port. If an ASSERT fails here, the setup stops early and the later
  // agents are not started.
  static void SetUpTestSuite() {
    runner_ = new BkctlRunner;
    const std::string table = runner_->File("table", "2:0:0:1  0x600508b1001c4d5e\n");
    agents_.resize(3);  // 127.0.0.9, 127.0.0.10, 127.0.0.13
    // StartAnyPort returns 0 when no port could be bound, and the next line fails on that.
    port_ = agents_[0].StartAnyPort("127.0.0.9", {"--wwn-table", table});
    ASSERT_NE(0, port_);
    ASSERT_TRUE(agents_[1].Start("127.0.0.10", port_, {"--wwn-table", table}));
    ASSERT_TRUE(agents_[2].Start("127.0.0.13", port_, {"--drop"}));
  }
  // The agents are cleared before runner_ is deleted; the agents' table file was made through
  // runner_.
  static void TearDownTestSuite() {
    agents_.clear();
    delete runner_;
  }

  // args is taken by value, so appending --port leaves the caller's vector unchanged. Every
  // command therefore targets the suite's shared port. An empty stdoutTo keeps the runner's
  // default for standard output.
  static BkctlOutcome Run(std::vector<std::string> args, const std::string& stdoutTo = "") {
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    return runner_->Run(args, "", "", stdoutTo);
  }

  static BkctlRunner* runner_;
  static std::vector<ServeProcess> agents_;
  static int port_;
};
// runner_ stays null until SetUpTestSuite runs.
BkctlRunner* CliNetworkTest::runner_ = nullptr;
std::vector<ServeProcess> CliNetworkTest::agents_;
int CliNetworkTest::port_ = 0;

TEST_F(CliNetworkTest, LunWwnNamesTheCauseOfEachFailure) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;  // exact stderr
  };
  // The refusal message names the port, so the expected stderr is built from this string.
  const std::string port = std::to_string(port_);
  // clang-format off
  const Case cases[] = {
    {{"lun-wwn", "--node", "127.0.0.9", "--lun", "2:0:0:1"}, 0, "0x600508b1001c4d5e\n", ""},
    {{"lun-wwn", "--node", "127.0.0.9", "--lun", "9:9:9:9"}, 1, "", "bkctl: lun-wwn: LUN 9:9:9:9 is unknown to node 127.0.0.9\n"},
    {{"lun-wwn", "--node", "127.0.0.11", "--lun", "2:0:0:1"}, 1, "", "bkctl: lun-wwn: node 127.0.0.11 refused the connection on port " + port + " (no node agent listening there)\n"},
    {{"lun-wwn", "--node", "127.0.0.13", "--lun", "2:0:0:1", "--timeout", "300"}, 1, "", "bkctl: lun-wwn: node 127.0.0.13 did not answer within 300 ms (host down or unreachable, or the agent is not answering)\n"},
    {{"node", "identify", "--node", "127.0.0.11"}, 1, "", "bkctl: node identify: node 127.0.0.11 refused the connection on port " + port + " (no node agent listening there)\n"},
    {{"node", "identify", "--node", "127.0.0.13", "--timeout", "300"}, 1, "", "bkctl: node identify: node 127.0.0.13 did not answer within 300 ms (host down or unreachable, or the agent is not answering)\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const BkctlOutcome o = Run(c.args);
    // The trace labels each failure with the first and third words of the case's arguments.
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    EXPECT_EQ(c.exitCode, o.exitCode);
    EXPECT_EQ(c.out, o.out);
    EXPECT_EQ(c.err, o.err);
  }
}

TEST_F(CliNetworkTest, LunWwnAndIdentifyPrintJson) {
  const BkctlOutcome lun =
      Run({"lun-wwn", "--node", "127.0.0.9", "--lun", "2:0:0:1", "-o", "json"});
  ASSERT_EQ(0, lun.exitCode) << lun.err;
  const Json::Value l = ParseJson(lun.out);
  EXPECT_EQ("127.0.0.9", l["node"].asString());
  EXPECT_EQ("2:0:0:1", l["lun"].asString());
  EXPECT_EQ("0x600508b1001c4d5e", l["wwn"].asString());

  const BkctlOutcome id = Run({"node", "identify", "--node", "127.0.0.10", "-o", "json"});
  ASSERT_EQ(0, id.exitCode) << id.err;
  EXPECT_EQ("", id.err);
  const Json::Value i = ParseJson(id.out);
  EXPECT_EQ("127.0.0.10", i["nodeIP"].asString());
  EXPECT_EQ("node@127.0.0.10", i["registerName"].asString());
  EXPECT_EQ("127.0.0.10", i["managementIP"].asString());
  // find returns 0 only when the session starts with eight asterisks.
  EXPECT_EQ(0u, i["session"].asString().find("********"));  // masked
}

TEST_F(CliNetworkTest, DispatchSortsByAddressAndNamesWhoIsLeftOut) {
  const std::vector<std::string> base = {"dispatch",
                                         "--nodes",
                                         "127.0.0.10,127.0.0.13",
                                         "--nodes",
                                         "127.0.0.11,127.0.0.9",
                                         "--passes",
                                         "2",
                                         "--period",
                                         "100",
                                         "--timeout",
                                         "400"};
  std::vector<std::string> json = base;
  json.insert(json.end(), {"-o", "json"});
  const BkctlOutcome j = Run(json);
  ASSERT_EQ(0, j.exitCode) << j.err;
  // The JSON output has one object per line, one per pass. The counter checks that the passes are
  // numbered 1 then 2.
  std::istringstream lines(j.out);
  int passes = 0;
  for (std::string line; std::getline(lines, line);) {
    const Json::Value pass = ParseJson(line);
    ++passes;
    EXPECT_EQ(static_cast<unsigned>(passes), pass["pass"].asUInt());
    ASSERT_EQ(2u, pass["nodes"].size()) << line;
    EXPECT_EQ("127.0.0.9", pass["nodes"][0]["nodeIP"].asString());
    EXPECT_EQ("127.0.0.10", pass["nodes"][1]["nodeIP"].asString());
    EXPECT_EQ("CMD_RECIEVED_RESPONSE", pass["nodes"][0]["cmdStatus"].asString());
    ASSERT_EQ(2u, pass["leftOut"].size()) << line;
    EXPECT_EQ("127.0.0.11", pass["leftOut"][0]["nodeIP"].asString());
    EXPECT_EQ("unreachable", pass["leftOut"][0]["reason"].asString());
    EXPECT_EQ("127.0.0.13", pass["leftOut"][1]["nodeIP"].asString());
    EXPECT_EQ("no identity answer", pass["leftOut"][1]["reason"].asString());
  }
  EXPECT_EQ(2, passes);

  const BkctlOutcome t = Run(base);
  ASSERT_EQ(0, t.exitCode) << t.err;
  // Each address is matched with two leading blanks and one trailing blank, so a search for one
  // address does not match part of another. The first find must come before the second, which
  // proves the table is sorted by address.
  EXPECT_LT(t.out.find("  127.0.0.9 "), t.out.find("  127.0.0.10 ")) << t.out;
  EXPECT_NE(std::string::npos, t.out.find("left out of pass 1: 2 candidates")) << t.out;
  EXPECT_NE(std::string::npos, t.out.find("127.0.0.11  unreachable")) << t.out;

  // Writes to /dev/full fail, so a dispatch that cannot write its table must exit with status 1
  // and say why on stderr.
  const BkctlOutcome full = Run(base, "/dev/full");
  EXPECT_EQ(1, full.exitCode);
  EXPECT_NE(std::string::npos, full.err.find("cannot write to standard output")) << full.err;
}

}  // namespace
