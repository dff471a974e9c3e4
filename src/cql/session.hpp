// A shared Cassandra session over one CQL native protocol v4 connection. Requests from any
// number of tasks are multiplexed on the connection by stream id; a broken connection is
// replaced by a fresh one (handshake, authentication and keyspace again) on the next request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "cql/protocol.hpp"
#include "cql/value.hpp"
#include "db/cassandra_session.hpp"

namespace corvantis::cql {

struct Credentials {
  std::string username;
  std::string password;  // secret: never logged or put into an error
};

struct SessionOptions {
  // "host:port"; the host may be a name, an IPv4 address or a bare IPv6 address (the port is
  // what follows the last colon).
  std::string contact_point;
  // Sent only when the server asks for authentication.
  std::optional<Credentials> credentials;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{12000};
};

// A statement the server has prepared. Hand it to Session::execute; the session re-prepares
// it by itself when the server has forgotten it.
struct Prepared {
  std::string statement;
  std::string id;
  std::vector<ColumnSpec> bind_columns;
  std::vector<ColumnSpec> result_columns;
};

// True for 1 to 48 ASCII letters, digits and underscores: the only names placed into a
// statement without quoting.
bool is_valid_keyspace_name(std::string_view name) noexcept;
// Throws corvantis::Error for a name is_valid_keyspace_name refuses.
void validate_keyspace_name(std::string_view name);

class Connection;

class Session : public db::CassandraSession, public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(boost::asio::any_io_executor executor,
                                         SessionOptions options);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the connection now (start-up wants to know at once); errors carry the context
  // "connecting to Cassandra at {contact point}".
  boost::asio::awaitable<void> connect();

  // An unprepared statement with positional bound values. A list value binds "IN ?".
  boost::asio::awaitable<Result> query(std::string statement, std::vector<Value> values = {},
                                       QueryOptions options = {});

  boost::asio::awaitable<std::shared_ptr<const Prepared>> prepare(std::string statement);

  boost::asio::awaitable<Result> execute(std::shared_ptr<const Prepared> prepared,
                                         std::vector<Value> values = {},
                                         QueryOptions options = {});

  // Validates the name, sends "USE {name}" and makes the session's later statements, also
  // on a replacement connection, run in that keyspace.
  boost::asio::awaitable<void> use_keyspace(std::string keyspace);

  // Every page of a query, the next one asked for with the last page's paging state.
  boost::asio::awaitable<Rows> query_all(std::string statement, std::vector<Value> values,
                                         QueryOptions options);

  const SessionOptions& options() const noexcept { return options_; }
  std::string_view contact_point() const noexcept override { return options_.contact_point; }

 private:
  Session(boost::asio::any_io_executor executor, SessionOptions options);

  struct Reply;
  boost::asio::awaitable<std::shared_ptr<Connection>> ensure_connection();
  boost::asio::awaitable<std::shared_ptr<Connection>> open_connection();
  boost::asio::awaitable<Reply> roundtrip(Opcode opcode, std::vector<std::uint8_t> body);
  boost::asio::awaitable<Result> do_query(std::string statement, std::vector<Value> values,
                                          QueryOptions options);
  boost::asio::awaitable<std::shared_ptr<const Prepared>> do_prepare(std::string statement);
  boost::asio::awaitable<Result> do_execute(std::shared_ptr<const Prepared> prepared,
                                            std::vector<Value> values, QueryOptions options);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  SessionOptions options_;
  // Everything below is touched only on strand_.
  std::shared_ptr<Connection> connection_;
  bool connecting_ = false;
  std::uint64_t connect_attempts_ = 0;
  std::optional<corvantis::Error> last_connect_error_;
  boost::asio::steady_timer connect_done_;
  std::optional<std::string> keyspace_;
  // Statement text -> the id the server knows it by now (changes after a re-prepare).
  std::unordered_map<std::string, std::string> prepared_ids_;
};

}  // namespace corvantis::cql
