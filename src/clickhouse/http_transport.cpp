// The plain HTTP/1.1 transport of the ClickHouse client, on Beast.
#include <map>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "clickhouse/client.hpp"
#include "core/error.hpp"

// g++ 12 misreports the coroutine frames' own operator new/delete pair as mismatched in this
// file; the frames are allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvantis::clickhouse {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Answers to our statements are short; a larger one means something is wrong.
constexpr std::uint64_t kMaxAnswerBytes = 16 * 1024 * 1024;
// Counted per host and port; a connection that finds the list full is closed instead of kept.
constexpr std::size_t kMaxIdlePerServer = 4;
// Kept connections are reused only while fresh, well inside the servers' keep-alive timeouts,
// so a request rarely meets a connection the server is just closing.
constexpr auto kMaxIdleAge = std::chrono::seconds(2);

// The authority is kept as written in the URL, for the Host header and as the key of the kept
// connections; host and port are the separate parts the resolver needs.
struct Target {
  std::string host;
  std::string port;
  std::string path;  // origin-form: "/..." with the query
  std::string authority;
};

Target parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    throw corvantis::Error(fmt::format("unsupported URL \"{}\": only http:// is supported", url));
  }
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  Target t;
  t.authority = std::string(url.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view authority = t.authority;
  if (authority.empty()) throw corvantis::Error("URL without a host");
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // A colon separates the port only when it comes after any closing bracket. In "[::1]" the last
  // colon is inside the brackets, so the port falls back to 80.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::string(authority.substr(colon + 1));
  } else {
    t.host = std::string(authority);
    t.port = "80";
  }
  // The brackets belong to URL syntax; the resolver expects the bare address.
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  return t;
}

// Each post() owns its stream while using it, and only the idle lists are shared between calls.
// The coroutines use this object's members, so it must outlive every post() in progress.
class BeastTransport final : public HttpTransport,
                             public std::enable_shared_from_this<BeastTransport> {
 public:
  BeastTransport(asio::any_io_executor executor, std::chrono::milliseconds timeout)
      : executor_(std::move(executor)), timeout_(timeout) {}

  awaitable<HttpResponse> post(HttpRequest request) override {
    const auto target = parse_url(request.url);
    http::request<http::string_body> req{http::verb::post, target.path, 11};
    req.set(http::field::host, target.authority);
    req.set(http::field::user_agent, "corvantis-agent");
    // set() replaces a field of the same name, so a caller's header overrides the Host or
    // User-Agent set above.
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = std::move(request.body);
    req.keep_alive(true);
    // Derives Content-Length from the body, so it must come after the body is in place.
    req.prepare_payload();

    // A kept connection the server has meanwhile closed fails before any answer byte; only
    // then is the request sent again, on a fresh connection.
    if (auto idle = take_idle(target.authority)) {
      auto outcome = co_await exchange(std::move(*idle), req, target);
      if (outcome.response) co_return std::move(*outcome.response);
      if (!outcome.retryable) throw *outcome.error;
    }
    beast::tcp_stream stream(executor_);
    stream.expires_after(timeout_);
    tcp::resolver resolver(executor_);
    try {
      const auto endpoints = co_await resolver.async_resolve(target.host, target.port, use_awaitable);
      // Tries the resolved endpoints in turn until one accepts.
      co_await stream.async_connect(endpoints, use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw corvantis::Error(fmt::format("connecting to {}: {}", target.authority,
                                         e.code() == beast::error::timeout ? "timed out"
                                                                           : e.code().message()));
    }
    // The retryable flag is ignored here, so a request is sent at most twice.
    auto outcome = co_await exchange(std::move(stream), req, target);
    if (outcome.response) co_return std::move(*outcome.response);
    throw *outcome.error;
  }

 private:
  // On return from exchange() either response or error is set. Failures come back as a value
  // because post() has to co_await the second attempt, which C++ forbids inside a catch handler.
  struct Outcome {
    std::optional<HttpResponse> response;
    std::optional<corvantis::Error> error;
    bool retryable = false;
  };

  // Takes the stream by value: unless it is moved to the idle list at the end, it closes with this
  // coroutine. The request is only read, so post() can send it again.
  awaitable<Outcome> exchange(beast::tcp_stream stream, const http::request<http::string_body>& req,
                              const Target& target) {
    Outcome outcome;
    bool answered = false;
    try {
      // One deadline covers writing the request and reading the whole answer; it is not renewed
      // between the steps.
      stream.expires_after(timeout_);
      co_await http::async_write(stream, req, use_awaitable);
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      // An answer over the limit ends in an error that is not among the retryable codes, so it is
      // not requested again.
      parser.body_limit(kMaxAnswerBytes);
      co_await http::async_read_header(stream, buffer, parser, use_awaitable);
      answered = true;
      // Must use the same buffer as the header read, which may already have pulled in part of the
      // body.
      co_await http::async_read(stream, buffer, parser, use_awaitable);
      auto res = parser.release();
      HttpResponse response;
      response.status = res.result_int();
      for (const auto& field : res) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      response.body = std::move(res.body());
      if (res.keep_alive()) {
        // Removes this exchange's deadline from the stream before it is kept; the next exchange()
        // sets its own.
        stream.expires_never();
        put_idle(target.authority, std::move(stream));
      }
      outcome.response = std::move(response);
    } catch (const boost::system::system_error& e) {
      // Only the signs of a kept connection closed by the server while idle: nothing of this
      // request can have been processed then.
      const auto ec = e.code();
      // Once the headers have been read, no error is retryable, and a timeout never is.
      outcome.retryable = !answered && (ec == http::error::end_of_stream ||
                                        ec == asio::error::eof ||
                                        ec == asio::error::connection_reset ||
                                        ec == asio::error::broken_pipe);
      outcome.error = corvantis::Error(fmt::format(
          "exchanging with {}: {}", target.authority,
          e.code() == beast::error::timeout ? "timed out" : e.code().message()));
    }
    co_return outcome;
  }

  // Takes the newest connection first. Entries are added in time order, so when the newest is too
  // old the rest are too, and the loop closes them all. With connections kept one and three
  // seconds ago, the first is returned and the other stays until a later call.
  std::optional<beast::tcp_stream> take_idle(const std::string& authority) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(authority);
    if (it == idle_.end()) return std::nullopt;
    auto& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      auto idle = std::move(list.back());
      list.pop_back();
      if (now - idle.since < kMaxIdleAge) return std::move(idle.stream);
    }
    return std::nullopt;
  }

  // When the list is full, the stream is destroyed on return, which closes the connection. Entries
  // past their age still count until take_idle() removes them.
  void put_idle(const std::string& authority, beast::tcp_stream stream) {
    std::lock_guard lock(mutex_);
    auto& list = idle_[authority];
    if (list.size() < kMaxIdlePerServer) {
      list.push_back(Idle{std::move(stream), std::chrono::steady_clock::now()});
    }
  }

  struct Idle {
    beast::tcp_stream stream;
    // Steady time, so setting the system clock does not change a connection's age.
    std::chrono::steady_clock::time_point since;
  };

  asio::any_io_executor executor_;
  std::chrono::milliseconds timeout_;
  // Guards idle_. It is locked only in the two plain functions above, so it is never held across a
  // co_await.
  std::mutex mutex_;
  std::map<std::string, std::vector<Idle>> idle_;
};

}  // namespace

// Opens no connection; that happens in the first post().
std::shared_ptr<HttpTransport> make_http_transport(asio::any_io_executor executor,
                                                   std::chrono::milliseconds timeout) {
  return std::make_shared<BeastTransport>(std::move(executor), timeout);
}

}  // namespace corvantis::clickhouse
