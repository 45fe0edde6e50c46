/*
 * Runs a single-member etcd on loopback for tests. Start makes a temporary directory and picks two
 * free ports once, spawns the binary with its log in that directory, and WaitReady polls with a
 * client until a request succeeds, the process exits or 30 s pass. Stop, Kill, Pause and Resume
 * signal the recorded pid, and the destructor kills the server and removes the directory. Shared
 * starts one server per process on first use, and EtcdClientOf builds clients for any URL,
 * reporting failures as test failures.
 */
#include "tests/support/etcd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/etcd/etcd_client.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/server_spawn.h"

namespace bk {
namespace test {

namespace {

// One loopback address serves the client and peer listeners and Url.
const char kHost[] = "127.0.0.1";

// BKCORE_ETCD, when set, names the etcd binary to run.
std::string Binary() {
  const char* path = std::getenv("BKCORE_ETCD");
  return path ? path : "/usr/bin/etcd";
}

}  // namespace

// Kill comes first so the server is no longer writing into the directory being removed.
EtcdServer::~EtcdServer() {
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string EtcdServer::Url() const {
  return "etcd://" + std::string(kHost) + ":" + std::to_string(clientPort_);
}

// Only the last 2000 bytes are kept for error messages: a 5000-byte log gives bytes 3000 to 4999.
std::string EtcdServer::LogTail() const {
  std::ifstream in(dir_ + "/etcd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// A restart after Stop or Kill reuses dir_ and both ports, because they are only chosen while dir_
// is empty, so data and client URL stay the same.
bool EtcdServer::Start(std::string* error) {
  if (pid_ > 0) return true;
  if (dir_.empty()) {
    char tmpl[] = "/tmp/bkcore-etcd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    clientPort_ = testing::FreePort(kHost);
    peerPort_ = testing::FreePort(kHost);
    // FreePort returns 0 when it finds no port; equal ports are refused because client and peer
    // listeners cannot share one.
    if (clientPort_ == 0 || peerPort_ == 0 || clientPort_ == peerPort_) {
      *error = "no free loopback port";
      return false;
    }
  }
  // TLS only switches the client URL to https and adds certificate flags; peer traffic stays plain
  // http.
  const bool tls = !tls_.empty();
  const std::string client =
      std::string(tls ? "https://" : "http://") + kHost + ":" + std::to_string(clientPort_);
  const std::string peer = std::string("http://") + kHost + ":" + std::to_string(peerPort_);
  // A fixed member name with an initial cluster that lists only itself makes a one-member cluster.
  std::vector<std::string> argv = {Binary(),
                                   "--name=m0",
                                   "--data-dir=" + dir_ + "/data",
                                   "--listen-client-urls=" + client,
                                   "--advertise-client-urls=" + client,
                                   "--listen-peer-urls=" + peer,
                                   "--initial-advertise-peer-urls=" + peer,
                                   "--initial-cluster=m0=" + peer,
                                   "--initial-cluster-state=new",
                                   "--logger=zap",
                                   "--log-level=warn"};
  if (tls) {
    argv.push_back("--cert-file=" + tls_.certFile);
    argv.push_back("--key-file=" + tls_.keyFile);
    // Client certificate auth makes etcd require client certificates signed by the trusted CA.
    argv.push_back("--client-cert-auth");
    argv.push_back("--trusted-ca-file=" + tls_.caCertFile);
  }
  ServerSpawn how;
  how.log = dir_ + "/etcd.log";
  pid_ = SpawnServer(argv, how);
  if (pid_ < 0) {
    *error = "fork failed";
    return false;
  }
  return WaitReady(error);
}

bool EtcdServer::WaitReady(std::string* error) {
  EtcdOptions options;
  ParseEtcdEndpoints(Url(), &options.endpoints).IgnoreError();  // made here: well-formed
  options.useTls = !tls_.empty();
  options.tls = tls_;
  // 500 ms per request keeps each probe short, so many probes fit in the 30 s window.
  options.requestTimeoutMs = 500;
  StatusOr<std::unique_ptr<EtcdClient>> client = EtcdClient::Create(options);
  if (!client.ok()) {
    *error = client.status().message();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any successful round trip counts as ready; the count itself is not needed.
    const Status count = (*client)->CountPrefix("/", nullptr, nullptr);
    if (count.ok()) return true;
    last = count.message();
    int status = 0;
    // A non-blocking reap notices a server that exited early instead of waiting out the whole 30
    // s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "etcd exited: " + LogTail();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // poll interval
  }
  *error = "etcd not ready after 30 s (" + last + "): " + LogTail();
  // A server that never became ready is killed so it does not linger.
  Kill();
  return false;
}

// SIGCONT comes first so a paused server can act on SIGTERM; a stopped process would leave the
// waitpid below blocked.
void EtcdServer::Reap(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

EtcdServer* EtcdServer::Shared() {
  static std::unique_ptr<EtcdServer> shared;
  // `tried` makes a failed start be reported once; later calls return null without retrying.
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto server = std::make_unique<EtcdServer>();
    std::string error;
    if (server->Start(&error)) {
      shared = std::move(server);
    } else {
      ADD_FAILURE() << "cannot start etcd: " << error;
    }
  }
  return shared.get();
}

void EtcdServer::Stop() { Reap(SIGTERM); }
void EtcdServer::Kill() { Reap(SIGKILL); }
void EtcdServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}
void EtcdServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::shared_ptr<EtcdClient> EtcdClientOf(const std::string& url, int timeoutMs,
                                         const TlsFiles& tls) {
  EtcdOptions options;
  const Status parsed = ParseEtcdEndpoints(url, &options.endpoints);
  if (!parsed.ok()) {
    ADD_FAILURE() << url << ": " << parsed.message();
    return nullptr;
  }
  options.requestTimeoutMs = timeoutMs;
  options.useTls = !tls.empty();
  options.tls = tls;
  StatusOr<std::unique_ptr<EtcdClient>> client = EtcdClient::Create(options);
  if (!client.ok()) {
    ADD_FAILURE() << "cannot make an etcd client: " << client.status().message();
    return nullptr;
  }
  // The client is moved out of the StatusOr and handed over as shared ownership.
  return std::shared_ptr<EtcdClient>(std::move(client).value());
}

}  // namespace test
}  // namespace bk
