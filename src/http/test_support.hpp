// Helpers shared by the HTTP tests.
#pragma once

#include "http/embedded.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <optional>
#include <future>
#include <span>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvantis::http {

// The fixture files of testdata/ui, embedded the way the web UI is.
std::span<const EmbeddedAsset> test_ui_assets();

namespace test {

// Runs one coroutine to completion on `ioc`; the result may be an I/O object of `ioc`.
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  auto fut = boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); }, boost::asio::use_future);
  ioc.restart();
  ioc.run();
  fut.get();
  return std::move(*result);
}

// The same on a private io_context, for results that do not depend on it.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  return run(ioc, std::move(task));
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  fut.get();
}

// A server on a free loopback port, run by two threads, with a raw client beside it.
class LiveServer {
 public:
  explicit LiveServer(Handler handler, ServeOptions options = {}) {
    boost::asio::ip::tcp::acceptor a = run(ioc_, bind_listener("127.0.0.1:0"));
    port_ = a.local_endpoint().port();
    ioc_.restart();
    served_ = boost::asio::co_spawn(ioc_, serve(std::move(a), std::move(handler), options), boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~LiveServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }

  boost::asio::ip::tcp::socket connect() { return connect_from("127.0.0.1"); }

  // A connection from another loopback address (any of 127.0.0.0/8 is on lo), so that tests
  // can play several clients.
  boost::asio::ip::tcp::socket connect_from(const char* source) {
    boost::asio::ip::tcp::socket s(client_ctx_);
    s.open(boost::asio::ip::tcp::v4());
    // The port is picked at connect, among those free for this destination: thousands of
    // connections do not use up the ports of other tests.
    const int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    s.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(source), 0));
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::io_context client_ctx_;
  std::future<void> served_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// The descriptors of this process that are sockets with `port` at their local end (a server's
// listener and accepted connections) or at their remote end (a client's connections), and
// that a child process would inherit (no close-on-exec).
enum class SocketEnd { local, remote };
inline std::vector<int> inheritable_sockets(unsigned short port, SocketEnd end) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    auto port_of = [](const sockaddr_storage& a) -> unsigned short {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return 0;
    };
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    const bool matches = end == SocketEnd::local
                             ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 && port_of(local) == port
                             : ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) == 0 && port_of(remote) == port;
    const int flags = ::fcntl(fd, F_GETFD);
    if (matches && flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  return out;
}

inline Handler text_handler(std::string text) {
  return [text](Request) -> boost::asio::awaitable<Response> {
    // The body runs when awaited, while the router that stores this handler is alive.
    co_return Response(Status::ok, "text/plain; charset=utf-8", text);
  };
}

inline Response call(const Router& router, Verb method, std::string_view target, Fields headers = {}, std::string body = {}) {
  Request r(method, target);
  for (const auto& f : headers) r.message.insert(f.name_string(), f.value());
  r.message.body() = std::move(body);
  return run(router.handle(std::move(r)));
}

}  // namespace test
}  // namespace corvantis::http
