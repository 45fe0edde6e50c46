// EtcdKeepAlive: renews etcd leases over one LeaseKeepAlive stream kept open
// between renewals, as etcd's own clients do: one request message per
// renewal on an open stream, instead of a new call (an HTTP/2 stream, a
// server-side stream handler) per renewal as EtcdClient::LeaseKeepAlive
// makes.
//
// Renew(id) sends one keep-alive on the open stream and waits for its
// answer, at most the client's `requestTimeoutMs`. The stream is opened on
// first use through the client's failover loop (etcd_failover.h: the
// current endpoint, then the others); a stream that failed or did not
// answer in time is closed (its endpoint's channel made anew), and the
// renewal goes through the loop on a fresh stream, the endpoint that just
// failed last. Opening gives up at once on a refused connection (a member
// that is down), so one dead member of several never costs a lease. An
// answer is one of etcd's, so it
// counts for EtcdClient::LastAnswerAgeMs; each stream opened counts as one
// call in EtcdClient::Requests (the messages on it do not).
//
// Threads: one thread uses an instance (its own stream and completion
// queue). Ownership: the client must outlive it; the destructor cancels and
// closes the stream. Failures are returned as a Status (kUnavailable when no
// endpoint answered) whose message names the endpoints and gRPC status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/status/status.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace bk {

class EtcdClient;

class EtcdKeepAlive {
 public:
  explicit EtcdKeepAlive(EtcdClient* client);
  ~EtcdKeepAlive();
  EtcdKeepAlive(const EtcdKeepAlive&) = delete;
  EtcdKeepAlive& operator=(const EtcdKeepAlive&) = delete;

  // One keep-alive of lease `id`: the remaining TTL in `ttl`, 0 when the
  // lease no longer exists.
  Status Renew(int64_t id, int64_t* ttl);

 private:
  struct Stream;
  // Sends the renewal on `stream` and waits for the answer, until `deadline`.
  grpc::Status Exchange(Stream* stream, int64_t id, int64_t* ttl,
                        std::chrono::system_clock::time_point deadline);

  EtcdClient* const client_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace bk
