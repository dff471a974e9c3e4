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
#include "core/secret_text.hpp"
#include "http/client.hpp"

namespace corvantis::clickhouse {

struct ClientOptions {
  std::string url;  // "http://{host}:{port}"
  std::optional<std::string> database;
  std::optional<std::string> username;
  std::optional<Secret> password;  // sent in a header only
};

// May be used from several coroutines at once; it keeps no state besides the shared HTTP
// client, whose connections are reused between statements.
class Client {
 public:
  Client(ClientOptions options, std::shared_ptr<http::HttpClient> http);

  // Sends one statement and reads the whole answer, which it returns.
  boost::asio::awaitable<std::string> execute(std::string statement);
  // Sends "INSERT ... FORMAT RowBinary" with `rows` (already encoded) as the request body, on
  // a connection of its own: an insert is never sent twice, even when a kept connection dies
  // under it.
  boost::asio::awaitable<void> insert(std::string statement, std::string rows);

  const ClientOptions& options() const noexcept { return options_; }

 private:
  http::HttpRequest request(std::string url, std::string_view content_type, std::string body) const;
  boost::asio::awaitable<std::string> send(http::HttpRequest request);

  ClientOptions options_;
  std::shared_ptr<http::HttpClient> http_;
};

// The client settings of an entry: its address (bootstrap::clickhouse_http_url), and `database`, `username` and `password`
// each only when set and non-empty. Sends nothing.
ClientOptions client_options(const bootstrap::DatabaseConnConfig& entry);

// The client the connection registry holds for a `clickhouse` entry, on an HTTP client of its
// own (30 s per request).
// Nothing is sent: a server that is down is first noticed by the first statement.
std::shared_ptr<Client> make_client(boost::asio::any_io_executor executor,
                                    const bootstrap::DatabaseConnConfig& entry);

}  // namespace corvantis::clickhouse
