#include "tools/bkctl/demo/http_get.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace bk {
namespace cli {
namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passed.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool HttpGet(const std::string& ip, int port, const std::string& path, int timeoutMs,
             std::string* body, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string where = ip + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + ip;
    return false;
  }
  Socket s;
  if (s.fd() < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    *error = "cannot connect to " + where + ": " + std::strerror(errno);
    return false;
  }
  int soError = 0;
  socklen_t len = sizeof soError;
  if (!WaitFor(s.fd(), POLLOUT, deadline) ||
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
    *error =
        "cannot connect to " + where + ": " + (soError != 0 ? std::strerror(soError) : "timed out");
    return false;
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + where + "\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(s.fd(), POLLOUT, deadline)) {
      *error = "timed out sending to " + where;
      return false;
    }
    const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *error = "cannot send to " + where + ": " + std::strerror(errno);
      return false;
    }
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string response;
  for (;;) {
    if (!WaitFor(s.fd(), POLLIN, deadline)) {
      *error = "timed out reading from " + where;
      return false;
    }
    char buf[4096];
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n == 0) break;  // HTTP/1.0: the server closes after the body
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      *error = "cannot read from " + where + ": " + std::strerror(errno);
      return false;
    }
    response.append(buf, static_cast<size_t>(n));
  }
  const size_t end = response.find("\r\n\r\n");
  const size_t space = response.find(' ');
  if (end == std::string::npos || space == std::string::npos ||
      response.compare(space + 1, 3, "200") != 0) {
    *error = "unexpected answer from " + where + ": " + response.substr(0, response.find('\r'));
    return false;
  }
  *body = response.substr(end + 4);
  return true;
}

}  // namespace cli
}  // namespace bk
