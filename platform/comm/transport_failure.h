// How a gRPC call failed on its way to a peer, told from gRPC's status code and
// message: the causes an operator can act on (nothing listening, no route, no
// answer in time, TLS refused, service not offered), the rest left as gRPC's
// own words. Shared by the LUN query's diagnosis and the etcd client, so both
// name a cause in the same way.
//
// Ownership: none. Threads: pure functions. Failure: an unknown text is kOther.
#pragma once

#include <string>

namespace bk {

// Values in this order (callers map them by position).
enum class TransportFailure {
  kRefused,      // the connection was refused (nothing listens there)
  kUnreachable,  // no route to the host
  kSilent,       // no answer until the deadline
  kTls,          // the TLS handshake failed, or one side speaks TLS and the other not
  kNoService,    // the peer does not offer the method
  kOther,
};

// `code` is a grpc::StatusCode, `message` the status's error message.
TransportFailure ClassifyTransportFailure(int code, const std::string& message);

// The one line for a failed TLS handshake with `peer` ("node 10.0.0.7",
// "etcd 10.0.0.21:2379") at IP `address`: which side refused what, as far as
// the TLS library's words in gRPC's `message` tell.
std::string DescribeTlsFailure(const std::string& message, const std::string& peer,
                               const std::string& address);

}  // namespace bk
