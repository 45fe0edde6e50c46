#include "platform/comm/transport_failure.h"

#include <grpcpp/support/status.h>

namespace bk {
namespace {

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

TransportFailure ClassifyTransportFailure(int code, const std::string& message) {
  const std::string& m = message;
  // A TCP connect the peer never answered (SYNs into a partition, a host
  // gone without a trace) ends with the socket's own time-out when that
  // comes before the call's deadline: the same silence.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED || Has(m, "Connection timed out")) {
    return TransportFailure::kSilent;
  }
  if (code == grpc::StatusCode::UNIMPLEMENTED) return TransportFailure::kNoService;
  if (Has(m, "Connection refused")) return TransportFailure::kRefused;
  if (Has(m, "No route to host") || Has(m, "Network is unreachable") ||
      Has(m, "Host is unreachable")) {
    return TransportFailure::kUnreachable;
  }
  // A TLS peer closes the connection of a clear-text client, or of one whose
  // certificate it refuses, before HTTP/2 is up: gRPC reports that connection
  // as failed with the socket closed.
  // A certificate that does not name the peer is refused after the handshake
  // itself succeeded, in gRPC's own words.
  if (Has(m, "andshake") || Has(m, "SSL") || Has(m, "not in peer certificate") ||
      (Has(m, "failed to connect") && (Has(m, "Socket closed") || Has(m, "reset")))) {
    return TransportFailure::kTls;
  }
  return TransportFailure::kOther;
}

std::string DescribeTlsFailure(const std::string& message, const std::string& peer,
                               const std::string& address) {
  const std::string& m = message;
  if (Has(m, "certificate verify failed") || Has(m, "CERTIFICATE_VERIFY_FAILED")) {
    return peer + " presented a certificate not signed by this cluster's CA (or one that is " +
           "expired or not yet valid)";
  }
  if (Has(m, "Peer name") || Has(m, "not in peer certificate")) {
    return peer + " presented a certificate that does not name " + address;
  }
  if (Has(m, "alert") || Has(m, "ALERT")) {
    return peer + " refused this machine's certificate (" + m + ")";
  }
  return peer + " refused the TLS handshake (certificates, or TLS on one side only)";
}

}  // namespace bk
