// The Cassandra schema statements, their exact texts and order, and how a failure stops them.
#include "cql/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cql/test_fixture_server.hpp"

namespace corvantis::cql {
namespace schema_test {

namespace asio = boost::asio;
using testing::FixtureReply;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Runs the real schema coroutines against a fixture server that records each request, so the tests
// compare what arrived on the wire rather than what was built. Members are built in declaration
// order and destroyed in reverse, and the pool has to come first because both the server and the
// session run on its executor.
class SchemaTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  testing::FixtureServer server{pool.get_executor()};
  // Has to follow the server, whose contact point it reads. create() opens no socket; the first
  // statement of a schema does, and without credentials.
  std::shared_ptr<Session> session =
      Session::create(pool.get_executor(), SessionOptions{server.contact_point(), std::nullopt});

  // Blocks the test's thread while the coroutine runs on the pool. get() rethrows whatever the
  // coroutine threw, which is how the failure tests below can catch corvantis::Error.
  void run(asio::awaitable<void> a) { asio::co_spawn(pool, std::move(a), asio::use_future).get(); }

  // The connections are cut first, then the pool is stopped and its threads joined. After join()
  // no handler can still be running while the session and the server are destroyed.
  ~SchemaTest() override {
    server.drop_connections();
    pool.stop();
    pool.join();
  }
};

// Both domains start with this same text, so the two order tests share it.
const std::string kKeyspaceStatement =
    "CREATE KEYSPACE IF NOT EXISTS corvantis WITH replication = {'class': 'SimpleStrategy', "
    "'replication_factor': 1}";

TEST_F(SchemaTest, MetricSchemaStatementsInOrder) {
  run(ensure_metric_schema(*session, "corvantis"));
  // Five statements: the keyspace, USE, two tables and one index. The line breaks and leading
  // spaces inside the literals are part of the comparison, so reformatting the schema source
  // changes the result.
  const std::vector<std::string> expected = {
      kKeyspaceStatement,
      "USE corvantis",
      "CREATE TABLE IF NOT EXISTS device_metrics (\n"
      "                    device_id uuid,\n"
      "                    name text,\n"
      "                    value text,\n"
      "                    error text,\n"
      "                    polled_at timestamp,\n"
      "                    last_attempt_at timestamp,\n"
      "                    PRIMARY KEY (device_id, name)\n"
      "                )",
      "CREATE TABLE IF NOT EXISTS device_metric_history (\n"
      "                    device_id uuid,\n"
      "                    name text,\n"
      "                    first_observed_at timestamp,\n"
      "                    last_observed_at timestamp,\n"
      "                    value text,\n"
      "                    error text,\n"
      "                    PRIMARY KEY (device_id, name, first_observed_at)\n"
      "                ) WITH CLUSTERING ORDER BY (name ASC, first_observed_at DESC)",
      "CREATE INDEX IF NOT EXISTS ON device_metric_history (name)",
  };
  // Checks the length, the order and each full text, so an extra, missing or swapped statement
  // fails just like an altered one.
  EXPECT_THAT(server.statements(), ElementsAreArray(expected));
  // Unprepared, without values and without paging.
  for (const auto& r : server.requests()) {
    // In a v4 QUERY frame the flags announce optional parts such as bound values or a page size,
    // so 0 shows that none was sent. Requests with another opcode are passed over.
    if (r.opcode == Opcode::Query) {
      EXPECT_EQ(r.query_flags, 0) << r.statement;
    }
  }
}

TEST_F(SchemaTest, AlertSchemaStatementsInOrder) {
  run(ensure_alert_schema(*session, "corvantis"));
  // Sixteen statements. flapping and suppression_reason stand in both CREATE TABLE and ALTER
  // TABLE: CREATE TABLE IF NOT EXISTS leaves an existing table alone, so only the ALTER can add
  // them to one that lacks them. The other four altered columns come from ALTER alone, which
  // therefore has to follow the CREATE.
  const std::vector<std::string> expected = {
      kKeyspaceStatement,
      "USE corvantis",
      "CREATE TABLE IF NOT EXISTS alerts (\n"
      "                    id uuid PRIMARY KEY,\n"
      "                    device_id uuid,\n"
      "                    device_ip text,\n"
      "                    name text,\n"
      "                    row_key text,\n"
      "                    level text,\n"
      "                    message text,\n"
      "                    state text,\n"
      "                    facts text,\n"
      "                    first_seen timestamp,\n"
      "                    last_seen timestamp,\n"
      "                    cleared_at timestamp,\n"
      "                    closed_by text,\n"
      "                    auto_clear_reason text,\n"
      "                    flapping boolean,\n"
      "                    suppression_reason text,\n"
      "                    suppressed_by_alert_id uuid,\n"
      "                    reopened_from_alert_id uuid\n"
      "                )",
      "ALTER TABLE alerts ADD IF NOT EXISTS flapping boolean",
      "ALTER TABLE alerts ADD IF NOT EXISTS suppression_reason text",
      "ALTER TABLE alerts ADD IF NOT EXISTS repeat_count int",
      "ALTER TABLE alerts ADD IF NOT EXISTS escalation_level int",
      "ALTER TABLE alerts ADD IF NOT EXISTS repeated_at timestamp",
      "ALTER TABLE alerts ADD IF NOT EXISTS escalation_reason text",
      "CREATE CUSTOM INDEX IF NOT EXISTS alerts_device_id_idx ON alerts (device_id) USING 'sai'",
      "CREATE CUSTOM INDEX IF NOT EXISTS alerts_level_idx ON alerts (level) USING 'sai'",
      "CREATE CUSTOM INDEX IF NOT EXISTS alerts_state_idx ON alerts (state) USING 'sai'",
      "CREATE CUSTOM INDEX IF NOT EXISTS alerts_cleared_at_idx ON alerts (cleared_at) USING 'sai'",
      "CREATE TABLE IF NOT EXISTS alert_comments (\n"
      "                    alert_id uuid,\n"
      "                    created_at timestamp,\n"
      "                    id uuid,\n"
      "                    author text,\n"
      "                    text text,\n"
      "                    PRIMARY KEY (alert_id, created_at, id)\n"
      "                ) WITH CLUSTERING ORDER BY (created_at ASC, id ASC)",
      "CREATE TABLE IF NOT EXISTS alert_operator_states (\n"
      "                    alert_id uuid PRIMARY KEY,\n"
      "                    acknowledged_by text,\n"
      "                    acknowledged_at timestamp,\n"
      "                    snoozed_until timestamp,\n"
      "                    snoozed_by text\n"
      "                )",
      "CREATE TABLE IF NOT EXISTS alert_comment_attachments (\n"
      "                    comment_id uuid,\n"
      "                    id uuid,\n"
      "                    filename text,\n"
      "                    content_type text,\n"
      "                    size bigint,\n"
      "                    data blob,\n"
      "                    PRIMARY KEY (comment_id, id)\n"
      "                )",
  };
  EXPECT_THAT(server.statements(), ElementsAreArray(expected));
}

// A server without storage-attached indexes refuses the first SAI statement: nothing after it
// is sent, and the error carries the domain's context over the server's message.
TEST_F(SchemaTest, FirstFailureStopsTheSchemaWithTheDomainContext) {
  server.set_handler([](const testing::RecordedRequest& r) -> std::optional<FixtureReply> {
    if (r.statement.find("USING 'sai'") != std::string::npos) {
      return FixtureReply::error(0x2300, "Unable to find custom indexer class 'sai'");
    }
    // No special answer: the server replies as it does without a handler, so the nine statements
    // ahead of the first index succeed.
    return std::nullopt;
  });
  try {
    run(ensure_alert_schema(*session, "corvantis"));
    // Reached only when nothing was thrown; without it, a schema that swallowed the error would
    // pass.
    FAIL() << "schema succeeded";
  } catch (const corvantis::Error& e) {
    // Fatal, unlike the checks after it, because chain()[1] is read below. The chain runs from the
    // outermost context inwards: the domain first, then the server's message.
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "ensuring Cassandra schema for the alerts domain");
    EXPECT_THAT(e.chain()[1], HasSubstr("Unable to find custom indexer class 'sai'"));
  }
  const auto sent = server.statements();
  // Ten is the keyspace, USE, the alerts table, six ALTERs and the refused index, which counts
  // because it did reach the server. The three later indexes and three later tables must be
  // absent.
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_THAT(sent.back(), HasSubstr("alerts_device_id_idx"));

  // The metric schema fails under its own context.
  server.set_handler([](const testing::RecordedRequest& r) -> std::optional<FixtureReply> {
    // Fails the very first statement. An ERROR answer does not close the connection, so the same
    // session can serve this second run.
    if (r.statement.starts_with("CREATE KEYSPACE")) return FixtureReply::error(0x2100, "denied");
    return std::nullopt;
  });
  try {
    run(ensure_metric_schema(*session, "corvantis"));
    FAIL();
  } catch (const corvantis::Error& e) {
    EXPECT_EQ(e.chain()[0], "ensuring Cassandra schema for the device_metrics domain");
  }
}

TEST_F(SchemaTest, AnInvalidKeyspaceIsRefusedBeforeAnyStatement) {
  try {
    // Breaks both rules for a name: it is 54 characters long where 48 are allowed, and it holds
    // spaces, braces and other signs.
    run(ensure_metric_schema(*session, "x WITH replication = {} AND durable_writes = false; --"));
    FAIL();
  } catch (const corvantis::Error& e) {
    EXPECT_EQ(e.chain()[0], "ensuring Cassandra schema for the device_metrics domain");
    EXPECT_THAT(e.chain()[1], HasSubstr("invalid Cassandra keyspace name"));
  }
  // Shows that the check comes before CREATE KEYSPACE and not merely before USE, since either one
  // would have been recorded.
  EXPECT_TRUE(server.statements().empty());
}

}  // namespace schema_test
}  // namespace corvantis::cql
