/*
 * Checks when an entry yields credentials, and runs connect_cassandra against a fixture server on
 * the local machine, once with success and once with a refused login. The coroutines run on a
 * thread pool while the test thread blocks on their futures.
 */
#include "cql/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cql/test_fixture_server.hpp"

namespace corvantis::cql {
namespace database_test {

namespace asio = boost::asio;
using bootstrap::DatabaseConnConfig;
using bootstrap::DbKind;

// Builds an entry without credentials; the tests set username and password afterwards. The name
// "cass" turns up again in the error text expected below.
DatabaseConnConfig entry(DbKind kind, std::optional<std::string> host,
                         std::optional<std::string> database,
                         std::optional<std::uint16_t> port = std::nullopt) {
  DatabaseConnConfig e;
  e.name = "cass";
  e.kind = kind;
  e.host = std::move(host);
  e.database = std::move(database);
  e.port = port;
  return e;
}

TEST(CassandraCredentials, OnlyWhenBothAreSetAndNonEmpty) {
  struct Case {
    std::optional<std::string> user, password;
    bool expected;
  };
  // An empty string must count the same as a missing one, on either side.
  const std::vector<Case> cases = {
      {"u", "p", true}, {"u", std::nullopt, false}, {"u", "", false},
      {std::nullopt, "p", false}, {"", "p", false}, {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto e = entry(DbKind::Cassandra, "h", "ks");
    e.username = c.user;
    e.password = c.password;
    EXPECT_EQ(cassandra_credentials(e).has_value(), c.expected)
        << c.user.value_or("<none>") << "/" << c.password.value_or("<none>");
  }
}

TEST(ConnectCassandra, ConnectsAtOnceAndReportsFailureUnderTheEntry) {
  // The pool outlives the inner block, so the server and the session are destroyed before the pool
  // is joined.
  asio::thread_pool pool{2};
  {
    testing::FixtureServer server(pool.get_executor());
    auto e = entry(DbKind::Cassandra, "127.0.0.1", "corvantis", server.port());
    auto conn = asio::co_spawn(pool, connect_cassandra(pool.get_executor(), e), asio::use_future).get();
    EXPECT_EQ(conn.keyspace, "corvantis");
    EXPECT_EQ(server.connections_accepted(), 1);
    // The connection registry holds the session through the database layer's interface.
    std::shared_ptr<db::CassandraSession> held = conn.session;
    EXPECT_EQ(held->contact_point(), "127.0.0.1:" + std::to_string(server.port()));
    // Connected, but the keyspace is neither created nor selected.
    EXPECT_TRUE(server.statements().empty());

    // The same server now asks for a password, while the first session stays open in conn and
    // held.
    server.require_password("u", "p");
    e.username = "u";  // no password: connects without credentials, which this server refuses
    try {
      asio::co_spawn(pool, connect_cassandra(pool.get_executor(), e), asio::use_future).get();
      FAIL();
    } catch (const corvantis::Error& error) {
      // The context added by connect_cassandra comes first in the chain, and the report still
      // holds the cause.
      EXPECT_EQ(error.chain()[0], R"(storage.databases["cass"]: connecting to Cassandra)");
      EXPECT_THAT(error.report(), ::testing::HasSubstr("requires authentication"));
    }
    server.drop_connections();
  }
  pool.join();
}

}  // namespace database_test
}  // namespace corvantis::cql
