// EtcdRegistration: a node agent's presence in etcd. While it runs, the
// node's record (node_record.h) stays under its key, attached to a lease of
// `ttlSeconds`; the lease is kept alive every TTL/3, one message on a
// keep-alive stream kept open (platform/etcd/etcd_keepalive.h). etcd removes
// the record when the lease ends, which is how a dead or cut-off node leaves.
//
// - etcd unreachable at start: the agent serves anyway; registration retries
//   with back-off (100 ms doubling up to 5 s), logging once per outage
//   (level 3) and once when etcd answers again (level 2).
// - A lease lost (etcd answered "no such lease", or no keep-alive got
//   through for longer than the TTL): a new lease is granted and the same
//   record, same session, put again: the process did not restart.
// - Stop revokes the lease, so a clean leave is seen at once.
//
// Metrics (when the process installed a registry, platform/metrics):
// keep-alives by result, registrations after a lost lease, and whether the
// record is registered.
//
// Owns its thread; the client is shared. Start/Stop from one thread (Stop is
// idempotent and run by the destructor). The session never reaches a log in
// clear.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "membership/node_record.h"
#include "platform/etcd/etcd_client.h"

namespace bk {

class EtcdRegistration {
 public:
  EtcdRegistration(std::shared_ptr<EtcdClient> client, std::string cluster, NodeRecord record,
                   int ttlSeconds);
  ~EtcdRegistration();
  EtcdRegistration(const EtcdRegistration&) = delete;
  EtcdRegistration& operator=(const EtcdRegistration&) = delete;

  void Start();
  void Stop();

  // Times the record was put (first registration included), and a wait for
  // that count to reach `n` (false after `timeoutMs`).
  uint64_t Registrations() const;
  bool WaitRegistrations(uint64_t n, int timeoutMs) const;
  // The lease the record is under now (0: not registered).
  int64_t lease() const;

 private:
  void Loop();
  // Waits `ms` or until Stop; false when stopping.
  bool Pause(int64_t ms);
  void Failed(const std::string& what, const std::string& error);
  void Reached();

  const std::shared_ptr<EtcdClient> client_;
  const std::string key_;
  const std::string value_;
  const std::string maskedSession_;
  const int ttlSeconds_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int64_t lease_ = 0;
  uint64_t registrations_ = 0;
  bool outage_ = false;  // touched by the thread only
  std::thread thread_;
};

}  // namespace bk
