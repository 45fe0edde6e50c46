// The node agent: hosting services, stopping with calls still open, and the
// `bkctl node serve` / `bkctl node identify` commands as a person runs them.
#include "node/node_agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "node/node_agent_service.h"
#include "platform/comm/grpc_layer.h"
#include "platform/log/safe_output.h"
#include "tests/platform/comm/comm_test_util.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/status_assert.h"

namespace bk {
namespace {

using test::AgentOn;
using test::LoopbackIp;
using test::ResumeTracker;
using test::StartAgent;

// Answers every command with its own request number as the result code.
class EchoService : public NodeService {
 public:
  void Handle(const BasicCommand& request, BasicCommand* reply) override {
    reply->MutableExtension(GenericReply::cmd)
        ->add_resultcode(static_cast<int32_t>(request.requestnumber()));
  }
};

std::unique_ptr<GrpcLayer> MakeLayer(int port) {
  GrpcLayerOptions options;
  options.nodePort = port;
  return test::ValueOrFailure(GrpcLayer::Create(options));
}

TEST(NodeAgentTest, HostsAddedServicesBesideItsOwn) {
  NodeAgent agent(AgentOn(LoopbackIp(20)));
  EXPECT_TRUE(agent.AddService("Echo", std::make_unique<EchoService>()));
  EXPECT_FALSE(agent.AddService("bad/name", std::make_unique<EchoService>()));
  ASSERT_TRUE(test::IsOk(agent.Start()));
  EXPECT_FALSE(agent.AddService("Late", std::make_unique<EchoService>()));
  EXPECT_EQ(agent.Start().code(), StatusCode::kFailedPrecondition);

  auto layer = MakeLayer(agent.port());
  ASSERT_NE(layer, nullptr);
  BasicCommand command;
  command.set_requestnumber(42);
  ResumeTracker tracker;
  Connection connection(LoopbackIp(20));
  ASSERT_TRUE(layer->SendRequest(connection, "Echo", command.SerializeAsString(), tracker.Make(1),
                                 0, 10000));
  ASSERT_TRUE(layer->SendRequest(connection, "Late", command.SerializeAsString(), tracker.Make(2),
                                 0, 10000));
  ASSERT_TRUE(tracker.WaitDestroyed(2));
  BasicCommand reply;
  ASSERT_EQ(tracker.Get(1).status, RESUME_OK);
  ASSERT_TRUE(reply.ParseFromString(tracker.Get(1).payload));
  EXPECT_EQ(reply.GetExtension(GenericReply::cmd).resultcode(0), 42);
  EXPECT_EQ(tracker.Get(2).status, RESUME_TIMEOUT);  // not hosted
}

TEST(NodeAgentTest, StartFailsOnBadOptionsAndATakenAddress) {
  auto first = StartAgent(AgentOn(LoopbackIp(21)));
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* name;
    NodeAgentOptions options;
    StatusCode code;
    const char* says;
  };
  NodeAgentOptions taken = AgentOn(LoopbackIp(21), first->port());
  NodeAgentOptions notIp = AgentOn("node21.example");
  NodeAgentOptions badPort = AgentOn(LoopbackIp(22), 70000);
  NodeAgentOptions noThreads = AgentOn(LoopbackIp(22));
  noThreads.threads = 0;
  // clang-format off
  const std::vector<Case> cases = {
      {"address in use",    taken,     StatusCode::kUnavailable,     "cannot listen on "},
      {"host name",         notIp,     StatusCode::kInvalidArgument, "listen address is not an IP address: node21.example"},
      {"port out of range", badPort,   StatusCode::kInvalidArgument, "port must be 0..65535"},
      {"no threads",        noThreads, StatusCode::kInvalidArgument, "threads must be 1..64"},
  };
  // clang-format on
  for (const auto& c : cases) {
    NodeAgent agent(c.options);
    const Status refused = agent.Start();
    EXPECT_EQ(refused.code(), c.code) << c.name << ": " << refused.ToString();
    EXPECT_EQ(refused.message().rfind(c.says, 0), 0u) << c.name << ": " << refused.message();
  }
}

// Counts the commands it has handled, so a test knows they reached the agent.
class CountingService : public NodeService {
 public:
  void Handle(const BasicCommand&, BasicCommand* reply) override {
    reply->MutableExtension(GenericReply::cmd)->add_resultcode(0);
    std::lock_guard<std::mutex> lock(mu_);
    ++handled_;
    cv_.notify_all();
  }
  bool WaitHandled(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return handled_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int handled_ = 0;
};

// Stop must not wait for answers that are held back: open calls end at once
// and their callers get a time-out.
TEST(NodeAgentTest, StopEndsCallsHeldBackByDelayOrDrop) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropping" : "delaying");
    NodeAgentOptions options = AgentOn(LoopbackIp(23));
    options.replyDelayMs = drop ? 0 : 600000;
    options.dropReplies = drop;
    auto counting = std::make_unique<CountingService>();
    CountingService* service = counting.get();
    NodeAgent agent(options);
    ASSERT_TRUE(agent.AddService("Counting", std::move(counting)));
    ASSERT_TRUE(test::IsOk(agent.Start()));
    auto layer = MakeLayer(agent.port());
    ASSERT_NE(layer, nullptr);
    ResumeTracker tracker;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(layer->SendRequest(Connection(LoopbackIp(23)), "Counting", "", tracker.Make(i), 0,
                                     600000));
    }
    ASSERT_TRUE(service->WaitHandled(10));  // every answer is now held back
    agent.Stop();
    ASSERT_TRUE(tracker.WaitDestroyed(10));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tracker.Get(i).status, RESUME_TIMEOUT);
  }
}

// Holds every call until released, telling when one has arrived.
class BlockingService : public NodeService {
 public:
  void Handle(const BasicCommand&, BasicCommand* reply) override {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    reply->MutableExtension(GenericReply::cmd)->add_resultcode(0);
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Waits (bounded, only against a hang) until `agent.Responsive(within)` is `want`.
bool BecomesResponsive(const NodeAgent& agent, bool want, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (agent.Responsive(within) != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The watchdog's question: an idle agent is alive, one whose serving thread
// is stuck in a service is not, and it is alive again once the call ends.
TEST(NodeAgentTest, ResponsiveWhileIdleButNotWhileAServiceHangs) {
  NodeAgentOptions options = AgentOn(LoopbackIp(24));
  options.threads = 1;
  options.heartbeatMs = 10;
  auto blocking = std::make_unique<BlockingService>();
  BlockingService* service = blocking.get();
  NodeAgent agent(options);
  ASSERT_TRUE(agent.AddService("Blocking", std::move(blocking)));
  EXPECT_FALSE(agent.Responsive(std::chrono::hours(1)));  // not started
  ASSERT_TRUE(test::IsOk(agent.Start()));
  const std::chrono::milliseconds within(200);
  EXPECT_TRUE(BecomesResponsive(agent, true, within));

  auto layer = MakeLayer(agent.port());
  ASSERT_NE(layer, nullptr);
  ResumeTracker tracker;
  ASSERT_TRUE(
      layer->SendRequest(Connection(LoopbackIp(24)), "Blocking", "", tracker.Make(1), 0, 600000));
  service->WaitEntered();
  EXPECT_TRUE(BecomesResponsive(agent, false, within));
  service->Release();
  ASSERT_TRUE(tracker.WaitDestroyed(1));
  EXPECT_EQ(tracker.Get(1).status, RESUME_OK);
  EXPECT_TRUE(BecomesResponsive(agent, true, within));
  agent.Stop();
  EXPECT_FALSE(agent.Responsive(std::chrono::hours(1)));
}

using bk::testing::ChildProcess;

// bkctl `args` as a child process with its standard output on a pipe and its
// stderr discarded. bkctl runs gRPC too: under TSan it gets this suite's
// defaults (tsan_options.cc).
std::unique_ptr<ChildProcess> Bkctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bk::testing::BkctlPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  bk::testing::ChildOptions options;
  options.stderrPath = "/dev/null";
#if defined(__SANITIZE_THREAD__)
  const char* tsan = std::getenv("TSAN_OPTIONS");
  options.setEnv.push_back(std::string("TSAN_OPTIONS=ignore_noninstrumented_modules=1:") +
                           (tsan ? tsan : ""));
#endif
  auto child = std::make_unique<ChildProcess>();
  child->Start(argv, options);
  return child;
}

// The next line of output; empty at end of output or when none comes within
// the bound (which only guards against a hang).
std::string NextLine(ChildProcess& child) {
  std::string line;
  return child.ReadLine(&line, 30000) ? line : std::string();
}

// The exit status, or -1 when the process did not exit normally.
int ExitStatus(ChildProcess& child) {
  const int status = child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NodeCommandsTest, ServeAnnouncesItselfAnswersIdentifyAndStopsOnSignal) {
  const std::string ip = LoopbackIp(30);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A port free for this run: what a short-lived agent was given.
    int port = 0;
    {
      auto probe = StartAgent(AgentOn(ip));
      ASSERT_NE(probe, nullptr);
      port = probe->port();
    }
    auto serve = Bkctl({"node", "serve", "--listen", ip, "--port", std::to_string(port),
                        "--register-name", "nodeA"});
    std::string ready = NextLine(*serve);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(ready, m,
                         std::regex("node agent listening on ([0-9.]+:[0-9]+) register=nodeA "
                                    "session=(\\*{8}#[0-9a-f]{4})")))
        << ready;
    EXPECT_EQ(m[1].str(), ip + ":" + std::to_string(port));
    const std::string maskedSession = m[2].str();

    auto identify = Bkctl({"node", "identify", "--node", ip, "--port", std::to_string(port)});
    EXPECT_EQ(NextLine(*identify), "nodeIP=" + ip + " registerName=nodeA managementIP=" + ip +
                                       " session=" + maskedSession);
    EXPECT_EQ(ExitStatus(*identify), 0);

    serve->Signal(sig);
    EXPECT_EQ(ExitStatus(*serve), 0);
  }
}

TEST(NodeCommandsTest, ErrorsExitWithTheirStatus) {
  const std::string ip = LoopbackIp(31);
  auto taken = StartAgent(AgentOn(ip));
  ASSERT_NE(taken, nullptr);
  const std::string port = std::to_string(taken->port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"listen on a name", {"node", "serve", "--listen", "localhost"}, 2},
      {"no listen address", {"node", "serve"}, 2},
      {"bad port", {"node", "serve", "--listen", ip, "--port", "0"}, 2},
      {"absent WWN table", {"node", "serve", "--listen", ip, "--wwn-table", "/nonexistent/t"}, 2},
      {"address in use", {"node", "serve", "--listen", ip, "--port", port}, 1},
      {"identify a name", {"node", "identify", "--node", "localhost"}, 2},
      {"identify where nobody listens",
       {"node", "identify", "--node", LoopbackIp(32), "--port", port},
       1},
  };
  for (const auto& c : cases) {
    auto run = Bkctl(c.args);
    EXPECT_EQ(ExitStatus(*run), c.status) << c.name;
  }
}

}  // namespace
}  // namespace bk
