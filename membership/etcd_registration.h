// EtcdRegistration: a node agent's presence in etcd. While it runs, the
// node's record (node_record.h) stays under its key, attached to a lease of
// `ttlSeconds`; the lease is kept alive every TTL/3, one message on a
// keep-alive stream kept open (platform/etcd/etcd_keepalive.h). etcd removes
// the record when the lease ends, which is how a dead or cut-off node leaves.
//
// Ownership. A record belongs to the agent whose lease holds it. The record
// is written by an etcd transaction that puts it only when the key is absent,
// holds this agent's own lease, or names exactly this agent's address and
// port (this agent has just bound that port: the earlier holder is gone), and
// only when the key has not changed since it was read. Otherwise nothing is
// written: the agent says which agent holds the address (a level-4 record
// and the notice, e.g. "... 127.0.0.2 is already registered by the agent on
// port 47790 ..."), is not registered (metric 0), keeps running and tries
// again every TTL. Stop revokes only this agent's lease, so it removes only
// a record that still holds that lease.
//
// Healing. The agent watches its own key (one stream, from the revision it
// last saw the key at, so nothing in between is missed); after a renewal
// while that watch is not open on the endpoint that answered it, it reads
// the key. A record deleted or replaced while the lease lives is noticed at
// once by the watch (at the latest at the next renewal), said once (level 4
// and the notice, naming who holds it now), and put back under the same
// rule: within two renewal periods.
//
// - etcd unreachable at start: the agent serves anyway; registration retries
//   with back-off (100 ms doubling up to 5 s), logging once per outage
//   (level 3) and once when etcd answers again (level 2).
// - A lease lost (etcd answered "no such lease", or no keep-alive got
//   through for longer than the TTL): a new lease is granted and the same
//   record, same session, put again: the process did not restart.
// - A write whose outcome is unknown (EtcdClient) is never repeated blindly:
//   the next round reads the key first.
//
// Metrics (when the process installed a registry, platform/metrics):
// keep-alives by result, registrations after a lost lease, and whether the
// record is registered.
//
// Owns its threads (the loop and the watch of its key); the client is
// shared. SetNotice, Start and Stop from one thread (Stop is idempotent and
// run by the destructor); the notice runs on the registration's thread. The
// session never reaches a log or notice in clear.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "membership/node_record.h"
#include "platform/etcd/etcd_client.h"

namespace bk {

class EtcdWatch;

class EtcdRegistration {
 public:
  // What an operator must see at once (a refused registration, a record
  // taken or deleted), as one line without a trailing newline.
  using Notice = std::function<void(const std::string&)>;

  EtcdRegistration(std::shared_ptr<EtcdClient> client, std::string cluster, NodeRecord record,
                   int ttlSeconds);
  ~EtcdRegistration();
  EtcdRegistration(const EtcdRegistration&) = delete;
  EtcdRegistration& operator=(const EtcdRegistration&) = delete;

  // Before Start.
  void SetNotice(Notice notice) { notice_ = std::move(notice); }
  void Start();
  void Stop();

  // Times the record was put (first registration included), and a wait for
  // that count to reach `n` (false after `timeoutMs`).
  uint64_t Registrations() const;
  bool WaitRegistrations(uint64_t n, int timeoutMs) const;
  // Times the record was found held by another agent or process (a refused
  // registration, or a record taken or deleted while this agent ran), and a
  // wait for that count to reach `n`.
  uint64_t Conflicts() const;
  bool WaitConflicts(uint64_t n, int timeoutMs) const;
  // The lease the record is under now (0: not registered).
  int64_t lease() const;

 private:
  enum class Claim { kClaimed, kRefused, kFailed };
  void Loop();
  void Watch();
  // Waits `ms`, until Stop, or until the watch saw the key change; false
  // when stopping.
  bool Pause(int64_t ms);
  // Puts the record under `lease` by the ownership rule. `held`: the record
  // was this agent's until now (a loss is said as such).
  // kFailed comes with the cause in `error`.
  Claim ClaimKey(int64_t lease, bool held, Status* error);
  void Observed(int64_t revision);
  // True while the watch of the key is open on the client's current
  // endpoint; a watch left on another endpoint is cancelled (it resumes on
  // the current one).
  bool Watching();
  // Says, once per holder, that the record is not this agent's.
  void Conflict(const std::string& message);
  void Registered(int64_t lease);
  void Unregistered();
  void Failed(const std::string& what, const Status& error);
  void Reached();

  const std::shared_ptr<EtcdClient> client_;
  const std::string key_;
  const NodeRecord record_;
  const std::string value_;
  const std::string maskedSession_;
  const int ttlSeconds_;
  Notice notice_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool recheck_ = false;  // the watch saw the key change
  int64_t lease_ = 0;
  uint64_t registrations_ = 0;
  uint64_t conflicts_ = 0;
  EtcdWatch* watch_ = nullptr;  // the open watch of the key, for Stop to cancel
  // The revision at which the loop last saw the key (written or read): the
  // watch starts after it, so no change after that revision goes unseen.
  int64_t observed_ = 0;
  // The lease of the put under way or in force: the watch takes changes made
  // under it for this agent's own.
  std::atomic<int64_t> claiming_{0};
  // Touched by the loop's thread only.
  bool lookNow_ = false;  // the watch saw the key change: read it
  bool outage_ = false;
  std::string lastConflict_;  // the last conflict said, not said again
  std::thread thread_;
  std::thread watcher_;
};

}  // namespace bk
