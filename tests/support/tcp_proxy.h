// TcpProxy: a loopback TCP forwarder a test can cut and heal, to put a
// network fault between one client and a server (tests only).
//
// Listens on 127.0.0.1 (a free port) and forwards every connection to
// `upstreamPort` on 127.0.0.1. Cut() closes every forwarded connection and
// makes new ones close at once (the client sees its peer vanish and cannot
// reconnect); Stall() keeps every connection open and accepts new ones but
// forwards nothing either way (a member whose process hangs: its sockets
// stay up, nothing comes back); DropReplies() forwards what clients send but
// drops what the server answers (a request that arrives and whose reply is
// lost); Heal() forwards again. One thread of its
// own; Cut/Stall/Heal from any thread; the destructor stops it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bk {
namespace test {

class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listen_, 64) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpProxy() {
    stop_ = true;
    Wake();
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.first);
      ::close(p.second);
    }
    for (int fd : held_) ::close(fd);
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "etcd://127.0.0.1:" + std::to_string(port_); }
  void Cut() {
    cut_ = true;
    Wake();
  }
  void Stall() {
    stall_ = true;
    Wake();
  }
  void DropReplies() { drop_ = true; }
  void Heal() {
    cut_ = false;
    stall_ = false;
    drop_ = false;
    Wake();
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    return addr;
  }
  void Wake() {
    const char c = 0;
    if (::write(wake_[1], &c, 1) < 0) {
    }
  }
  void Run() {
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      if (cut_) {
        for (auto& p : pairs_) {
          ::close(p.first);
          ::close(p.second);
        }
        pairs_.clear();
      }
      if (!stall_) {
        // Connections accepted while stalled never reached the server.
        for (int fd : held_) ::close(fd);
        held_.clear();
      }
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& p : stall_ ? std::vector<std::pair<int, int>>() : pairs_) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      if (fds[1].revents) {
        char drain[16];
        if (::read(wake_[0], drain, sizeof drain) < 0) {
        }
      }
      std::set<size_t> dead;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const size_t pair = (i - 2) / 2;
        const int to = (i % 2 == 0) ? pairs_[pair].second : pairs_[pair].first;
        const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n > 0 && drop_ && i % 2 == 1) continue;  // the server's bytes, dropped
        if (n <= 0 || ::send(to, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          dead.insert(pair);
        }
      }
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        ::close(pairs_[*it].first);
        ::close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<long>(*it));
      }
      if (fds[0].revents) {
        const int client = ::accept(listen_, nullptr, nullptr);
        if (client < 0) continue;
        if (cut_) {
          ::close(client);
          continue;
        }
        if (stall_) {
          held_.push_back(client);
          continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(upstream_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(client);
          ::close(server);
          continue;
        }
        pairs_.emplace_back(client, server);
      }
    }
  }

  const int upstream_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stall_{false};
  std::atomic<bool> drop_{false};
  std::vector<int> held_;                   // accepted while stalled; the thread's own
  std::vector<std::pair<int, int>> pairs_;  // client, server; the thread's own
  std::thread thread_;
};

}  // namespace test
}  // namespace bk
