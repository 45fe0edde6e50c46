#include "tools/bkctl/demo/demo_etcd.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/etcd/etcd_client.h"
#include "platform/etcd/etcd_endpoints.h"
#include "tools/bkctl/demo/loopback_ports.h"

namespace bk {
namespace cli {
namespace {

const char kHost[] = "127.0.0.1";
// How long etcd may take to answer after its start (a loaded machine).
const int kReadyMs = 20000;

}  // namespace

std::string FindOnPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= test also visits the empty entry after a trailing colon, and an empty entry means the
  // current directory: "/bin:" tries "/bin/etcd" and then "./etcd".
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(start, colon - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
      return candidate;
    }
    start = colon + 1;
  }
  return std::string();
}

std::string DemoEtcd::MembersUrl() const {
  return "etcd://" + std::string(kHost) + ":" + std::to_string(clientPort_);
}

Status DemoEtcd::Start(const std::string& binary, const std::string& dir,
                       const std::string& logFile) {
  Status started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The attempts use dir/0, dir/1 and dir/2, and the last failure is the one returned.
    started = StartOnce(binary, dir + "/" + std::to_string(attempt), logFile);
    if (started.ok()) return started;
    Stop();
  }
  return started;
}

Status DemoEtcd::StartOnce(const std::string& binary, const std::string& dir,
                           const std::string& logFile) {
  clientPort_ = PickLoopbackPort({kHost});
  // The peer port is drawn avoiding the client port, so the two cannot be equal.
  const int peerPort = PickLoopbackPort({kHost}, {clientPort_});
  if (clientPort_ == 0 || peerPort == 0) {
    return Status::Unavailable("no free port on " + std::string(kHost));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string client = "http://" + std::string(kHost) + ":" + std::to_string(clientPort_);
  const std::string peer = "http://" + std::string(kHost) + ":" + std::to_string(peerPort);
  argv_ = {binary,
           "--name=demo",
           "--data-dir=" + dir,
           "--listen-client-urls=" + client,
           "--advertise-client-urls=" + client,
           "--listen-peer-urls=" + peer,
           "--initial-advertise-peer-urls=" + peer,
           "--initial-cluster=demo=" + peer,
           "--logger=zap",
           "--log-level=warn"};
  process_ = std::make_unique<ChildProcess>();
  // A failure after this point leaves the child running; Start's Stop ends it before the next
  // attempt.
  BK_RETURN_IF_ERROR(process_->Start(argv_, logFile, SIGKILL));

  EtcdOptions options;
  // Made here from a free port: well-formed.
  ParseEtcdEndpoints(MembersUrl(), &options.endpoints).IgnoreError();
  // Each readiness probe is bounded to one second, so the loop checks the process and the deadline
  // about once a second at the least.
  options.requestTimeoutMs = 1000;
  StatusOr<std::unique_ptr<EtcdClient>> probe = EtcdClient::Create(options);
  if (!probe.ok()) return probe.status();
  probe_ = std::move(probe).value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMs);
  for (;;) {
    const Status count = probe_->CountPrefix("/", nullptr, nullptr);
    if (count.ok()) return count;
    // Checking the process separates an etcd that crashed at start from one still starting, so a
    // crash fails at once rather than after 20 s.
    if (process_->Exited()) {
      return Status::Aborted("etcd exited at its start (see " + logFile + ")");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::DeadlineExceeded("etcd did not answer within " +
                                      std::to_string(kReadyMs / 1000) + " s: " + count.message() +
                                      " (see " + logFile + ")");
    }
    // Nothing to wait on but etcd's first answer: poll it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status DemoEtcd::WaitForKeys(const std::string& prefix, size_t count, int timeoutMs) {
  if (!probe_) return Status::FailedPrecondition("etcd is not running");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int64_t found = 0;
    Status counted = probe_->CountPrefix(prefix, &found, nullptr);
    if (counted.ok()) {
      if (found >= static_cast<int64_t>(count)) return counted;
      // With too few keys the result becomes a time-out naming the count, e.g. "2 of 3 keys after
      // 5 s" for count 3 and timeoutMs 5000. A failed count keeps etcd's own error.
      counted = Status::DeadlineExceeded(std::to_string(found) + " of " + std::to_string(count) +
                                         " keys after " + std::to_string(timeoutMs / 1000) + " s");
    }
    // The deadline is checked after a probe, so a timeoutMs of 0 still counts once.
    if (std::chrono::steady_clock::now() >= deadline) return counted;
    // The agents register on their own threads; poll etcd for their keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void DemoEtcd::Pause() {
  if (process_ && !paused_) {
    process_->Signal(SIGSTOP);
    paused_ = true;
  }
}

void DemoEtcd::Resume() {
  if (process_ && paused_) {
    process_->Signal(SIGCONT);
    paused_ = false;
  }
}

void DemoEtcd::Stop() {
  // A stopped process does not act on SIGTERM until it is continued, so resuming first lets Stop's
  // SIGTERM end etcd within the grace period.
  Resume();
  probe_.reset();
  if (process_) process_->Stop();
  process_.reset();
}

}  // namespace cli
}  // namespace bk
