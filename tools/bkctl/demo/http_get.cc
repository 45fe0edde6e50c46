/*
 * Performs one HTTP/1.0 GET over a non-blocking IPv4 socket, with every wait bounded by a single
 * deadline taken at the start. WaitFor polls the socket for the connect, each send and each read.
 * The response is read until the server closes; then its status line is checked for 200 and the
 * body after the blank line is returned. Socket closes the descriptor on every return path.
 */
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
  // Each pass polls only for the time left, so an EINTR retry does not extend the deadline. Any
  // reported event, errors and hang-ups included, counts as ready, and the next call reports the
  // failure.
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

StatusOr<std::string> HttpGet(const std::string& ip, int port, const std::string& path,
                              int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string where = ip + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    return Status::InvalidArgument("not an IPv4 address: " + ip);
  }
  Socket s;
  if (s.fd() < 0) {
    return Status::Unavailable(std::string("socket: ") + std::strerror(errno));
  }
  // A non-blocking connect normally returns EINPROGRESS; its outcome is read from SO_ERROR once
  // the socket becomes writable.
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return Status::Unavailable("cannot connect to " + where + ": " + std::strerror(errno));
  }
  int soError = 0;
  socklen_t len = sizeof soError;
  if (!WaitFor(s.fd(), POLLOUT, deadline) ||
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
    return Status::Unavailable("cannot connect to " + where + ": " +
                               (soError != 0 ? std::strerror(soError) : "timed out"));
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + where + "\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(s.fd(), POLLOUT, deadline)) {
      return Status::DeadlineExceeded("timed out sending to " + where);
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Status::Unavailable("cannot send to " + where + ": " + std::strerror(errno));
    }
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string response;
  for (;;) {
    if (!WaitFor(s.fd(), POLLIN, deadline)) {
      return Status::DeadlineExceeded("timed out reading from " + where);
    }
    char buf[4096];
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n == 0) break;  // HTTP/1.0: the server closes after the body
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Status::Unavailable("cannot read from " + where + ": " + std::strerror(errno));
    }
    response.append(buf, static_cast<size_t>(n));
  }
  const size_t end = response.find("\r\n\r\n");
  const size_t space = response.find(' ');
  // The three characters after the first space must be 200: "HTTP/1.0 200 OK" passes, while
  // "HTTP/1.0 404 Not Found" fails and its first line goes into the message.
  if (end == std::string::npos || space == std::string::npos ||
      response.compare(space + 1, 3, "200") != 0) {
    return Status::Corruption("unexpected answer from " + where + ": " +
                              response.substr(0, response.find('\r')));
  }
  return response.substr(end + 4);
}

}  // namespace cli
}  // namespace bk
