// The etcd endpoint list of a deployment, as written on the command line and
// in bkcore.ini: "etcd://IP:PORT[,IP:PORT...]" (an IPv6 address in brackets,
// "etcd://[::1]:2379"). Only IP literals are taken: the client never
// resolves names. Pure functions, any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/status/status.h"

namespace bk {

struct EtcdEndpoint {
  std::string ip;
  int port = 0;
  std::string HostPort() const;  // "IP:PORT", IPv6 in brackets
};

// Parses `text`; kInvalidArgument with a message naming the faulty piece
// (missing scheme, empty entry, name instead of IP, port out of 1..65535,
// the same endpoint twice).
Status ParseEtcdEndpoints(const std::string& text, std::vector<EtcdEndpoint>* endpoints);

// True when every endpoint is a loopback address.
bool AllLoopback(const std::vector<EtcdEndpoint>& endpoints);

}  // namespace bk
