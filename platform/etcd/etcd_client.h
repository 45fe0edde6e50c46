// EtcdClient: an etcd v3 client on the project's own gRPC stack, with just
// what cluster membership needs: KV Range / Put / DeleteRange / Txn /
// Compact, Lease Grant / KeepAlive / Revoke (repeated renewals on one open
// stream: etcd_keepalive.h), and Watch (EtcdWatch).
//
// Endpoints. Every call goes through one failover loop (etcd_failover.h):
// the current endpoint first, then the others once round the list; the
// first that answers becomes current. Reads, watches and keep-alives go on
// to the next endpoint after any transport or availability failure
// (unreachable, deadline, no leader). Writes (Put, Delete, Txn) go on only
// when the failed endpoint certainly never got them (connection refused, no
// route, TLS refused, no connection made); a write whose outcome is unknown
// (deadline, connection lost under the call) fails with kAborted "outcome
// unknown" instead of being sent again, and the caller re-reads before it
// writes again. An answer that is etcd's own refusal (lease not found, bad
// request) is final and not retried. Every call is bounded by
// `requestTimeoutMs` per endpoint.
//
// Keepalive: pings every 10 s while a call or stream is open, none on an
// idle connection, within etcd's default policy (minimum 5 s, no pings
// without calls), which answers more with GOAWAY "too_many_pings".
//
// Security. With TLS the client presents the node certificate and checks
// etcd's against the cluster CA (mutual TLS, as etcd's --client-cert-auth
// expects). Create refuses a plaintext connection to an endpoint outside
// loopback unless `allowInsecure` is set, since records carry sessions.
//
// Freshness: LastAnswerAgeMs() is the time since any endpoint last answered
// a call or delivered watch events (the caller decides what is stale). A
// watch's confirmation or progress does not count: a member that has lost
// its quorum still gives those.
//
// Threads: every member may be called from any thread, concurrently.
// Failures are returned as a Status: kUnavailable when no endpoint answered,
// kAborted when a write's outcome is unknown, etcd's refusal as the code
// nearest to it (kNotFound, kInvalidArgument, kFailedPrecondition, ...);
// messages name endpoints and gRPC status, never values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/comm/tls_files.h"
#include "platform/etcd/etcd_endpoints.h"
#include "platform/status/status.h"

namespace etcdserverpb {
class TxnRequest;
class TxnResponse;
class WatchResponse;
}  // namespace etcdserverpb

namespace bk {

struct EtcdOptions {
  std::vector<EtcdEndpoint> endpoints;
  bool useTls = false;
  TlsFiles tls;  // empty with useTls: TlsFiles::Default()
  bool allowInsecure = false;
  int requestTimeoutMs = 2000;
};

struct EtcdKeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t lease = 0;
};

// The end of the range of every key that starts with `prefix`.
std::string EtcdPrefixEnd(const std::string& prefix);

class EtcdWatch;

class EtcdFailover;

class EtcdClient {
 public:
  static StatusOr<std::unique_ptr<EtcdClient>> Create(const EtcdOptions& options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Every key under `prefix` (linearizable read) and the store's revision.
  Status RangePrefix(const std::string& prefix, std::vector<EtcdKeyValue>* kvs, int64_t* revision);
  // `key` alone (linearizable read): `found` false when it does not exist;
  // the store's revision in `revision` (may be null).
  Status Get(const std::string& key, EtcdKeyValue* kv, bool* found, int64_t* revision);
  // How many keys are under `prefix` and the store's revision, without their
  // values (a cheap linearizable read: it needs a quorum).
  Status CountPrefix(const std::string& prefix, int64_t* count, int64_t* revision);
  // Puts `key` = `value`, attached to `lease` (0: none); the new revision.
  Status Put(const std::string& key, const std::string& value, int64_t lease, int64_t* revision);
  // Deletes `key`, or every key under it with `prefix`; how many went.
  Status Delete(const std::string& key, bool prefix, int64_t* deleted);
  Status Txn(const etcdserverpb::TxnRequest& request, etcdserverpb::TxnResponse* response);
  // Compacts the history up to `revision` (tests and operations).
  Status Compact(int64_t revision);

  // A lease of `ttlSeconds`; its id and the TTL granted.
  Status LeaseGrant(int64_t ttlSeconds, int64_t* id, int64_t* ttl);
  // One keep-alive on a call of its own: the remaining TTL, 0 when the lease
  // no longer exists. Renewals that repeat use EtcdKeepAlive (one open
  // stream) instead.
  Status LeaseKeepAlive(int64_t id, int64_t* ttl);
  Status LeaseRevoke(int64_t id);

  // Opens a watch of every key under `prefix`, from `startRevision` (0: now),
  // on the first endpoint that accepts it.
  StatusOr<std::unique_ptr<EtcdWatch>> WatchPrefix(const std::string& prefix,
                                                   int64_t startRevision);

  int64_t LastAnswerAgeMs() const;
  // The endpoint calls go to now ("IP:PORT").
  std::string CurrentEndpoint() const;
  // Calls sent (each endpoint tried counts; a stream opened counts once,
  // not the messages on it), for the benchmarks.
  uint64_t Requests() const;
  const EtcdOptions& options() const { return options_; }
  // The endpoints and their failover loop, for the streams built on this
  // client (EtcdKeepAlive).
  EtcdFailover& failover() { return *failover_; }

 private:
  EtcdClient(EtcdOptions options, std::unique_ptr<EtcdFailover> failover);

  const EtcdOptions options_;
  const std::unique_ptr<EtcdFailover> failover_;
};

// One watch stream. Next() blocks for the next response (events, progress,
// or the cancellation that a compaction causes); false once the stream has
// ended (broken, cancelled by Cancel, refused). Cancel may be called from any
// thread, also while another thread waits in Next; Next from one thread only.
class EtcdWatch {
 public:
  ~EtcdWatch();
  bool Next(etcdserverpb::WatchResponse* response);
  // Asks etcd for a progress response (answers an idle watch; false when the
  // stream no longer takes requests).
  bool RequestProgress();
  void Cancel();
  // The stream's end as a status naming the endpoint (after Next returned
  // false): kAborted once cancelled, kUnavailable when the stream broke.
  Status Finish();
  const std::string& endpoint() const { return endpoint_; }

 private:
  friend class EtcdClient;
  struct Stream;
  EtcdWatch(EtcdFailover* failover, std::unique_ptr<Stream> stream, std::string endpoint);

  EtcdFailover* const failover_;
  std::unique_ptr<Stream> stream_;
  const std::string endpoint_;
  std::mutex writeMu_;
};

}  // namespace bk
