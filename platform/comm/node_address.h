// Node addressing shared by the gRPC layer and the node agent.
//
// Every node agent listens on one port (kDefaultNodePort unless configured)
// at its own IP; the layer reaches it as "IP:port". A request for the
// destination service S is one generic unary gRPC call to the method
// "/bkcore.S/Call"; the agent maps the method back to S. Pure functions, any
// thread.
#pragma once

#include <string>

namespace bk {

// The port every node agent listens on unless told otherwise.
constexpr int kDefaultNodePort = 47700;

// True when `text` is a literal IPv4 or IPv6 address (no host names: the
// layer never resolves names it is handed).
bool IsIpAddress(const std::string& text);

// True when `ip` is a loopback address (127.0.0.0/8, ::1, or an IPv4-mapped
// loopback address); false for anything else, wildcards included.
bool IsLoopbackAddress(const std::string& ip);

// "IP:port", with an IPv6 address in brackets.
std::string HostPort(const std::string& ip, int port);

// True when `service` can name a destination: 1..128 characters out of
// letters, digits, '_', '-' and '.'.
bool IsValidServiceName(const std::string& service);

// "/bkcore.<service>/Call".
std::string MethodForService(const std::string& service);

// The service of a method path made by MethodForService, or empty when the
// path has another shape.
std::string ServiceOfMethod(const std::string& method);

}  // namespace bk
