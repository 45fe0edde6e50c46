// EtcdKeepAlive: renews etcd leases over one LeaseKeepAlive stream kept open
// between renewals, as etcd's own clients do: one request message per
// renewal on an open stream, instead of a new call (an HTTP/2 stream, a
// server-side stream handler) per renewal as EtcdClient::LeaseKeepAlive
// makes.
//
// Renew(id) sends one keep-alive on the open stream and waits for its
// answer, at most the client's `requestTimeoutMs`. The stream is opened on
// first use, on the client's current endpoint and then the others in turn;
// a stream that failed or did not answer in time is closed (its endpoint's
// channel made anew), and the renewal is tried once on a fresh stream per
// endpoint, as EtcdClient's calls are, the endpoint that just failed last.
// Opening gives up at once on a refused connection (a member that is down),
// so one dead member of several never costs a lease. An answer is one of etcd's, so it
// counts for EtcdClient::LastAnswerAgeMs; each stream opened counts as one
// call in EtcdClient::Requests (the messages on it do not).
//
// Threads: one thread uses an instance (its own stream and completion
// queue). Ownership: the client must outlive it; the destructor cancels and
// closes the stream. Failures are returned as false with a message that
// names the endpoints and gRPC status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bk {

class EtcdClient;

class EtcdKeepAlive {
 public:
  explicit EtcdKeepAlive(EtcdClient* client);
  ~EtcdKeepAlive();
  EtcdKeepAlive(const EtcdKeepAlive&) = delete;
  EtcdKeepAlive& operator=(const EtcdKeepAlive&) = delete;

  // One keep-alive of lease `id`: the remaining TTL in `ttl`, 0 when the
  // lease no longer exists; false with `error` when no endpoint answered.
  bool Renew(int64_t id, int64_t* ttl, std::string* error);

 private:
  struct Stream;
  // Opens a stream on endpoint `index`; null with `error` when it does not answer.
  std::unique_ptr<Stream> Open(size_t index, std::string* error);
  // Sends the renewal on `stream` and waits for the answer.
  bool Exchange(Stream* stream, int64_t id, int64_t* ttl, std::string* error);

  EtcdClient* const client_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace bk
