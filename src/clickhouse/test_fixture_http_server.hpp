// TEST FIXTURE ONLY — not a ClickHouse server and not part of the library.
//
// A loopback HTTP/1.1 server that records every request (method, target, headers, body) and
// answers from a handler the test installs (default: 200 with an empty body). It runs no
// statement; it lets the tests check the exact bytes our client sends. Debian's ClickHouse is
// too old for the system's table, so the client is tested against this fixture.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace corvantis::clickhouse::testing {

struct RecordedHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The decoded value of a query parameter of the target, or none.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpFixtureReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close_without_answer = false;
  // Answer as if the connection stays open, then close it (a server's idle timeout).
  bool close_after_answer = false;
};

class HttpFixtureServer {
 public:
  using Handler = std::function<HttpFixtureReply(const RecordedHttpRequest&)>;

  explicit HttpFixtureServer(boost::asio::any_io_executor executor);
  ~HttpFixtureServer();

  std::string url() const;  // "http://127.0.0.1:{port}"
  std::uint16_t port() const;
  void set_handler(Handler handler);
  std::vector<RecordedHttpRequest> requests() const;
  int connections_accepted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvantis::clickhouse::testing
