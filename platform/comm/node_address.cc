/*
 * Checks and formats node addresses and maps service names to and from gRPC method paths;
 * ServiceOfMethod inverts MethodForService and rejects any path whose middle part fails
 * IsValidServiceName.
 */
#include "platform/comm/node_address.h"

#include <arpa/inet.h>

namespace bk {
namespace {
const char kMethodPrefix[] = "/bkcore.";
const char kMethodSuffix[] = "/Call";
}  // namespace

bool IsIpAddress(const std::string& text) {
  // A buffer sized for an IPv6 address also fits an IPv4 one, so both parses share it.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsLoopbackAddress(const std::string& ip) {
  unsigned char v4[sizeof(struct in_addr)];
  if (inet_pton(AF_INET, ip.c_str(), v4) == 1) return v4[0] == 127;
  struct in6_addr v6;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  // Byte 12 of an IPv4-mapped address is the first octet of the embedded IPv4 address, as in
  // ::ffff:127.0.0.1.
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string HostPort(const std::string& ip, int port) {
  // Any colon means IPv6, so "::1" with port 80 gives "[::1]:80".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

bool IsValidServiceName(const std::string& service) {
  if (service.empty() || service.size() > 128) return false;
  for (char c : service) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string MethodForService(const std::string& service) {
  return kMethodPrefix + service + kMethodSuffix;
}

std::string ServiceOfMethod(const std::string& method) {
  const std::string prefix(kMethodPrefix);
  const std::string suffix(kMethodSuffix);
  // A path no longer than prefix plus suffix would leave an empty service, so it is rejected
  // before the comparisons.
  if (method.size() <= prefix.size() + suffix.size()) return std::string();
  if (method.compare(0, prefix.size(), prefix) != 0) return std::string();
  if (method.compare(method.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::string();
  }
  std::string service = method.substr(prefix.size(), method.size() - prefix.size() - suffix.size());
  return IsValidServiceName(service) ? service : std::string();
}

}  // namespace bk
