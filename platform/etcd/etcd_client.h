// EtcdClient: an etcd v3 client on the project's own gRPC stack, with just
// what cluster membership needs: KV Range / Put / DeleteRange / Txn /
// Compact, Lease Grant / KeepAlive / Revoke (repeated renewals on one open
// stream: etcd_keepalive.h), and Watch (EtcdWatch).
//
// Endpoints. The client holds one channel per endpoint and one "current"
// endpoint. A call goes to the current endpoint; when that one fails with a
// transport or availability error (unreachable, deadline, no leader) the
// next endpoint is tried, and so on once round the list; the first that
// answers becomes current. The channel of an endpoint that failed is made
// anew before its next use (a connection that never completed its
// handshake, as one made while a member starts, is not waited on again).
// Writes (Put, Delete, Txn) go to the next endpoint only when the failed one
// never got them (connection refused, no route, TLS refused); a write whose
// outcome is unknown (deadline, connection lost under the call) fails with
// "outcome unknown" in `error` instead of being sent again, and the caller
// re-reads before it writes again. An
// answer that is etcd's own refusal (lease not
// found, bad request) is final and not retried. Every call is bounded by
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
// Failures are returned as false (or an empty watch) with a message in
// `error`; messages name endpoints and gRPC status, never values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/comm/tls_files.h"
#include "platform/etcd/etcd_endpoints.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ClientContext;
class Status;
}  // namespace grpc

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

class EtcdClient {
 public:
  static std::unique_ptr<EtcdClient> Create(const EtcdOptions& options, std::string* error);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Every key under `prefix` (linearizable read) and the store's revision.
  bool RangePrefix(const std::string& prefix, std::vector<EtcdKeyValue>* kvs, int64_t* revision,
                   std::string* error);
  // `key` alone (linearizable read): `found` false when it does not exist;
  // the store's revision in `revision` (may be null).
  bool Get(const std::string& key, EtcdKeyValue* kv, bool* found, int64_t* revision,
           std::string* error);
  // How many keys are under `prefix` and the store's revision, without their
  // values (a cheap linearizable read: it needs a quorum).
  bool CountPrefix(const std::string& prefix, int64_t* count, int64_t* revision,
                   std::string* error);
  // Puts `key` = `value`, attached to `lease` (0: none); the new revision.
  bool Put(const std::string& key, const std::string& value, int64_t lease, int64_t* revision,
           std::string* error);
  // Deletes `key`, or every key under it with `prefix`; how many went.
  bool Delete(const std::string& key, bool prefix, int64_t* deleted, std::string* error);
  bool Txn(const etcdserverpb::TxnRequest& request, etcdserverpb::TxnResponse* response,
           std::string* error);
  // Compacts the history up to `revision` (tests and operations).
  bool Compact(int64_t revision, std::string* error);

  // A lease of `ttlSeconds`; its id and the TTL granted.
  bool LeaseGrant(int64_t ttlSeconds, int64_t* id, int64_t* ttl, std::string* error);
  // One keep-alive on a call of its own: the remaining TTL, 0 when the lease
  // no longer exists. Renewals that repeat use EtcdKeepAlive (one open
  // stream) instead.
  bool LeaseKeepAlive(int64_t id, int64_t* ttl, std::string* error);
  bool LeaseRevoke(int64_t id, std::string* error);

  // Opens a watch of every key under `prefix`, from `startRevision` (0: now),
  // on the first endpoint that accepts it; nullptr with `error` when none.
  std::unique_ptr<EtcdWatch> WatchPrefix(const std::string& prefix, int64_t startRevision,
                                         std::string* error);

  int64_t LastAnswerAgeMs() const;
  // The endpoint calls go to now ("IP:PORT").
  std::string CurrentEndpoint() const;
  // Calls sent (each endpoint tried counts; a stream opened counts once,
  // not the messages on it), for the benchmarks.
  uint64_t Requests() const { return requests_.load(); }
  const EtcdOptions& options() const { return options_; }

 private:
  friend class EtcdWatch;
  friend class EtcdKeepAlive;
  EtcdClient(EtcdOptions options, std::shared_ptr<grpc::ChannelCredentials> creds);
  void Rebuild(size_t index);
  std::shared_ptr<grpc::Channel> Channel(size_t index) const;

  // Runs `call(channel, context)` on the current endpoint and then the
  // others, until one answers or refuses definitively.
  template <typename Call>
  bool Try(const char* what, Call call, std::string* error);
  // kOnlyUnsent: a write, tried on the next endpoint only when the failed
  // one certainly never received it.
  enum class Repeat { kSafe, kOnlyUnsent };
  template <typename Call>
  bool Try(const char* what, Repeat repeat, Call call, std::string* error);
  void Answered();

  const EtcdOptions options_;
  const std::shared_ptr<grpc::ChannelCredentials> creds_;
  mutable std::mutex channelMu_;  // guards channels_
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<size_t> current_{0};
  std::atomic<int64_t> lastAnswerNs_;
  std::atomic<uint64_t> requests_{0};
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
  // The stream's end status as text (after Next returned false).
  std::string Finish();
  const std::string& endpoint() const { return endpoint_; }

 private:
  friend class EtcdClient;
  struct Stream;
  EtcdWatch(EtcdClient* client, std::unique_ptr<Stream> stream, std::string endpoint);

  EtcdClient* const client_;
  std::unique_ptr<Stream> stream_;
  const std::string endpoint_;
  std::mutex writeMu_;
};

}  // namespace bk
