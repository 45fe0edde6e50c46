// Runs `bkctl demo` as a person would and checks that the tour showed what it
// promises: the agents registered in the demo's own etcd, the session
// mismatch the demo causes on purpose, the restart and the departure followed
// by the dispatcher, a failover between two dispatchers under leader
// election, a metrics scrape, the WWN, the retention result and the
// intact secret, and that no process it started (etcd, agents, dispatcher) is
// left running.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/bkctl_runner.h"

namespace {

// The demo's stdout and stderr as one stream, as a person sees them.
std::string RunDemo(int* rc) {
  bk::testing::ChildOptions options;
  options.stderrToStdout = true;
  bk::testing::ChildProcess demo({bk::testing::BkctlPath(), "demo"}, options);
  const std::string out = demo.ReadAll();
  const int status = demo.Wait();
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Processes whose command line mentions `needle`.
int CountProcesses(const std::string& needle) {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (struct dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(needle) != std::string::npos) ++count;
  }
  closedir(proc);
  return count;
}

// The word after `marker` in `text` (up to a blank or the end of the line).
std::string WordAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::string();
  const size_t start = at + marker.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

TEST(Demo, ShowsEveryServiceAndLeavesNothingRunning) {
  int rc = -1;
  std::string out = RunDemo(&rc);
  EXPECT_EQ(rc, 0) << out;
  const char* expected[] = {
      "etcd:      4 agents registered in cluster demo: yes",
      "4 members of cluster demo",
      "nodeB (127.0.0.3) crashes (SIGKILL) and restarts while etcd is paused",
      "mismatch:  the restarted 127.0.0.3 answered the old session with CMD_RESPOND_MISMATCH: seen",
      "bkctl: standing by: the leader is mgmt1 (term ",
      "bkctl: no longer the leader (resigned)",
      "failover:  mgmt2 took over when the leader mgmt1 resigned, in a higher term: yes",
      "bkcore_dispatcher_outcomes_total{status=\"mismatch\"} ",
      "bkcore_membership_changes_total{change=\"left\"} ",
      "metrics:   ",
      "3 members of cluster demo",
      "restart:   127.0.0.3 came back with a new session: followed",
      "departure: 127.0.0.4 left the node map: followed",
      "wwn:       LUN 2:0:0:1 on 127.0.0.2 is 0x600508b1001c4d5e",
      "retention: 31 January + 1 month expires 2025-02-28 10:00:00",
      "secrets:   conf/cakey intact after the key change: yes",
      "demo: every step worked",
  };
  for (const char* line : expected) EXPECT_NE(out.find(line), std::string::npos) << line;
  // Every process the demo started names its root (etcd's data directory) or
  // its agents' port (agents and dispatcher) on its command line.
  const std::string root = WordAfter(out, "bkctl init --root ");
  const std::string port = WordAfter(out, "node agent listening on 127.0.0.2:");
  ASSERT_FALSE(root.empty()) << out;
  ASSERT_FALSE(port.empty()) << out;
  EXPECT_EQ(CountProcesses(root), 0) << "a process of the demo is still running";
  EXPECT_EQ(CountProcesses("--port " + port + " "), 0) << "a process of the demo is still running";
  // The agents' port is below the ephemeral range, where no outgoing
  // connection takes it.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (range >> low) {
    EXPECT_LT(std::stoi(port), low);
  }
  // The session identifiers of the agents never appear in clear: every
  // session the demo prints is masked.
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("session=");
    if (at != std::string::npos) {
      EXPECT_EQ(line.compare(at + 8, 8, "********"), 0) << line;
    }
  }
}

}  // namespace
