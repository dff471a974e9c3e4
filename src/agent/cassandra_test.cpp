// The running process with `alerts` and `device_metrics` routed to Cassandra, played by the CQL
// protocol fixture (Debian ships no Cassandra): the schema sequence at start-up on one
// connection, the alert list sorted by severity and a metric history page answered from rows
// the fixture holds, a device created with metrics recording them through the metric store,
// and an unreachable server stopping the start with its context chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/string_generator.hpp>

#include "agent/running_agent.hpp"
#include "cql/schema.hpp"
#include "cql/test_fixture_server.hpp"
#include "cql/test_fixture_tables.hpp"
#include "db/test_support.hpp"

namespace corvantis::agent {
namespace cassandra_test {

namespace asio = boost::asio;
using cql::Value;
using cql::testing::FixtureTable;
using ::testing::HasSubstr;
using testing::RunningAgent;

// Builds a CQL timestamp from milliseconds since the Unix epoch: 1'700'000'300'000 is the
// 2023-11-14T22:18:20Z that the history page is expected to print.
cql::Timestamp ms(std::int64_t n) { return cql::Timestamp(std::chrono::milliseconds(n)); }
// The generator throws on malformed text. For kDevice, which is built during static
// initialisation, that would end the process before a test runs.
boost::uuids::uuid uuid(const char* text) { return boost::uuids::string_generator()(text); }

// Returns a path only and creates nothing. The unique part keeps runs from sharing an agent
// directory or the main.db inside it.
std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-cassandra-" + name + "-");
}

// Defines both databases but routes just the two tested domains to Cassandra; everything else
// stays on the default SQLite file under `dir`. The port is a parameter so that one test can pass
// the fixture's port and the other a port where nothing listens.
std::string config(const std::filesystem::path& dir, int cassandra_port) {
  return "[storage]\ndefault_database = \"main\"\n"
         "[[storage.databases]]\nname = \"main\"\nkind = \"sqlite\"\nfile_path = \"" +
         (dir / "main.db").string() +
         "\"\n"
         "[[storage.databases]]\nname = \"cass\"\nkind = \"cassandra\"\nhost = \"127.0.0.1\"\nport = " +
         std::to_string(cassandra_port) +
         "\ndatabase = \"corvantis\"\n"
         "[storage.routing]\nalerts = \"cass\"\ndevice_metrics = \"cass\"\n";
}

// The history request below spells this id out in its path, so the two must change together.
const auto kDevice = uuid("0d000000-0000-4000-8000-0000000000d1");

// The 22 values are positional and have to follow the column order of the fixture's alerts table;
// Value{} stands for a null column. The name is built from the level ("alert-critical"), which is
// how the test finds each alert in the list, and the second timestamp is one millisecond after the
// first.
std::vector<Value> alert_row(const char* id, const char* level, std::int64_t first_seen) {
  return {Value(uuid(id)), Value(kDevice),  Value("10.0.0.1"), Value(std::string("alert-") + level), Value{},
          Value(level),    Value("message"), Value("active"),  Value{},   ms(first_seen), ms(first_seen + 1),
          Value{},         Value{},          Value{},           Value(false), Value{},     Value{},
          Value{},         Value{},          Value{},           Value{},     Value{}};
}

// The history rows of ifInOctets are listed newest first: 300, 200 and 100 seconds after
// 1'700'000'000. With a page size of 2 the first page therefore holds the first two, and the third
// shows up only in the total.
std::vector<FixtureTable> tables() {
  using namespace cql::testing;
  // The alerts are stored as warning, critical, info with rising times, so the expected order
  // critical, warning, info cannot come from storage order, from time or from sorting the level
  // names as text. Only a sort by severity gives it.
  return {alerts_table({alert_row("00000000-0000-4000-8000-000000000001", "warning", 1'700'000'000'000),
                        alert_row("00000000-0000-4000-8000-000000000002", "critical", 1'700'000'001'000),
                        alert_row("00000000-0000-4000-8000-000000000003", "info", 1'700'000'002'000)}),
          alert_comments_table(),
          alert_operator_states_table(),
          device_metric_history_table({{Value(kDevice), Value("ifInOctets"), ms(1'700'000'300'000),
                                        ms(1'700'000'400'000), Value("30"), Value{}},
                                       {Value(kDevice), Value("ifInOctets"), ms(1'700'000'200'000),
                                        ms(1'700'000'250'000), Value{}, Value("timeout")},
                                       {Value(kDevice), Value("ifInOctets"), ms(1'700'000'100'000),
                                        ms(1'700'000'150'000), Value("10"), Value{}}}),
          device_metrics_table()};
}

// Hosts the CQL server on its own thread pool. The pool is declared first because the server uses
// its executor; members are destroyed in reverse order, so the server goes before the pool.
class CassandraAgentTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  cql::testing::FixtureServer cassandra{pool.get_executor()};

  // The pool has to be idle before the members are destroyed: stop() lets no further handlers
  // start and join() waits for the running ones, so no pool thread is still inside the server when
  // its destructor runs.
  ~CassandraAgentTest() override {
    cassandra.drop_connections();
    pool.stop();
    pool.join();
  }
};

TEST_F(CassandraAgentTest, AlertsAndMetricsLiveOnCassandra) {
  // The tables must be in place before the agent starts, because the agent sends its schema
  // statements while starting.
  cassandra.answer_from_tables(tables());
  const auto dir = run_dir("stores");
  RunningAgent agent(dir, {config(dir, cassandra.port())});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();

  // Metric schema, then alert schema, each after the keyspace and its selection, on one
  // connection shared by both domains.
  std::vector<std::string> schema;
  // The keyspace statement and USE are expected twice, once per domain, even though both domains
  // share one connection.
  for (const auto* statements : {&cql::metric_schema_statements(), &cql::alert_schema_statements()}) {
    schema.push_back(cql::keyspace_statement("corvantis"));
    schema.push_back("USE corvantis");
    schema.insert(schema.end(), statements->begin(), statements->end());
  }
  const auto statements = cassandra.statements();
  // Guards the iterator arithmetic in the next check, which would run past the end if fewer
  // statements had been recorded.
  ASSERT_GE(statements.size(), schema.size());
  // Compares only the leading statements, since the running agent may already have sent others
  // after its schema.
  EXPECT_EQ(std::vector<std::string>(statements.begin(), statements.begin() + static_cast<long>(schema.size())),
            schema);
  EXPECT_EQ(cassandra.connections_accepted(), 1);

  const auto token = admin_token(agent);
  const auto list = body_of(agent.request("GET", "/api/alerts?sort_by=level&sort_dir=desc", token, ""));
  const auto critical = list.find("\"alert-critical\"");
  const auto warning = list.find("\"alert-warning\"");
  const auto info = list.find("\"alert-info\"");
  ASSERT_NE(critical, std::string::npos) << list;
  // Positions in the response text stand for the order of the list.
  EXPECT_LT(critical, warning);
  EXPECT_LT(warning, info);
  EXPECT_THAT(list, HasSubstr("\"total\":3"));

  const auto page = body_of(agent.request(
      "GET", "/api/devices/0d000000-0000-4000-8000-0000000000d1/metrics/ifInOctets/history?page_size=2&page=1", token,
      ""));
  // The stored text "30" comes back as the JSON number 30, and the failed run as a null value with
  // its error. The total counts all three stored runs, not the two on this page.
  EXPECT_EQ(page,
            R"({"records":[{"value":30,"error":null,"first_observed_at":"2023-11-14T22:18:20Z","last_observed_at":"2023-11-14T22:20:00Z"},)"
            R"({"value":null,"error":"timeout","first_observed_at":"2023-11-14T22:16:40Z","last_observed_at":"2023-11-14T22:17:30Z"}],"total":3})");

  // A new device's metrics are recorded as its first poll: per metric the newest-run read, a
  // new run, the current row.
  const auto created = body_of(agent.request("POST", "/api/devices", token,
                                             R"({"ip":"10.0.0.9","metrics":{"sysName":"core-1"}})"));
  ASSERT_THAT(created, HasSubstr("\"id\":\"")) << created;
  // Skips the six characters of "id":" to reach the UUID, whose text form is 36 characters long.
  const auto at = created.find("\"id\":\"") + 6;
  const auto id = boost::uuids::string_generator()(created.substr(at, 36));
  std::vector<std::string> recorded;
  for (const auto& r : cassandra.statement_requests()) {
    // Picks the statements whose first bound value is the new device's id. The history read and
    // insert bind it first; the update of the current row binds it fifth, so it is looked for
    // separately below.
    if (!r.values.empty() && r.values[0] == cql::testing::encoded(Value(id))) recorded.push_back(r.statement);
  }
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_EQ(recorded[0],
            "SELECT first_observed_at, value, error FROM device_metric_history WHERE device_id = ? AND name = ? LIMIT 1");
  EXPECT_EQ(recorded[1],
            "INSERT INTO device_metric_history (device_id, name, first_observed_at, last_observed_at, value, error) "
            "VALUES (?, ?, ?, ?, ?, ?)");
  const auto requests = cassandra.statement_requests();
  // The value is bound as JSON text, so the string core-1 carries its own quotes. The statement
  // prefix is tested first, which keeps at(), which throws on a missing index, away from requests
  // with fewer values.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const cql::testing::RecordedRequest& r) {
    return r.statement.starts_with("UPDATE device_metrics SET value = ?") &&
           r.values.at(0) == cql::testing::encoded(Value("\"core-1\"")) &&
           r.values.at(4) == cql::testing::encoded(Value(id));
  }));
}

TEST_F(CassandraAgentTest, UnreachableServerStopsTheStart) {
  const auto dir = run_dir("down");
  // The port was free a moment ago and nothing listens on it, so the connection attempt fails.
  const int closed_port = testing::free_port();
  RunningAgent agent(dir, {config(dir, closed_port)});
  EXPECT_NE(agent.wait_exit(), 0);
  const auto err = agent.err();
  const auto a = err.find("initializing stores");
  const auto b = err.find("connecting to configured databases");
  const auto c = err.find("storage.databases[\"cass\"]: connecting to Cassandra");
  // The three texts must be present before their positions are compared: npos is the largest
  // value, so a missing inner text would pass as coming last.
  ASSERT_NE(a, std::string::npos) << err;
  ASSERT_NE(b, std::string::npos) << err;
  ASSERT_NE(c, std::string::npos) << err;
  // The contexts are printed from the outermost step to the innermost, ending with the database
  // that could not be reached.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace cassandra_test
}  // namespace corvantis::agent
