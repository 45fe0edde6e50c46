// EtcdServer: a throw-away single-member etcd on loopback for the suites that
// need a real one (tests and benchmarks only).
//
// Start() picks free client and peer ports on 127.0.0.1, runs /usr/bin/etcd
// (or $BKCORE_ETCD) with its data directory in a fresh temporary directory,
// and waits until a linearizable read through the project's own client
// succeeds (polling, no fixed sleep). With TLS files the client URL is https,
// etcd presents `tls.certFile` and, with --client-cert-auth, only accepts
// clients whose certificate `tls.caCertFile` signed.
//
// Kill() (SIGKILL), Stop() (SIGTERM), Pause()/Resume() (SIGSTOP/SIGCONT, an
// etcd that is there but never answers) and Start() again on the same ports
// and data. The destructor stops the server and removes the directory; the
// server also gets SIGKILL when the thread that started it dies, so a
// crashed test leaves nothing running. One thread drives an instance.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/comm/tls_files.h"
#include "platform/etcd/etcd_client.h"

namespace bk {
namespace test {

class EtcdServer {
 public:
  EtcdServer() = default;
  explicit EtcdServer(TlsFiles tls) : tls_(std::move(tls)) {}
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  bool Start(std::string* error);
  void Stop();
  void Kill();
  void Pause();
  void Resume();
  bool running() const { return pid_ > 0; }

  // "etcd://127.0.0.1:PORT", and the client port.
  std::string Url() const;
  int clientPort() const { return clientPort_; }
  pid_t pid() const { return pid_; }  // -1 when not running
  const std::string& dir() const { return dir_; }

  // The process's plain server, started on first use and stopped at exit;
  // ADD_FAILURE and nullptr when it cannot start.
  static EtcdServer* Shared();

 private:
  bool WaitReady(std::string* error);
  std::string LogTail() const;
  void Reap(int signal);

  TlsFiles tls_;
  std::string dir_;
  int clientPort_ = 0;
  int peerPort_ = 0;
  pid_t pid_ = -1;
};

// A client of `url` ("etcd://IP:PORT[,...]") with `timeoutMs` per endpoint
// and, when `tls` is not empty, mutual TLS; ADD_FAILURE and nullptr when it
// cannot be made.
std::shared_ptr<EtcdClient> EtcdClientOf(const std::string& url, int timeoutMs = 1000,
                                         const TlsFiles& tls = TlsFiles());

}  // namespace test
}  // namespace bk
