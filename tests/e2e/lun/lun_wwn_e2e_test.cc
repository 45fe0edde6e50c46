// The LUN WWN query end to end over gRPC on loopback: GenerateLUN through the
// gRPC layer to a node agent answering from a WWN table, and the bkctl
// commands a person would use (node serve, lun-wwn) as separate processes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/node_agent.h"
#include "platform/comm/grpc_layer.h"
#include "platform/comm/scoped_layer_install.h"
#include "query/generate_lun.h"
#include "query/lun_wwn_command.h"
#include "tests/support/alarm_counter.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/log_capture.h"
#include "tests/support/status_assert.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kTable[] =
    "# LUN     WWN [WWN...]\n"
    "2:0:0:1   0x600508b1001c4d5e  naa.600508b1001c4d5e\n"
    "sdb       0x5000c500a1b2c3d4\n";

// A table file in the test's temporary directory, removed at the end.
class TableFile {
 public:
  explicit TableFile(const std::string& text)
      : path_(::testing::TempDir() + "/bk_e2e_wwn_" + std::to_string(getpid()) + "_" +
              std::to_string(++counter_)) {
    std::ofstream(path_) << text;
  }
  ~TableFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static int counter_;
  std::string path_;
};
int TableFile::counter_ = 0;

std::unique_ptr<bk::NodeAgent> StartAgent(const std::string& ip, const std::string& table,
                                          int port = 0, int delayMs = 0) {
  bk::NodeAgentOptions options;
  options.listenIp = ip;
  options.port = port;
  options.hostLunService = true;
  options.wwnTableFile = table;
  options.replyDelayMs = delayMs;
  auto agent = std::make_unique<bk::NodeAgent>(options);
  EXPECT_TRUE(bk::test::IsOk(agent->Start()));
  return agent;
}

std::unique_ptr<bk::GrpcLayer> MakeLayer(int port) {
  bk::GrpcLayerOptions options;
  options.nodePort = port;
  return bk::test::ValueOrFailure(bk::GrpcLayer::Create(options));
}

std::string Query(const std::string& ip, const std::string& lun, unsigned int timeoutMs) {
  ClusterNodeID node;
  node.nodeIP = ip;
  BasicCommand command = bk::MakeLunWwnCommand(lun);
  GenerateLUN query;
  return query.sendCommand(command, node, timeoutMs);
}

class LunWwnOverGrpcTest : public ::testing::Test {
 protected:
  TableFile table_{kTable};
};

TEST_F(LunWwnOverGrpcTest, AnswersFromTheAgentsTable) {
  auto agent = StartAgent("127.0.0.2", table_.path());
  auto layer = MakeLayer(agent->port());
  bk::ScopedLayerInstall installed(layer.get());
  EXPECT_EQ(Query("127.0.0.2", "2:0:0:1", 5000), "0x600508b1001c4d5e");
  EXPECT_EQ(Query("127.0.0.2", "/dev/sdb", 5000), "0x5000c500a1b2c3d4");
  EXPECT_EQ(Query("127.0.0.2", "2:0:0:9", 5000), "");
  EXPECT_EQ(Query("127.0.0.2", "", 5000), "");  // malformed: the agent answers without a WWN
}

TEST_F(LunWwnOverGrpcTest, UnreachableNodeReturnsWithoutWaitingForTheTimeOut) {
  auto agent = StartAgent("127.0.0.2", table_.path());
  const int port = agent->port();
  agent->Stop();  // nothing listens there any more
  auto layer = MakeLayer(port);
  bk::ScopedLayerInstall installed(layer.get());
  const unsigned int timeoutMs = 60000;
  const auto start = Clock::now();
  EXPECT_EQ(Query("127.0.0.2", "2:0:0:1", timeoutMs), "");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(timeoutMs));
}

TEST_F(LunWwnOverGrpcTest, AgentSlowerThanTheTimeOutGivesEmptyAfterIt) {
  auto agent = StartAgent("127.0.0.3", table_.path(), 0, /*delayMs=*/5000);
  auto layer = MakeLayer(agent->port());
  bk::ScopedLayerInstall installed(layer.get());
  bk::test::LogCapture log(0);
  const unsigned int timeoutMs = 300;
  const auto start = Clock::now();
  EXPECT_EQ(Query("127.0.0.3", "2:0:0:1", timeoutMs), "");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeoutMs));
  EXPECT_TRUE(log.Has(4, "timeout waiting for reply to request that was sent !!!!"));
}

// SIGALRM handled by the waiting thread, again and again, while the query
// waits (a process whose timers fire during `bkctl lun-wwn`): the wait goes on
// and the answer arrives. Nothing unwinds while the completion may still
// write into the query, which the asan preset would see.
TEST_F(LunWwnOverGrpcTest, SignalStormWhileWaitingChangesNothing) {
  auto agent = StartAgent("127.0.0.4", table_.path(), 0, /*delayMs=*/200);
  auto layer = MakeLayer(agent->port());
  bk::ScopedLayerInstall installed(layer.get());
  bk::test::AlarmCounter alarms;
  ASSERT_TRUE(alarms.Installed());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::promise<pthread_t> waiter;
    std::atomic<bool> done{false};
    std::string wwn;
    std::thread query([&] {
      waiter.set_value(pthread_self());
      wwn = Query("127.0.0.4", "2:0:0:1", 30000);
      done = true;
    });
    const pthread_t target = waiter.get_future().get();
    const int before = bk::test::AlarmCounter::Count();
    while (!done) {  // paced, not synchronised: the storm lasts as long as the query
      pthread_kill(target, SIGALRM);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    query.join();
    EXPECT_EQ(wwn, "0x600508b1001c4d5e");
    EXPECT_GT(bk::test::AlarmCounter::Count(), before);
  }
}

// ---- bkctl as a person runs it ----

using bk::testing::BkctlOutcome;
using bk::testing::FreePort;
using bk::testing::ServeProcess;

// Runs bkctl with `args`, plain words separated by blanks.
BkctlOutcome RunBkctl(const std::string& args) {
  std::vector<std::string> words;
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  return bk::testing::BkctlRunner().Run(words);
}

TEST(BkctlLunWwnTest, PrintsTheWwnAPersonPutInTheTable) {
  TableFile table(kTable);
  const std::string ip = "127.0.0.4";
  ServeProcess serve;
  int port = 0;
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    const int candidate = FreePort(ip);
    if (candidate != 0 && serve.Start(ip, candidate, {"--wwn-table", table.path()})) {
      port = candidate;
    }
  }
  ASSERT_NE(port, 0) << "bkctl node serve did not start";
  const std::string where = "--node " + ip + " --port " + std::to_string(port);

  struct Case {
    std::string args;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {"lun-wwn " + where + " --lun 2:0:0:1", 0, "0x600508b1001c4d5e\n"},
      {"lun-wwn " + where + " --lun sdb --timeout 5000", 0, "0x5000c500a1b2c3d4\n"},
      {"lun-wwn " + where + " --lun 9:9:9:9", 1, ""},
      {"lun-wwn --node 127.0.0.4 --port 1 --lun sdb", 1, ""},  // nothing listens on port 1
      {"lun-wwn --node not-an-ip --lun sdb", 2, ""},
      {"lun-wwn " + where, 2, ""},
      {"lun-wwn " + where + " --lun sdb --timeout 0", 2, ""},
      {"lun-wwn " + where + " --lun sdb --port 70000", 2, ""},
  };
  for (const Case& c : cases) {
    BkctlOutcome run = RunBkctl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args;
    EXPECT_EQ(run.out, c.out) << c.args;
  }
}

TEST(BkctlLunWwnTest, NodeServeRefusesAMalformedTable) {
  TableFile table("sdb 0x1\nsdc\n");
  ServeProcess serve;
  EXPECT_FALSE(serve.Start("127.0.0.4", FreePort("127.0.0.4"), {"--wwn-table", table.path()}));
  EXPECT_NE(serve.exitCode(), 0);
}

}  // namespace
