// A TCP port free on a local address, for tests and benchmarks that start a
// server on it, and kept from every other caller on the machine: the port
// lies below the kernel's ephemeral range (so no outgoing connection is
// given it as its local port), and the calling process holds a lock on it
// (a file under /tmp/bkcore-test-ports) until it exits, so no other test
// process, of this run or of another build, is handed it meanwhile. What
// remains is a program outside the tests binding that very port. Any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <string>

namespace bk {
namespace testing {

// The first port of the kernel's ephemeral range (32768 unless configured).
inline int EphemeralPortsFrom() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// True when `port` binds on `ip` now.
inline bool PortBinds(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on =
      1;  // as a server binds it: a connection of an earlier run in TIME_WAIT is no obstacle
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A free TCP port on `ip`, held for this process (0 when none was found).
inline int FreePort(const std::string& ip) {
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  const char* dir = "/tmp/bkcore-test-ports";
  ::mkdir(dir, 01777);
  const int first = 10000;
  const int count = EphemeralPortsFrom() - first;
  if (count <= 0) return 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = first + static_cast<int>(random() % static_cast<unsigned>(count));
    const std::string claim = std::string(dir) + "/" + std::to_string(port);
    const int fd = ::open(claim.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortBinds(ip, port)) {
      ::close(fd);
      continue;
    }
    return port;  // `fd` stays open: the claim lasts as long as this process
  }
  return 0;
}

}  // namespace testing
}  // namespace bk
