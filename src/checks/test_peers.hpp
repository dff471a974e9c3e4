// Test-only TCP peers for what no real server does on demand: greet an SSH check with an HTTP
// status line, accept and close at once, never speak, stall after an HTTP response's headers,
// record the request it was sent. Each peer listens on a loopback port of its own and serves
// every connection on a thread of its own until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::checks::testing {

class Peer {
 public:
  // What the peer does with one accepted connection (the descriptor stays open until the
  // peer is destroyed or the behaviour closes it).
  using Behaviour = std::function<void(int fd, Peer& self)>;

  explicit Peer(Behaviour behaviour, bool ipv6 = false) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Peer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_; }
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    recorded_.push_back(std::move(text));
  }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

  // Writes the whole text.
  static void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the blank line that ends a request's headers (or the peer stops).
  std::string read_request(int fd) const {
    std::string in;
    char buf[1024];
    while (!stopping_ && in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  }
  // Holds the connection open, saying nothing, until the peer stops.
  void hold() const {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { behaviour_(fd, *this); });
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<std::string> recorded_;
};

// Greets like a web server instead of an SSH server.
inline Peer::Behaviour http_greeting() {
  return [](int fd, Peer& self) {
    Peer::send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
    self.hold();
  };
}
// Accepts and closes at once.
inline Peer::Behaviour accept_and_close() {
  return [](int fd, Peer&) { ::shutdown(fd, SHUT_RDWR); };
}
// Accepts and never says anything.
inline Peer::Behaviour silent() {
  return [](int, Peer& self) { self.hold(); };
}
// Sends the given bytes, then holds the connection.
inline Peer::Behaviour says(std::string text) {
  return [text = std::move(text)](int fd, Peer& self) {
    Peer::send_all(fd, text);
    self.hold();
  };
}
// Answers a request's headers with `head` (a status line and headers), then stalls.
inline Peer::Behaviour http_then_stall(std::string head) {
  return [head = std::move(head)](int fd, Peer& self) {
    (void)self.read_request(fd);
    Peer::send_all(fd, head);
    self.hold();
  };
}
// Records each request's head and answers 200 with an empty body.
inline Peer::Behaviour recording_http() {
  return [](int fd, Peer& self) {
    while (!self.stopping()) {
      std::string request = self.read_request(fd);
      if (request.empty()) return;
      self.record(std::move(request));
      Peer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  };
}

}  // namespace corvantis::checks::testing
