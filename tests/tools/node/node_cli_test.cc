// bkctl node serve's refusal to serve a network address without TLS, and
// bkctl tls init / issue, run as child processes: exit statuses, messages
// and the files written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace {

using bk::testing::BkctlOutcome;

class NodeCliTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = run_.dir(); }

  // bkctl with `args`, plain words separated by blanks.
  BkctlOutcome Run(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    return run_.Run(words, "", "", "/dev/null");
  }

  bk::testing::BkctlRunner run_;
  std::string dir_;
};

TEST_F(NodeCliTest, ServeRefusesNetworkAddressesWithoutTlsUnlessInsecure) {
  struct Case {
    const char* args;
    int exitCode;
    const char* message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"--listen 0.0.0.0",              2, "refusing to serve 0.0.0.0 without TLS"},
      {"--listen ::",                   2, "refusing to serve :: without TLS"},
      {"--listen 192.0.2.1",            2, "use --tls or --tls-dir"},
      // Warned about, then it fails only because the address is not local.
      {"--listen 192.0.2.1 --insecure", 1, "warning: serving 192.0.2.1 without TLS (--insecure)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    BkctlOutcome o = Run(std::string("node serve --port 1 ") + c.args);
    EXPECT_EQ(o.exitCode, c.exitCode) << c.args << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
  }
}

TEST_F(NodeCliTest, TlsInitAndIssueWritePrivateFilesAndNeverReplaceTheCa) {
  const std::string root = dir_ + "/root";
  ASSERT_EQ(Run("tls init --root " + root).exitCode, 0);
  BkctlOutcome again = Run("tls init --root " + root);
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("not replacing the cluster CA"), std::string::npos) << again.err;

  ASSERT_EQ(Run("tls issue --root " + root + " --node 10.9.8.7").exitCode, 0);
  for (const char* f : {"ca.crt", "node.crt", "node.key"}) {
    struct stat st;
    const std::string path = root + "/conf/cert/nodes/10.9.8.7/" + f;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(Run("tls issue --root " + root + " --node node7").exitCode, 2);
  EXPECT_EQ(Run("tls issue --root " + dir_ + "/none --node 10.9.8.7").exitCode, 1);
}

}  // namespace
