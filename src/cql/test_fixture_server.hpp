// TEST FIXTURE ONLY — not a Cassandra server and not part of the library.
//
// A loopback TCP server that speaks just enough of the CQL native protocol v4 to answer the
// frames our client sends (STARTUP, AUTH_RESPONSE, QUERY, PREPARE, EXECUTE), records every
// request it receives, and answers from a handler the test installs. It stores no data and
// understands no CQL: a statement is only text to record and hand to the handler. Debian ships
// no Cassandra, so the client's tests run against this fixture; it is compiled into the cql
// test binary only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cql/protocol.hpp"

namespace corvantis::cql::testing {

// One request as the fixture decoded it.
struct RecordedRequest {
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  Opcode opcode = Opcode::Startup;
  std::uint8_t header_flags = 0;
  std::int16_t stream = 0;
  std::vector<std::pair<std::string, std::string>> startup_options;  // STARTUP
  std::string auth_token;                                              // AUTH_RESPONSE
  std::string statement;    // QUERY and PREPARE; for EXECUTE the statement of the id
  std::string prepared_id;  // EXECUTE
  Consistency consistency = Consistency::Any;
  std::uint8_t query_flags = 0;
  std::vector<std::optional<std::vector<std::uint8_t>>> values;  // serialised; none for null
  std::optional<std::int32_t> page_size;
  std::optional<std::string> paging_state;
};

struct FixtureReply {
  Opcode opcode = Opcode::Result;
  std::vector<std::uint8_t> body;
  // Held back this long, so later requests can be answered first.
  std::chrono::milliseconds delay{0};
  // Close the connection instead of answering.
  bool close_connection = false;

  static FixtureReply void_result();
  static FixtureReply set_keyspace(std::string_view keyspace);
  static FixtureReply schema_change(std::string_view change, std::string_view target,
                                    std::string_view keyspace, std::string_view name);
  static FixtureReply rows(const std::vector<std::pair<std::string, DataType>>& columns,
                           const std::vector<std::vector<Value>>& rows,
                           std::optional<std::string> paging_state = std::nullopt);
  static FixtureReply error(std::int32_t code, std::string_view message);
  static FixtureReply hang_up();
};

// A table whose rows a test states, in the order the server would return them (clustering
// order). answer_from_tables serves the SELECTs the stores send from such rows; it understands
// only "SELECT a, b FROM t [WHERE c = ? | c IN ? | c < ? [AND ...]] [LIMIT n] [ALLOW FILTERING]",
// with every condition a bind marker. It applies no write: writes are only recorded (and a
// conditional write, "... IF ...", is answered as applied).
struct FixtureTable {
  std::string name;
  std::vector<std::pair<std::string, DataType>> columns;
  std::vector<std::vector<Value>> rows;
};

// The serialised form of a value as a request carries it (none for null), to compare with
// RecordedRequest::values.
std::optional<std::vector<std::uint8_t>> encoded(const Value& v);
std::vector<std::optional<std::vector<std::uint8_t>>> encoded_all(const std::vector<Value>& values);

class FixtureServer {
 public:
  // Handler for QUERY and EXECUTE (statement already resolved); none gives the default
  // answer: SetKeyspace for "USE x", Void for everything else.
  using Handler = std::function<std::optional<FixtureReply>(const RecordedRequest&)>;

  explicit FixtureServer(boost::asio::any_io_executor executor);
  ~FixtureServer();

  std::string contact_point() const;
  std::uint16_t port() const;

  // Makes STARTUP answer AUTHENTICATE and accept only these credentials.
  void require_password(std::string username, std::string password);
  void set_handler(Handler handler);
  // Forget every prepared id, as a restarted server does.
  void forget_prepared();
  // Close every open connection now.
  void drop_connections();

  // Answers SELECTs from the stated tables (see FixtureTable); other statements get the
  // default answer. Replaces the handler.
  void answer_from_tables(std::vector<FixtureTable> tables);
  // From now on the k-th QUERY or EXECUTE (1 for the next one) is answered with a server
  // error; the others as before.
  void fail_statement(int k, std::string message = "injected failure");

  std::vector<RecordedRequest> requests() const;
  // The QUERY and EXECUTE requests only, in arrival order.
  std::vector<RecordedRequest> statement_requests() const;
  // The statements of QUERY, PREPARE and EXECUTE requests, in arrival order.
  std::vector<std::string> statements() const;
  int connections_accepted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvantis::cql::testing
