#include "clickhouse/client.hpp"

#include <fmt/format.h>

#include "bootstrap/address.hpp"
#include "core/attempt.hpp"
#include "core/error.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"

namespace corvantis::clickhouse {

namespace {

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// Error answers are the server's exception text; a very long one is cut so one failure does
// not turn into megabytes of log.
constexpr std::size_t kMaxErrorText = 4096;

// The text goes into errors and log lines, which hold UTF-8 only (a log store on PostgreSQL
// refuses anything else): bytes that are not are replaced, and a cut never splits a character.
std::string error_text(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  const bool cut = body.size() > kMaxErrorText;
  if (cut) {
    std::size_t end = kMaxErrorText;
    // A continuation byte never starts a character; a character is at most four bytes.
    for (int k = 0; k < 3 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80; ++k) --end;
    body = body.substr(0, end);
  }
  auto text = text::to_utf8_lossy(body);
  if (cut) text += "…";
  return text;
}

}  // namespace

Client::Client(ClientOptions options, std::shared_ptr<http::HttpClient> http)
    : options_(std::move(options)), http_(std::move(http)) {}

http::HttpRequest Client::request(std::string url, std::string_view content_type, std::string body) const {
  http::HttpRequest r("POST", std::move(url));
  r.header("Content-Type", std::string(content_type));
  // Credentials travel in headers rather than the URL, so they never appear in a logged URL
  // or an error message.
  if (present(options_.database)) r.header("X-ClickHouse-Database", *options_.database);
  if (present(options_.username)) r.header("X-ClickHouse-User", *options_.username);
  if (options_.password && !options_.password->empty()) r.header("X-ClickHouse-Key", options_.password->expose());
  r.body = std::move(body);
  return r;
}

boost::asio::awaitable<std::string> Client::send(http::HttpRequest request) {
  auto sent = co_await corvantis::attempt(http_->send(std::move(request)));
  if (!sent) throw std::move(sent.error()).context(fmt::format("sending a request to ClickHouse at {}", options_.url));
  http::HttpResponse& response = *sent;
  // The server may start a 200 answer and then fail; it says so in this header.
  const auto exception_code = response.header("X-ClickHouse-Exception-Code");
  if (response.status < 200 || response.status >= 300 || exception_code) {
    throw corvantis::Error(fmt::format("ClickHouse at {} answered HTTP {}: {}", options_.url,
                                       response.status, error_text(response.body)));
  }
  co_return std::move(response.body);
}

boost::asio::awaitable<std::string> Client::execute(std::string statement) {
  co_return co_await send(request(options_.url + "/", "text/plain; charset=utf-8", std::move(statement)));
}

boost::asio::awaitable<void> Client::insert(std::string statement, std::string rows) {
  // The statement rides in the query parameter so the body can be the binary rows alone.
  auto r = request(options_.url + "/?query=" + text::percent_encode(statement), "application/octet-stream", std::move(rows));
  r.fresh_connection = true;
  co_await send(std::move(r));
}

ClientOptions client_options(const bootstrap::DatabaseConnConfig& entry) {
  ClientOptions o;
  o.url = bootstrap::clickhouse_http_url(entry);
  if (present(entry.database)) o.database = entry.database;
  if (present(entry.username)) o.username = entry.username;
  if (present(entry.password)) o.password = Secret(*entry.password);
  return o;
}

std::shared_ptr<Client> make_client(boost::asio::any_io_executor executor,
                                    const bootstrap::DatabaseConnConfig& entry) {
  return std::make_shared<Client>(client_options(entry), std::make_shared<http::HttpClient>(std::move(executor)));
}

}  // namespace corvantis::clickhouse
