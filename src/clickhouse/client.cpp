#include "clickhouse/client.hpp"

#include <fmt/format.h>

#include "bootstrap/address.hpp"
#include "core/error.hpp"

namespace corvantis::clickhouse {

namespace {

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Error answers are the server's exception text; a very long one is cut so one failure does
// not turn into megabytes of log.
constexpr std::size_t kMaxErrorText = 4096;

std::string error_text(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  if (body.size() > kMaxErrorText) {
    return std::string(body.substr(0, kMaxErrorText)) + "…";
  }
  return std::string(body);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Client::Client(ClientOptions options, std::shared_ptr<HttpTransport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {}

std::vector<std::pair<std::string, std::string>> Client::headers(
    std::string_view content_type) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Content-Type", std::string(content_type));
  // Credentials travel in headers rather than the URL, so they never appear in a logged URL
  // or an error message.
  if (present(options_.database)) out.emplace_back("X-ClickHouse-Database", *options_.database);
  if (present(options_.username)) out.emplace_back("X-ClickHouse-User", *options_.username);
  if (present(options_.password)) out.emplace_back("X-ClickHouse-Key", *options_.password);
  return out;
}

boost::asio::awaitable<std::string> Client::send(HttpRequest request) {
  HttpResponse response;
  std::optional<corvantis::Error> failure;
  try {
    response = co_await transport_->post(std::move(request));
  } catch (...) {
    failure = current_exception_as_error().context(
        fmt::format("sending a request to ClickHouse at {}", options_.url));
  }
  if (failure) throw *failure;
  // The server may start a 200 answer and then fail; it says so in this header.
  const auto exception_code = response.header("X-ClickHouse-Exception-Code");
  if (response.status < 200 || response.status >= 300 || exception_code) {
    throw corvantis::Error(fmt::format("ClickHouse at {} answered HTTP {}: {}", options_.url,
                                       response.status, error_text(response.body)));
  }
  co_return std::move(response.body);
}

boost::asio::awaitable<std::string> Client::execute(std::string statement) {
  HttpRequest request{options_.url + "/", headers("text/plain; charset=utf-8"),
                      std::move(statement)};
  co_return co_await send(std::move(request));
}

boost::asio::awaitable<void> Client::insert(std::string statement, std::string rows) {
  // The statement rides in the query parameter so the body can be the binary rows alone.
  HttpRequest request{options_.url + "/?query=" + percent_encode(statement),
                      headers("application/octet-stream"), std::move(rows)};
  co_await send(std::move(request));
}

ClientOptions client_options(const bootstrap::DatabaseConnConfig& entry) {
  ClientOptions o;
  o.url = bootstrap::clickhouse_http_url(entry);
  if (present(entry.database)) o.database = entry.database;
  if (present(entry.username)) o.username = entry.username;
  if (present(entry.password)) o.password = entry.password;
  return o;
}

std::shared_ptr<Client> make_client(boost::asio::any_io_executor executor,
                                    const bootstrap::DatabaseConnConfig& entry) {
  return std::make_shared<Client>(client_options(entry), make_http_transport(std::move(executor)));
}

}  // namespace corvantis::clickhouse
