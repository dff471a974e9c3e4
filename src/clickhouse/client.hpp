// A client of ClickHouse's HTTP interface: statements, RowBinary inserts, and the server's own
// error text when it refuses one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bootstrap/config.hpp"

namespace corvantis::clickhouse {

struct HttpRequest {
  std::string url;  // absolute: "http://host:port/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// How requests reach the server. Failures to connect, send or receive are thrown as
// corvantis::Error; any HTTP answer, whatever its status, is returned.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual boost::asio::awaitable<HttpResponse> post(HttpRequest request) = 0;
};

// Plain HTTP/1.1 over TCP (ClickHouse's address is always http), keeping idle connections
// for reuse; `timeout` bounds each request from connect to the last byte of the answer.
std::shared_ptr<HttpTransport> make_http_transport(
    boost::asio::any_io_executor executor,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct ClientOptions {
  std::string url;  // "http://{host}:{port}"
  std::optional<std::string> database;
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret: sent in a header, never logged
};

class Client {
 public:
  Client(ClientOptions options, std::shared_ptr<HttpTransport> transport);

  // Sends one statement and reads the whole answer, which it returns.
  boost::asio::awaitable<std::string> execute(std::string statement);
  // Sends "INSERT ... FORMAT RowBinary" with `rows` (already encoded) as the request body.
  boost::asio::awaitable<void> insert(std::string statement, std::string rows);

  const ClientOptions& options() const noexcept { return options_; }

 private:
  std::vector<std::pair<std::string, std::string>> headers(std::string_view content_type) const;
  boost::asio::awaitable<std::string> send(HttpRequest request);

  ClientOptions options_;
  std::shared_ptr<HttpTransport> transport_;
};

// The client settings of an entry: its address (bootstrap::clickhouse_http_url), and `database`, `username` and `password`
// each only when set and non-empty. Sends nothing.
ClientOptions client_options(const bootstrap::DatabaseConnConfig& entry);

// The client the connection registry holds for a `clickhouse` entry, on a fresh transport.
// Nothing is sent: a server that is down is first noticed by the first statement.
std::shared_ptr<Client> make_client(boost::asio::any_io_executor executor,
                                    const bootstrap::DatabaseConnConfig& entry);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

}  // namespace corvantis::clickhouse
