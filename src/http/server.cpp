#include "http/server.hpp"

#include "core/error.hpp"
#include "http/answers.hpp"
#include "http/pipeline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <charconv>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvantis::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

struct HostPort {
  std::string host;
  std::string port;
};

HostPort split_host_port(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw Error("invalid socket address");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    throw Error("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

bool status_has_no_body(Status s) {
  auto code = static_cast<unsigned>(s);
  return code < 200 || s == Status::no_content || s == Status::not_modified;
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive,
                                     bool head) {
  beast_http::response<beast_http::span_body<const char>> out;
  static_cast<Fields&>(out) = std::move(res.headers());
  out.result(res.status());
  out.version(version);
  std::string_view body = res.body();
  if (status_has_no_body(res.status())) {
    out.erase(beast_http::field::content_length);
  } else {
    // A HEAD answer announces the length the GET answer would have had.
    out.content_length(body.size());
    if (!head) out.body() = {body.data(), body.size()};
  }
  out.erase(beast_http::field::transfer_encoding);
  out.keep_alive(keep_alive);
  co_await beast_http::async_write(stream, out, asio::use_awaitable);
}

// The answer to a request head that could not be parsed, if it deserves one.
std::optional<Status> parse_refusal(const boost::system::error_code& ec) {
  if (ec.category() != beast_http::make_error_code(beast_http::error::bad_target).category()) return std::nullopt;
  if (ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message) return std::nullopt;
  if (ec == beast_http::error::header_limit) return Status::request_header_fields_too_large;
  return Status::bad_request;
}

asio::awaitable<void> drain(beast::tcp_stream& stream, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  constexpr std::size_t kMaxDrain = 4 * kBodyLimit;
  std::array<char, 16384> sink;
  std::size_t total = 0;
  stream.expires_after(limit);
  while (total < kMaxDrain) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

// Answers a request that cannot be served and ends the connection: the answer goes out, then
// what the client still sends is swallowed for a bounded time, since closing with unread
// bytes makes the kernel reset the connection and can destroy the answer before it is read.
asio::awaitable<void> refuse(beast::tcp_stream& stream, Status status, std::chrono::milliseconds write_timeout,
                             std::chrono::milliseconds drain_limit = std::chrono::seconds(2)) {
  Response r(status);
  for (const auto& [name, value] : kSecurityHeaders) r.set_header(name, value);
  boost::system::error_code ec;
  stream.expires_after(write_timeout);
  try {
    co_await write_response(stream, r, 11, false, false);
  } catch (const boost::system::system_error&) {
    co_return;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await drain(stream, drain_limit);
}

// The open connections, in all and per client address. Only the accept loop admits; a
// connection gives its place back from its own strand when it ends, so both counts sit under
// one mutex, taken once per connection at each end.
class OpenConnections {
 public:
  enum class Admission { admitted, over_share, server_full };

  Admission admit(const asio::ip::address& client, const ServeOptions& options) {
    std::lock_guard lock(mutex_);
    auto it = per_address_.find(client);
    const std::size_t held = it == per_address_.end() ? 0 : it->second;
    if (held >= options.max_connections_per_address) return Admission::over_share;
    if (total_ >= options.max_connections) return Admission::server_full;
    ++total_;
    if (it == per_address_.end()) per_address_.emplace(client, 1);
    else ++it->second;
    return Admission::admitted;
  }

  void release(const asio::ip::address& client) {
    std::lock_guard lock(mutex_);
    --total_;
    auto it = per_address_.find(client);
    if (--it->second == 0) per_address_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> per_address_;
};

// An admitted connection's place, given back exactly once: when the connection's coroutine
// ends, however it ends, or when its frame is destroyed without having run.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<OpenConnections> open, asio::ip::address client)
      : open_(std::move(open)), client_(client) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : open_(std::move(other.open_)), client_(other.client_) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) open_->release(client_);
  }

 private:
  std::shared_ptr<OpenConnections> open_;
  asio::ip::address client_;
};

// A dual-stack listener sees IPv4 clients as IPv4-mapped IPv6 addresses; they are the same
// client as the plain IPv4 address.
asio::ip::address client_address(const tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

asio::awaitable<void> run_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const Handler> handler,
                                     ServeOptions options, ConnectionSlot slot) {
  (void)slot;  // held for the connection's lifetime
  boost::system::error_code ec;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // The first request's line and header must be in by this time, counted from accept.
  const auto first_request_deadline = std::chrono::steady_clock::now() + options.first_request_timeout;
  bool first_request = true;
  for (;;) {
    // An idle keep-alive connection waits for the next request's first byte; the header's
    // own, shorter time starts with that byte.
    if (buffer.size() == 0) {
      if (first_request) stream.expires_at(first_request_deadline);
      else stream.expires_after(options.idle_timeout);
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      buffer.commit(n);
    }
    beast_http::request_parser<beast_http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit is checked here rather than by the parser during the header, so that the
    // header is complete and the refusal can be answered.
    parser.body_limit(boost::none);
    const auto header_deadline = std::chrono::steady_clock::now() + options.header_timeout;
    stream.expires_at(first_request ? std::min(header_deadline, first_request_deadline) : header_deadline);
    co_await beast_http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A request that is not HTTP gets a plain refusal; a closed or silent connection nothing.
      if (auto refusal = parse_refusal(ec)) co_await refuse(stream, *refusal, options.write_timeout);
      break;
    }
    first_request = false;
    auto length = parser.content_length();
    bool too_large = length && *length > kBodyLimit;
    parser.body_limit(kBodyLimit);

    if (!too_large && !parser.is_done()) {
      stream.expires_after(options.body_timeout);
      auto expect = parser.get()[beast_http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        beast_http::response<beast_http::empty_body> cont{Status::continue_, parser.get().version()};
        co_await beast_http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await beast_http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == beast_http::error::body_limit) {
        too_large = true;
      } else if (ec) {
        // A malformed body (a bad chunk size) is refused like a malformed head.
        if (auto refusal = parse_refusal(ec)) co_await refuse(stream, *refusal, options.write_timeout);
        break;
      }
    }
    stream.expires_never();

    Request request;
    request.message = parser.release();
    request.peer = peer;
    if (too_large) {
      request.body_too_large = true;
      request.message.body().clear();
    }
    request.message.erase(kInternalCallerHeader);
    const unsigned version = request.message.version();
    const bool head = request.method() == Verb::head;
    // An unread body leaves the connection in the middle of a message: answer, then close.
    const bool keep_alive = request.message.keep_alive() && !too_large;

    Response response;
    try {
      response = co_await (*handler)(std::move(request));
    } catch (...) {
      response = internal_error(current_exception_as_error()).to_response();
    }
    // A client that stops reading must not hold the connection forever either.
    stream.expires_after(options.write_timeout);
    auto on_sent = response.take_on_sent();
    std::exception_ptr write_failed;
    try {
      co_await write_response(stream, response, version, keep_alive, head);
    } catch (...) {
      write_failed = std::current_exception();
    }
    if (on_sent) on_sent();
    if (write_failed) std::rethrow_exception(write_failed);
    if (!keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      // Closing with unread request bytes makes the kernel reset the connection, which can
      // destroy the answer before the client reads it: swallow what the client still sends,
      // for a bounded time and amount.
      if (too_large) co_await drain(stream);
      break;
    }
  }
}

// The answer to a connection beyond the cap. Refusals hold a descriptor only briefly, and
// only so many at once; beyond that a connection is closed without a word.
constexpr std::size_t kMaxRefusalsInFlight = 64;

asio::awaitable<void> refuse_connection(tcp::socket socket, std::chrono::milliseconds write_timeout,
                                        std::shared_ptr<std::atomic<std::size_t>> refusing) {
  beast::tcp_stream stream(std::move(socket));
  co_await refuse(stream, Status::service_unavailable, std::min(write_timeout, std::chrono::milliseconds(2000)),
                  std::chrono::milliseconds(1000));
  refusing->fetch_sub(1, std::memory_order_relaxed);
}

bool transient_accept_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Errors of one connection that failed before it was accepted: only its own loss.
bool lost_connection_error(int err) {
  return err == ECONNABORTED || err == EPROTO || err == EINTR || err == ECONNRESET || err == EPERM;
}

}  // namespace

asio::awaitable<tcp::acceptor> bind_listener(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  HostPort hp = split_host_port(addr);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp.host, hp.port, tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) throw Error(rec.message());
  std::optional<Error> last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const auto ep = entry.endpoint();
    // Opened close-on-exec at once: a child process (a shell command, a helper) started on
    // another thread meanwhile must not inherit the listener.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    if (!ec) {
      acceptor.assign(ep.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acceptor;
    last = Error(ec.message());
  }
  if (last) throw *last;
  throw Error("could not resolve to any address");
}

asio::awaitable<void> serve(tcp::acceptor acceptor, Handler handler, ServeOptions options) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto open = std::make_shared<OpenConnections>();
  auto refusing = std::make_shared<std::atomic<std::size_t>>(0);
  auto ex = acceptor.get_executor();
  const auto protocol = acceptor.local_endpoint().protocol();
  for (;;) {
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (wec) throw Error(wec.message());
    // Take every connection that waits: one accept per wake-up would queue each new client
    // behind every ready handler of the busy connections. Accepted sockets are close-on-exec
    // from the start.
    bool pause = false;
    for (;;) {
      tcp::endpoint peer;
      socklen_t peer_size = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(acceptor.native_handle(), peer.data(), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (lost_connection_error(err)) continue;
        if (transient_accept_error(err)) {
          pause = true;
          break;
        }
        throw Error(std::system_category().message(err));
      }
      peer.resize(peer_size);
      const auto client = client_address(peer);
      const auto admission = open->admit(client, options);
      // A client beyond its share is closed at once: answering it would spend a descriptor
      // and a refusal place on the very client that holds too many.
      if (admission == OpenConnections::Admission::over_share) {
        ::close(fd);
        continue;
      }
      // Owned from here, so that every way out below gives the place back.
      std::optional<ConnectionSlot> slot;
      if (admission == OpenConnections::Admission::admitted) slot.emplace(open, client);
      tcp::socket socket(asio::make_strand(ex));
      boost::system::error_code ec;
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto strand = socket.get_executor();
      if (!slot) {
        if (refusing->fetch_add(1, std::memory_order_relaxed) >= kMaxRefusalsInFlight) {
          refusing->fetch_sub(1, std::memory_order_relaxed);
          continue;  // the socket closes here
        }
        asio::co_spawn(strand, refuse_connection(std::move(socket), options.write_timeout, refusing), asio::detached);
        continue;
      }
      asio::co_spawn(strand, run_connection(std::move(socket), peer, shared, options, std::move(*slot)), asio::detached);
    }
    if (pause) {
      asio::steady_timer timer(ex, std::chrono::seconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace corvantis::http
