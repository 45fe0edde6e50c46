// Runs `bkctl demo` as a person would and checks that the tour showed what it
// promises: the restart and the departure followed by the dispatcher, the
// WWN, the retention result and the intact secret, and that no node agent it
// started is left running.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/bkctl_runner.h"

namespace {

// The demo's stdout and stderr as one stream, as a person sees them.
std::string RunDemo(const std::string& port, int* rc) {
  bk::testing::ChildOptions options;
  options.stderrToStdout = true;
  bk::testing::ChildProcess demo({bk::testing::BkctlPath(), "demo", "--port", port}, options);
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

TEST(Demo, ShowsEveryServiceAndLeavesNothingRunning) {
  const std::string port = std::to_string(20000 + getpid() % 20000);
  int rc = -1;
  std::string out = RunDemo(port, &rc);
  EXPECT_EQ(rc, 0) << out;
  const char* expected[] = {
      "restarting nodeB (127.0.0.3)",
      "CMD_RESPOND_MISMATCH",
      "restart:   127.0.0.3 came back with a new session: followed",
      "departure: 127.0.0.4 left the node map: followed",
      "wwn:       LUN 2:0:0:1 on 127.0.0.2 is 0x600508b1001c4d5e",
      "retention: 31 January + 1 month expires 2025-02-28 10:00:00",
      "secrets:   conf/cakey intact after the key change: yes",
      "demo: every step worked",
  };
  for (const char* line : expected) EXPECT_NE(out.find(line), std::string::npos) << line;
  // The demo's agents are the only processes started with its port.
  EXPECT_EQ(CountProcesses("--port " + port + " --register-name"), 0)
      << "a node agent of the demo is still running";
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
