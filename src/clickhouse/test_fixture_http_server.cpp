// TEST FIXTURE ONLY — see test_fixture_http_server.hpp.
#include "clickhouse/test_fixture_http_server.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace corvantis::clickhouse::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
    // char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decodes "a%20b+c" to "a b c". A '%' with fewer than two characters after it is copied as it
// stands, while one followed by a non-hex character makes std::stoi throw.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> RecordedHttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedHttpRequest::query_param(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    const auto eq = part.find('=');
    // Only the value is decoded; the name is compared as it appears in the target. For
    // "/?q=a%20b&x", "q" gives "a b", "x" gives an empty string and "y" gives none.
    if (part.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Shared by the server object, the accept loop and each connection coroutine, so it lives on until
// the last of them ends. The mutex guards `handler` and `requests`; the counter is atomic instead.
struct HttpFixtureServer::State {
  explicit State(asio::any_io_executor ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  mutable std::mutex mutex;
  Handler handler;
  std::vector<RecordedHttpRequest> requests;
  std::atomic<int> accepted{0};

  static awaitable<void> accept_loop(std::shared_ptr<State> self) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await self->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      // Closing the acceptor in the server's destructor makes the pending accept fail, which ends
      // the loop here.
      if (ec) co_return;
      ++self->accepted;
      // Each connection gets its own coroutine, so the loop can accept the next one while this one
      // is still open.
      asio::co_spawn(self->acceptor.get_executor(), serve(self, beast::tcp_stream(std::move(socket))),
                     asio::detached);
    }
  }

  static awaitable<void> serve(std::shared_ptr<State> self, beast::tcp_stream stream) {
    // Declared outside the loop because a read may take in bytes of the next request, which must
    // still be there for the next pass.
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> req;
        // A client that closes the connection makes this read throw, and the catch below ends the
        // loop. An exception from the handler ends the connection the same way, with no answer
        // sent.
        co_await http::async_read(stream, buffer, req, use_awaitable);
        RecordedHttpRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = req.body();
        HttpFixtureReply reply;
        Handler handler;
        {
          // The request is recorded before any answer goes out, so a client that has its reply
          // will find the request in requests(). The handler is copied and called after the lock
          // is released, so it may itself call requests() or set_handler() without deadlock.
          std::lock_guard lock(self->mutex);
          self->requests.push_back(r);
          handler = self->handler;
        }
        if (handler) reply = handler(r);
        if (reply.close_without_answer) break;
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        // set() replaces a field of the same name, so of duplicates in the reply the last one
        // wins.
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        // Must follow the body assignment, since it derives Content-Length from the body.
        res.prepare_payload();
        co_await http::async_write(stream, res, use_awaitable);
        if (!req.keep_alive() || reply.close_after_answer) break;
      }
    } catch (...) {
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

HttpFixtureServer::HttpFixtureServer(asio::any_io_executor executor)
    : state_(std::make_shared<State>(executor)) {
  // The State constructor has already bound the port, so url() works before the executor first
  // runs this loop.
  asio::co_spawn(executor, State::accept_loop(state_), asio::detached);
}

HttpFixtureServer::~HttpFixtureServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::uint16_t HttpFixtureServer::port() const { return state_->acceptor.local_endpoint().port(); }
std::string HttpFixtureServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void HttpFixtureServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<RecordedHttpRequest> HttpFixtureServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int HttpFixtureServer::connections_accepted() const { return state_->accepted.load(); }

}  // namespace corvantis::clickhouse::testing
