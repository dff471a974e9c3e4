/*
 * Probes one service at a literal IP address over TCP, SSH, HTTP or HTTPS and reports success or
 * an error text, with latency for checks that got as far as the network. A request first has its
 * target parsed and refused if the address class may not be probed, and is then dispatched by
 * protocol. The TCP and SSH paths open their own socket on the calling coroutine's executor and
 * race each step against a timer. The HTTP path goes through one shared client and follows
 * redirects itself under a single deadline. Failures come back as outcomes instead of exceptions,
 * so callers read the error field.
 */
#include "checks/service_checker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <array>
#include <memory>

#include "core/error.hpp"
#include "core/durations.hpp"
#include "core/text.hpp"
#include "http/address_class.hpp"

namespace corvantis::checks {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Makes errors arrive as values. The awaitable || operator waits for an operand that finishes
// without throwing, so a refused connection that threw would not end the race and the caller would
// sit until the timer fired.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Longer limits are treated as this one, so a deadline never overflows the clock.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 10);

// Clamps to the range from zero to kLongestWait: -20 ms becomes 0, so a limit already used up
// expires at once.
std::chrono::milliseconds bounded(std::chrono::milliseconds d) {
  if (d < std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(d, kLongestWait);
}

ServiceCheckOutcome passed(Clock::time_point start) {
  ServiceCheckOutcome o;
  o.ok = true;
  o.latency_ms = elapsed_ms(start);
  return o;
}

// Records latency for failures too and leaves ok at its default.
ServiceCheckOutcome failed(Clock::time_point start, std::string error) {
  ServiceCheckOutcome o;
  o.latency_ms = elapsed_ms(start);
  o.error = std::move(error);
  return o;
}

enum class Wait : std::uint8_t { Done, TimedOut };

// Connects within the limit: Done with the connection's own result, or TimedOut.
awaitable<std::pair<Wait, boost::system::error_code>> connect_within(asio::ip::tcp::socket& socket,
                                                                     asio::ip::tcp::endpoint endpoint,
                                                                     std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), bounded(limit));
  // Whichever finishes first cancels the other, and || returns only after both have ended, so
  // nothing still uses the socket or timer afterwards. Index 0 is the connection, index 1 the
  // timer.
  auto result = co_await (socket.async_connect(endpoint, kTuple) || timer.async_wait(kTuple));
  if (result.index() == 1) co_return std::pair{Wait::TimedOut, boost::system::error_code()};
  // The inner get picks the connection's tuple out of the variant, the outer one its error code,
  // which may itself be a failure such as a refusal.
  co_return std::pair{Wait::Done, std::get<0>(std::get<0>(result))};
}

awaitable<ServiceCheckOutcome> tcp_check(asio::ip::address address, std::uint16_t port,
                                         std::chrono::milliseconds timeout) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  const auto [wait, ec] = co_await connect_within(socket, asio::ip::tcp::endpoint(address, port), timeout);
  if (wait == Wait::TimedOut) co_return failed(start, std::string(texts::kTimedOut));
  if (ec) co_return failed(start, ec.message());
  // Built before the close, so the latency covers connecting only. The close uses the overload
  // that reports through an error code, which keeps a close failure from changing the result.
  ServiceCheckOutcome outcome = passed(start);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return outcome;
}

awaitable<ServiceCheckOutcome> ssh_check(asio::ip::address address, std::uint16_t port,
                                         std::chrono::milliseconds timeout) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const auto start = Clock::now();
  const auto [wait, ec] = co_await connect_within(socket, asio::ip::tcp::endpoint(address, port), timeout);
  if (wait == Wait::TimedOut) co_return failed(start, std::string(texts::kTimedOutConnecting));
  if (ec) co_return failed(start, ec.message());

  // One read of at most 8 bytes within what the connection left of the limit.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Connecting and reading share one limit: with 1000 ms and 300 ms spent connecting, 700 ms
  // remain. A negative remainder is clamped to 0 by bounded.
  asio::steady_timer timer(socket.get_executor(), bounded(timeout - spent));
  std::array<char, 8> banner{};
  auto result = co_await (socket.async_read_some(asio::buffer(banner), kTuple) || timer.async_wait(kTuple));
  ServiceCheckOutcome outcome;
  if (result.index() == 1) {
    outcome = failed(start, std::string(texts::kTimedOutBanner));
  } else {
    const auto [read_ec, n] = std::get<0>(result);
    // A peer that closes cleanly shows up as eof; this must be tested before the general error
    // branch to get its own message.
    if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
      outcome = failed(start, std::string(texts::kClosedBeforeBanner));
    } else if (read_ec) {
      outcome = failed(start, read_ec.message());
    } else if (n >= 4 && std::string_view(banner.data(), 4) == "SSH-") {
      outcome = passed(start);
    } else {
      outcome = failed(start, std::string(texts::kNoBanner));
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return outcome;
}

// Other 3xx codes, such as 304, are not followed and are judged as the final status.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a redirect's Location names, resolved against the URL it answered, when it
// may be followed: http or https on the checked address itself (any port). None otherwise.
std::optional<std::string> followable(const std::string& from, std::string_view location,
                                      const asio::ip::address& checked) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const std::string target(location);
  // Setting a URL on a handle that holds one resolves a relative reference against it.
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Copies the part out and frees curl's string at once, so nothing returned here depends on the
  // handle's lifetime.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto host = part(CURLUPART_HOST);
  if (!host) return std::nullopt;
  // An IPv6 host comes bracketed: "[::1]" is cut to "::1", the form make_address accepts.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  boost::system::error_code ec;
  // Host names fail to parse here and are never resolved, so a redirect to a name is not followed
  // even if it would lead to the checked address.
  const auto address = asio::ip::make_address(*host, ec);
  if (ec || address != checked) return std::nullopt;
  return part(CURLUPART_URL);
}

std::string status_error(unsigned status) { return std::string(texts::kUnexpectedStatus) + http::status_text(status); }

class Checker final : public ServiceChecker {
 public:
  explicit Checker(asio::any_io_executor executor) : http_(std::make_shared<http::HttpClient>(executor, options())) {}

  // The request is held by reference across suspensions, so the caller must keep it alive until
  // the awaitable finishes.
  awaitable<ServiceCheckOutcome> check(const ServiceCheckRequest& request) override {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(request.target, ec);
    if (ec) {
      ServiceCheckOutcome refused;
      refused.error = std::string(texts::kTargetNotLiteral);
      co_return refused;
    }
    if (auto refusal = unprobeable_refusal(texts::kTargetSubject, address)) {
      ServiceCheckOutcome refused;
      refused.error = std::move(refusal);
      co_return refused;
    }
    switch (request.protocol) {
      case ServiceCheckProtocol::Tcp: co_return co_await tcp_check(address, request.port, request.timeout);
      case ServiceCheckProtocol::Ssh: co_return co_await ssh_check(address, request.port, request.timeout);
      case ServiceCheckProtocol::Http:
      case ServiceCheckProtocol::Https: co_return co_await http_check(address, request);
    }
    // Reached only by a protocol value outside the four cases.
    co_return ServiceCheckOutcome{};
  }

 private:
  static http::ClientOptions options() {
    http::ClientOptions o;
    o.verify_tls = false;
    o.user_agent.clear();
    o.follow_redirects = false;  // followed here, only on the checked address
    // The check's own limit bounds the connection too.
    o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait);
    return o;
  }

  awaitable<ServiceCheckOutcome> http_check(asio::ip::address address, const ServiceCheckRequest& request) {
    const bool tls = request.protocol == ServiceCheckProtocol::Https;
    const std::string host = address.is_v6() ? "[" + request.target + "]" : request.target;
    const std::string path = request.path.starts_with('/') ? request.path : "/" + request.path;
    std::string url = std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(request.port) + path;
    const bool wants_body = request.body_contains.has_value();

    const auto start = Clock::now();
    // Fixed once before the loop, so all hops draw on the same limit instead of each getting a
    // fresh one.
    const auto deadline = start + bounded(request.timeout);
    http::HttpResponse response;
    for (int redirects = 0;;) {
      http::HttpRequest get("GET", url);
      get.follow_redirects = false;
      get.headers_only = !wants_body;
      // curl reads 0 as "no limit": a spent limit still gets the shortest one. Rounded up, so the
      // check never gives up before its whole limit has passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      get.timeout = std::max(left, std::chrono::milliseconds(1));
      std::optional<ServiceCheckOutcome> failure;
      try {
        response = co_await http_->send(std::move(get));
      } catch (const http::ResponseBodyError& e) {
        // Handled ahead of the catch-all, which would otherwise take it and lose the prefix saying
        // the body was being read.
        failure = failed(start, std::string(texts::kReadingBody) + e.message());
      } catch (...) {
        failure = failed(start, current_exception_as_error().message());
      }
      if (failure) co_return *failure;
      if (!is_redirect(response.status)) break;
      const auto location = response.header("location");
      if (!location) break;
      // Resolves against the current hop's URL, not the first one, so a relative Location works at
      // any point in the chain.
      auto next = followable(url, *location, address);
      // A redirect elsewhere is the answer itself.
      if (!next) break;
      // Tested before counting. Were the maximum 2, the first two redirects would be followed and
      // a third followable one would fail, after three requests.
      if (redirects == kMaxRedirects) co_return failed(start, std::string(texts::kTooManyRedirects));
      ++redirects;
      url = std::move(*next);
    }

    // An expected status replaces the 2xx range entirely: with 404 expected, 404 passes and 200
    // fails. It is compared with the last response, after any redirects were followed.
    const bool status_good = request.expected_status ? response.status == *request.expected_status
                                                     : response.status >= 200 && response.status <= 299;
    if (!wants_body) {
      if (status_good) co_return passed(start);
      co_return failed(start, status_error(response.status));
    }
    const std::string text = text::to_utf8_lossy(response.body);
    const bool found = text.find(*request.body_contains) != std::string::npos;
    // A wrong status is reported ahead of missing text, so a body lacking the text on a 500 answer
    // yields the status error.
    if (!status_good) co_return failed(start, status_error(response.status));
    if (!found) co_return failed(start, std::string(texts::kBodyMissingText));
    co_return passed(start);
  }

  // Shared by all HTTP and HTTPS checks of this checker; TCP and SSH checks do not touch it.
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace

// Returns nothing when the address may be probed, otherwise the message, which opens with the
// caller's subject and ends with the address as parsed.
std::optional<std::string> unprobeable_refusal(std::string_view subject, const asio::ip::address& address) {
  if (!http::is_unprobeable_address(address)) return std::nullopt;
  return std::string(subject) + " must not be an unspecified, link-local, multicast, reserved or broadcast address (" +
         address.to_string() + ")";
}

ServiceCheckerHandle make_service_checker(asio::any_io_executor executor) {
  return std::make_shared<Checker>(std::move(executor));
}

}  // namespace corvantis::checks
