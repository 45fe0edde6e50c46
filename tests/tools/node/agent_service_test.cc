// `bkctl node serve` as a service manager runs it: readiness, watchdog and
// stopping messages on a NOTIFY_SOCKET of the test's own, the --config file,
// and SIGHUP reloading the log level and a renewed TLS certificate.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"

namespace bk {
namespace {

using testing::BkctlOutcome;
using testing::BkctlRunner;
using testing::FreePort;
using testing::ReadText;
using testing::ServeProcess;
using testing::ShellQuote;

// A unix datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~NotifySocket() { ::close(fd_); }

  // The next message, or empty when none comes within `boundMs` (a bound
  // against a hang, or the wait for a message that must not come).
  std::string Receive(int boundMs = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, boundMs) <= 0) return std::string();
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // The next message that holds `text`, skipping others; empty when none comes.
  std::string ReceiveWith(const std::string& text) {
    for (std::string m = Receive(); !m.empty(); m = Receive()) {
      if (m.find(text) != std::string::npos) return m;
    }
    return std::string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Sets environment variables for the agents the test starts; restores them.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old != nullptr, old ? old : ""});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notify_ = std::make_unique<NotifySocket>(cli_.dir() + "/notify");
    env_.Set("NOTIFY_SOCKET", notify_->path());
    env_.Set("BKCORE_LOG_FILE", log_);
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::unsetenv("BKCORE_LOG_LEVEL");
  }

  BkctlOutcome Identify(int port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"node",   "identify",           "--node",    ip_,
                                     "--port", std::to_string(port), "--timeout", "10000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli_.Run(args);
  }

  BkctlRunner cli_;
  ScopedEnv env_;
  std::unique_ptr<NotifySocket> notify_;
  const std::string ip_ = "127.0.0.1";
  const std::string log_ = cli_.dir() + "/agent.log";
};

TEST_F(AgentServiceTest, ReadyOnceItAnswersAndStoppingOnSigterm) {
  ServeProcess agent;
  const int port = agent.StartAnyPort(ip_, {});
  ASSERT_NE(port, 0);
  const std::string ready = notify_->Receive();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("STATUS=serving on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << ready;
  // Ready means answering: the first call, made at once, succeeds.
  BkctlOutcome id = Identify(port);
  EXPECT_EQ(id.exitCode, 0) << id.err;
  EXPECT_EQ(notify_->Receive(200), "");  // no watchdog asked for, none sent

  agent.Signal(SIGTERM);
  EXPECT_EQ(notify_->Receive(), "STOPPING=1");
  agent.Stop();
  EXPECT_EQ(agent.exitCode(), 0);
}

TEST_F(AgentServiceTest, FailedStartSendsNoReady) {
  ServeProcess first;
  const int taken = first.StartAnyPort(ip_, {});
  ASSERT_NE(taken, 0);
  ASSERT_NE(notify_->Receive().find("READY=1"), std::string::npos);
  struct Case {
    bool takenPort;  // else a free one: only the named fault stops the start
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  // clang-format off
  const std::vector<Case> failures = {
      {true,  {},                          1, "cannot listen on 127.0.0.1:"},
      {false, {"--tls-dir", cli_.dir()},   2, "TLS: '" + cli_.dir() + "/ca.crt' cannot be read"},
  };
  // clang-format on
  const std::string err = cli_.dir() + "/serve.err";
  for (const Case& c : failures) {
    SCOPED_TRACE(c.message);
    const int port = c.takenPort ? taken : FreePort(ip_);
    ASSERT_NE(port, 0);
    ServeProcess second;
    EXPECT_FALSE(second.Start(ip_, port, c.args, err));
    EXPECT_EQ(second.exitCode(), c.exitCode);
    EXPECT_NE(ReadText(err).find(c.message), std::string::npos) << ReadText(err);
    EXPECT_EQ(notify_->Receive(0), "");  // the process is gone: nothing can come
  }
}

TEST_F(AgentServiceTest, WatchdogFedAtTheAskedRateOnlyForItsOwnPid) {
  // systemd's time-out: the agent must say WATCHDOG=1 at half of it, so that
  // no two messages are a time-out apart, and not faster.
  using Clock = std::chrono::steady_clock;
  constexpr auto kTimeout = std::chrono::seconds(3);
  constexpr auto kInterval = kTimeout / 2;
  constexpr int kPings = 4;
  env_.Set("WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kTimeout).count()));
  {
    const auto started = Clock::now();  // before the agent can send anything
    ServeProcess agent;
    ASSERT_NE(agent.StartAnyPort(ip_, {}), 0);
    ASSERT_NE(notify_->Receive().find("READY=1"), std::string::npos);
    std::vector<Clock::time_point> arrived;
    for (int i = 0; i < kPings; ++i) {
      ASSERT_EQ(notify_->Receive(), "WATCHDOG=1") << i;
      arrived.push_back(Clock::now());
    }
    // The first goes out once it serves, each next one an interval later.
    EXPECT_GE(arrived.back() - started, (kPings - 1) * kInterval);
    for (int i = 1; i < kPings; ++i) EXPECT_LT(arrived[i] - arrived[i - 1], kTimeout) << i;
  }
  // The manager meant another process: no watchdog here.
  env_.Set("WATCHDOG_PID", "1");
  ServeProcess other;
  ASSERT_NE(other.StartAnyPort(ip_, {}), 0);
  ASSERT_NE(notify_->ReceiveWith("READY=1"), "");
  EXPECT_EQ(notify_->Receive(1000), "");
}

TEST_F(AgentServiceTest, ConfigFileSuppliesOptionsAndTheCommandLineWins) {
  const int port = FreePort(ip_);
  ASSERT_NE(port, 0);
  const std::string config = cli_.File(
      "agent.ini", "# the agent\n[Agent]\nlisten = 127.0.0.1\nport = " + std::to_string(port) +
                       "\nregister_name = fromfile\nthreads = 1\n"
                       "[Cluster]\nsomething = else\n");
  {
    ServeProcess agent;
    ASSERT_TRUE(agent.Start("", 0, {"--config", config}));
    BkctlOutcome id = Identify(port);
    EXPECT_EQ(id.exitCode, 0) << id.err;
    EXPECT_NE(id.out.find("registerName=fromfile"), std::string::npos) << id.out;
  }
  ServeProcess agent;
  ASSERT_TRUE(agent.Start("", 0, {"--config", config, "--register-name", "fromline"}));
  BkctlOutcome id = Identify(port);
  EXPECT_NE(id.out.find("registerName=fromline"), std::string::npos) << id.out;
}

TEST_F(AgentServiceTest, MalformedConfigFilesAreUsageErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"[Agent]\nlisten = 127.0.0.1\nprot = 1\n",      "unknown key prot in [Agent]"},
      {"[Agent]\nlisten = 127.0.0.1\nport = 70000\n",  "[Agent] port must be a number from 1 to 65535"},
      {"[Agent]\nlisten = 127.0.0.1\nport = 0x10\n",   "[Agent] port must be a number"},
      {"[Agent]\nlisten = 127.0.0.1\ninsecure = maybe\n", "[Agent] insecure must be true or false"},
      {"[Agent]\nlisten = 127.0.0.1\nlog_level = 6\n", "[Agent] log_level must be a number from 0 to 5"},
      {"[Agent]\nlisten =\n",                          "[Agent] listen must be a value"},
      {"[Agent]\nport = 1\n",                          "--listen is required"},
      {"[Agent\nlisten = 127.0.0.1\n",                 "agent.ini"},
      {"[Agent]\nlisten = 127.0.0.1\nterm_journal = /no-such-dir/j\n", "cannot open the term journal /no-such-dir/j"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string config = cli_.File("agent.ini", c.text);
    BkctlOutcome o = cli_.Run({"node", "serve", "--config", config});
    EXPECT_EQ(o.exitCode, 2) << c.text << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.text << o.err;
  }
  BkctlOutcome missing = cli_.Run({"node", "serve", "--config", cli_.dir() + "/none.ini"});
  EXPECT_EQ(missing.exitCode, 2) << missing.err;
}

// SIGHUP re-reads the log level; a broken file keeps the level in force.
TEST_F(AgentServiceTest, SighupReloadsTheLogLevel) {
  const int port = FreePort(ip_);
  ASSERT_NE(port, 0);
  auto config = [&](const std::string& level) {
    return cli_.File("agent.ini", "[Agent]\nlisten = 127.0.0.1\nport = " + std::to_string(port) +
                                      "\nlog_level = " + level + "\n");
  };
  ServeProcess agent;
  ASSERT_TRUE(agent.Start("", 0, {"--config", config("4")}));
  ASSERT_NE(notify_->ReceiveWith("READY=1"), "");

  config("2");
  agent.Signal(SIGHUP);
  EXPECT_EQ(notify_->Receive(), "RELOADING=1");
  ASSERT_NE(notify_->ReceiveWith("READY=1"), "");
  // The reload has flushed the log: its record is there, and the start
  // record (level 2, under the threshold 4 then in force) is not.
  const std::string reloaded = ReadText(log_);
  EXPECT_NE(reloaded.find("log level 4 -> 2"), std::string::npos) << reloaded;
  EXPECT_EQ(reloaded.find("node agent listening"), std::string::npos) << reloaded;

  config("high");
  agent.Signal(SIGHUP);
  ASSERT_NE(notify_->ReceiveWith("READY=1"), "");
  const std::string log = ReadText(log_);
  EXPECT_NE(log.find("error [NodeAgent]"), std::string::npos) << log;
  EXPECT_NE(log.find("configuration not reloaded, log level stays 2"), std::string::npos) << log;
}

// The certificate a TLS client is shown by the agent, as its serial number.
std::string ServedSerial(const std::string& ip, int port, const std::string& clientDir) {
  const std::string command = "openssl s_client -connect " + ip + ":" + std::to_string(port) +
                              " -alpn h2 -CAfile " + ShellQuote(clientDir + "/ca.crt") + " -cert " +
                              ShellQuote(clientDir + "/node.crt") + " -key " +
                              ShellQuote(clientDir + "/node.key") +
                              " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string FileSerial(const std::string& cert) {
  std::string out;
  if (FILE* p = ::popen(("openssl x509 -noout -serial -in " + ShellQuote(cert)).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// A renewed certificate reaches new connections without a restart; an
// unreadable or mismatched pair is refused and the old one keeps serving.
TEST_F(AgentServiceTest, SighupServesARenewedCertificateAndKeepsTheOldOneOnABrokenPair) {
  namespace fs = std::filesystem;
  const std::string root = cli_.dir() + "/root";
  const std::string first = cli_.dir() + "/first";
  const std::string renewed = cli_.dir() + "/renewed";
  const std::string served = cli_.dir() + "/served";
  ASSERT_EQ(cli_.Run({"tls", "init", "--root", root}).exitCode, 0);
  for (const std::string& out : {first, renewed}) {
    BkctlOutcome issued = cli_.Run({"tls", "issue", "--root", root, "--node", ip_, "--out", out});
    ASSERT_EQ(issued.exitCode, 0) << issued.err;
  }
  fs::create_directory(served);
  auto install = [&](const std::string& certFrom, const std::string& keyFrom) {
    const auto over = fs::copy_options::overwrite_existing;
    fs::copy_file(first + "/ca.crt", served + "/ca.crt", over);
    fs::copy_file(certFrom + "/node.crt", served + "/node.crt", over);
    fs::copy_file(keyFrom + "/node.key", served + "/node.key", over);
  };
  install(first, first);
  const std::string firstSerial = FileSerial(first + "/node.crt");
  const std::string renewedSerial = FileSerial(renewed + "/node.crt");
  ASSERT_NE(firstSerial, renewedSerial);

  ServeProcess agent;
  const int port = agent.StartAnyPort(ip_, {"--tls-dir", served});
  ASSERT_NE(port, 0);
  ASSERT_NE(notify_->ReceiveWith("READY=1"), "");
  EXPECT_EQ(ServedSerial(ip_, port, first), firstSerial);

  install(renewed, renewed);
  agent.Signal(SIGHUP);
  ASSERT_EQ(notify_->ReceiveWith("READY=1"), "READY=1\nSTATUS=reloaded");
  EXPECT_EQ(ServedSerial(ip_, port, first), renewedSerial);
  BkctlOutcome id = Identify(port, {"--tls-dir", first});  // gRPC sees it valid too
  EXPECT_EQ(id.exitCode, 0) << id.err;

  struct Broken {
    const char* what;
    std::function<void()> make;
    const char* cause;
  };
  // clang-format off
  const std::vector<Broken> broken = {
      {"mismatched", [&] { install(first, renewed); },                  "does not belong to certificate"},
      {"unreadable", [&] { fs::remove(served + "/node.key"); },        "cannot open private key file"},
  };
  // clang-format on
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    b.make();
    agent.Signal(SIGHUP);
    const std::string ready = notify_->ReceiveWith("READY=1");
    EXPECT_NE(ready.find("the new TLS files were refused"), std::string::npos) << ready;
    EXPECT_EQ(ServedSerial(ip_, port, first), renewedSerial);
    const std::string log = ReadText(log_);
    EXPECT_NE(log.find("error [NodeAgent]"), std::string::npos) << log;
    EXPECT_NE(log.find(b.cause), std::string::npos) << log;
  }
  BkctlOutcome still = Identify(port, {"--tls-dir", first});
  EXPECT_EQ(still.exitCode, 0) << still.err;
}

}  // namespace
}  // namespace bk
