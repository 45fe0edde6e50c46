#include "tools/bkctl/demo/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace bk {
namespace cli {
namespace {

// The first port of the kernel's ephemeral range (32768 when unreadable).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (in >> low && low > 1024) return low;
  return 32768;
}

bool FreeOn(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the servers bind (SO_REUSEADDR): a connection of an earlier run in
  // TIME_WAIT does not make the port busy.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int PickLoopbackPort(const std::vector<std::string>& ips, const std::set<int>& avoid) {
  const int high = EphemeralLow();  // exclusive
  const int low = high > 12000 ? 10000 : 1025;
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> draw(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = draw(random);
    if (avoid.count(port)) continue;
    bool free = true;
    for (const std::string& ip : ips) free = free && FreeOn(ip, port);
    if (free) return port;
  }
  return 0;
}

}  // namespace cli
}  // namespace bk
