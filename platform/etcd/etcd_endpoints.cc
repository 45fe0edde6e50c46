/*
 * Splits the text after the scheme at commas and hands each entry to ParseOne, which separates
 * address from port (bracketed IPv6 or the last colon) and checks both. Each parsed endpoint is
 * compared with those already taken to reject duplicates. The caller's vector is written only
 * after every entry has passed.
 */
#include "platform/etcd/etcd_endpoints.h"

#include <algorithm>

#include "platform/comm/node_address.h"

namespace bk {

namespace {
const char kScheme[] = "etcd://";

bool ParsePort(const std::string& text, int* port) {
  // At most five digits keeps the running value far below int overflow. "65536" passes this check
  // but fails the range test below, and "02379" is taken as 2379.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

Status ParseOne(const std::string& entry, EtcdEndpoint* endpoint) {
  std::string ip;
  std::string port;
  if (!entry.empty() && entry[0] == '[') {
    const size_t close = entry.find(']');
    // For "[::1]:2379" close is 4, so ip is "::1" and port is "2379". "[::1]" alone or "[::1]2379"
    // is refused.
    if (close == std::string::npos || close + 1 >= entry.size() || entry[close + 1] != ':') {
      return Status::InvalidArgument("'" + entry + "' is not [IPv6]:PORT");
    }
    ip = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
  } else {
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos) {
      return Status::InvalidArgument("'" + entry + "' has no port (IP:PORT)");
    }
    ip = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    // The last colon splits "::1:2379" into "::1", so an unbracketed IPv6 address is caught here
    // rather than misread.
    if (ip.find(':') != std::string::npos) {
      return Status::InvalidArgument("'" + entry +
                                     "': an IPv6 address goes in brackets ([IP]:PORT)");
    }
  }
  if (!IsIpAddress(ip)) {
    return Status::InvalidArgument("'" + ip + "' is not an IP address");
  }
  if (!ParsePort(port, &endpoint->port)) {
    return Status::InvalidArgument("'" + entry + "' has no port in 1..65535");
  }
  endpoint->ip = ip;
  return Status::Ok();
}
}  // namespace

std::string EtcdEndpoint::HostPort() const { return bk::HostPort(ip, port); }

Status ParseEtcdEndpoints(const std::string& text, std::vector<EtcdEndpoint>* endpoints) {
  const std::string scheme(kScheme);
  if (text.compare(0, scheme.size(), scheme) != 0) {
    return Status::InvalidArgument(
        "etcd endpoints must start with etcd:// (etcd://IP:PORT[,IP:PORT...])");
  }
  std::vector<EtcdEndpoint> parsed;
  size_t start = scheme.size();
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (entry.empty()) {
      return Status::InvalidArgument("empty endpoint in '" + text + "'");
    }
    EtcdEndpoint endpoint;
    BK_RETURN_IF_ERROR(ParseOne(entry, &endpoint));
    const bool twice = std::any_of(parsed.begin(), parsed.end(), [&](const EtcdEndpoint& e) {
      return e.ip == endpoint.ip && e.port == endpoint.port;
    });
    if (twice) {
      return Status::InvalidArgument("endpoint " + endpoint.HostPort() + " is listed twice");
    }
    parsed.push_back(endpoint);
    // The last entry has no comma after it, so npos ends the loop.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *endpoints = std::move(parsed);
  return Status::Ok();
}

bool AllLoopback(const std::vector<EtcdEndpoint>& endpoints) {
  return std::all_of(endpoints.begin(), endpoints.end(),
                     [](const EtcdEndpoint& e) { return IsLoopbackAddress(e.ip); });
}

}  // namespace bk
