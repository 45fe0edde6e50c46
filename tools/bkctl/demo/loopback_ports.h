// Ports for the servers `bkctl demo` starts on loopback (node agents, etcd,
// metrics). A port is drawn at random below the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range), so that it cannot meet the
// source port of an outgoing connection or a port another program asked the
// kernel for, and it is checked free on every address that will use it.
// Another program may still bind it before the server does: callers retry
// with another port when a start fails. Stateless; any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace bk {
namespace cli {

// A TCP port that is free on every address of `ips` and not in `avoid`; 0
// when none was found.
int PickLoopbackPort(const std::vector<std::string>& ips, const std::set<int>& avoid = {});

}  // namespace cli
}  // namespace bk
