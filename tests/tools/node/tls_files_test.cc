// The TLS files of the commands that talk to nodes, checked before any
// connection: a private key others may read, a certificate that does not
// match its key or that the CA beside it did not sign are refused (exit 2);
// a certificate near its end or not naming the agent's address is warned
// about. A caller that rejects the node's certificate says so, and the agent
// keeps the refused handshake in its log even without an installation root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace {

using bk::testing::BkctlOutcome;
using bk::testing::BkctlRunner;

class TlsFilesTest : public ::testing::Test {
 protected:
  // A cluster CA in `root` and a certificate for `ip` in `dir`.
  std::string Issue(const std::string& root, const std::string& ip, const std::string& dir,
                    const std::string& days = "825") {
    if (!std::filesystem::exists(run_.dir() + "/" + root)) {
      EXPECT_EQ(0, run_.Run({"tls", "init", "--root", run_.dir() + "/" + root}).exitCode);
    }
    const BkctlOutcome o = run_.Run({"tls", "issue", "--root", run_.dir() + "/" + root, "--node",
                                     ip, "--out", run_.dir() + "/" + dir, "--days", days});
    EXPECT_EQ(0, o.exitCode) << o.err;
    return run_.dir() + "/" + dir;
  }
  void Copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
  // node identify against a port where nothing listens: the files are
  // checked first, then the call fails (exit 1) for want of an agent.
  BkctlOutcome Identify(const std::string& dir) {
    return run_.Run({"node", "identify", "--node", "127.0.0.1", "--port", port_, "--timeout", "300",
                     "--tls-dir", dir});
  }

  BkctlRunner run_;
  const std::string port_ = std::to_string(bk::testing::FreePort("127.0.0.1"));
};

TEST_F(TlsFilesTest, BadFilesAreRefusedAndDoubtfulOnesWarnedAbout) {
  const std::string good = Issue("a", "127.0.0.1", "good");
  const std::string readable = Issue("a", "127.0.0.1", "readable");
  ASSERT_EQ(0, ::chmod((readable + "/node.key").c_str(), 0640));
  const std::string mismatched = Issue("a", "127.0.0.1", "mismatched");
  Copy(Issue("a", "127.0.0.1", "other") + "/node.key", mismatched + "/node.key");
  const std::string foreign = Issue("b", "127.0.0.1", "foreign");
  Copy(good + "/ca.crt", foreign + "/ca.crt");
  const std::string soon = Issue("a", "127.0.0.1", "soon", "10");
  const std::string garbage = Issue("a", "127.0.0.1", "garbage");
  run_.File("garbage/node.crt", "not a certificate\n");

  // clang-format off
  const struct { const char* name; std::string dir; int exitCode; std::string err; } cases[] = {
    {"good files",           good,       1, "bkctl: "},
    {"key readable by group", readable,  2, "bkctl: the private key " + readable + "/node.key may be read by group or others (mode 0640)"},
    {"key of another cert",  mismatched, 2, "does not match the private key"},
    {"cert of another CA",   foreign,    2, "is not signed by the CA " + foreign + "/ca.crt"},
    {"not a certificate",    garbage,    2, "cannot read the certificate " + garbage + "/node.crt"},
    {"expires in 10 days",   soon,       1, "bkctl: warning: the certificate " + soon + "/node.crt expires on "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BkctlOutcome o = Identify(c.dir);
    EXPECT_EQ(c.exitCode, o.exitCode) << o.err;
    const std::string firstLine = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(std::string::npos, firstLine.find(c.err)) << o.err;  // the first line says it
  }
  EXPECT_EQ(std::string::npos, Identify(good).err.find("warning")) << Identify(good).err;
  // The same check guards the agent, dispatch and lun-wwn.
  EXPECT_EQ(2, run_.Run({"node", "serve", "--listen", "127.0.0.1", "--port", port_, "--tls-dir",
                         readable})
                   .exitCode);
  EXPECT_EQ(2, run_.Run({"dispatch", "--nodes", "127.0.0.1", "--passes", "1", "--tls-dir", foreign})
                   .exitCode);
  EXPECT_EQ(
      2, run_.Run({"lun-wwn", "--node", "127.0.0.1", "--lun", "1:0:0:1", "--tls-dir", mismatched})
             .exitCode);
}

TEST_F(TlsFilesTest, AnAgentWarnsAboutAnotherAddressAndLogsRefusedHandshakes) {
  const std::string node = Issue("a", "127.0.0.1", "node");
  const std::string stranger = Issue("b", "127.0.0.1", "stranger");
  const std::string state = run_.dir() + "/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);  // inherited by the agent
  bk::testing::ServeProcess agent;
  const std::string agentErr = run_.dir() + "/agent.err";
  const int port = agent.StartAnyPort("127.0.0.3", {"--tls-dir", node}, agentErr);
  ASSERT_NE(0, port);
  EXPECT_NE(std::string::npos, bk::testing::ReadText(agentErr).find(
                                   "bkctl: warning: the certificate " + node +
                                   "/node.crt does not name 127.0.0.3 among its IP addresses"))
      << bk::testing::ReadText(agentErr);

  // A caller of another cluster: it rejects the agent's certificate, and
  // says so.
  const BkctlOutcome o =
      run_.Run({"node", "identify", "--node", "127.0.0.3", "--port", std::to_string(port),
                "--timeout", "2000", "--tls-dir", stranger});
  EXPECT_EQ(1, o.exitCode);
  EXPECT_NE(std::string::npos,
            o.err.find("node 127.0.0.3 presented a certificate not signed by this cluster's CA"))
      << o.err;
  // A caller without TLS: the agent refuses it and keeps that in its log,
  // which without a root is under the user's state directory.
  EXPECT_EQ(1, run_.Run({"node", "identify", "--node", "127.0.0.3", "--port", std::to_string(port),
                         "--timeout", "2000"})
                   .exitCode);
  agent.Stop();
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_NE(std::string::npos,
            bk::testing::ReadText(state + "/bkcore/bkcore.log").find("TLS handshake refused"));
}

}  // namespace
