/*
 * Checks the SQL log store against a fresh database on SQLite, PostgreSQL and MySQL, and the JSON
 * form of an entry without one. In the database tests, entries go into a log channel, and the
 * persister takes them off on the test's io_context and hands them to the store. Dropping the last
 * sender ends the channel and lets run() return, so it must happen before the context runs.
 */
#include "log_store/sql_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "db/test_support.hpp"
#include "json/value.hpp"
#include "logging/capture.hpp"

namespace corvantis::log_store {
namespace sql_store_test {

using namespace std::chrono_literals;
using logging::Capture;
using logging::LogChannel;
using logging::LogEntry;
using logging::kSqlTarget;
using logging::spawn_log_persister;
using db::Backend;
using Clock = std::chrono::system_clock;

// The `logs` table as the schema defines it.
db::awaitable<void> create_logs_table(db::Database& database) {
  const auto d = database.dialect();
  // The dialect supplies the key, type and index syntax, so one script serves every backend. The
  // generated `id` lets the test read rows back in insertion order.
  co_await database.execute_script(
      "CREATE TABLE logs (id " + d.auto_increment_primary_key() + ", ts " +
      d.type_name(db::ColumnType::TimestampTz) + " NOT NULL, level " + d.type_name(db::ColumnType::Text) +
      " NOT NULL, target " + d.type_name(db::ColumnType::Text) + " NOT NULL, message " +
      d.type_name(db::ColumnType::Text) + " NOT NULL, fields " + d.type_name(db::ColumnType::Json) + " NOT NULL)");
  const std::string_view columns[] = {"ts"};
  co_await database.execute_script(d.create_index("idx_logs_ts", "logs", columns, false));
}

class SqlLogStoreTest : public ::testing::TestWithParam<Backend> {};

TEST_P(SqlLogStoreTest, PersisterAppendsEntriesInOrderAndPruneKeepsTheCutoff) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  db::PoolOptions options;
  options.log_statements = false;
  auto database = db::testing::run(io, [&] { return db::connect(url, options); });
  db::testing::run(io, [&] { return create_logs_table(database); });

  const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1772387999)) + 123456789ns;
  auto channel = LogChannel::create();
  channel.sender.offer(LogEntry{t0, "FATAL", "corvantis_agent", "fatal error during startup, exiting",
                                {{"error", "no \"db\"\nhere"}, {"z\xc3\xa9", "\xe2\x9c\x93"}}});
  // An empty message and an empty field map must come back as "" and {}. The two-second steps keep
  // the times apart even where only whole seconds are stored.
  channel.sender.offer(LogEntry{t0 + 2s, "INFO", "corvantis_agent::log_cleanup", "", {}});
  channel.sender.offer(LogEntry{t0 + 4s, "WARN", "corvantis_snmp::client", "poll failed", {{"device_id", "7"}}});
  auto store = std::make_shared<SqlLogStore>(database);
  // The three entries already wait in the channel; once the sender below is destroyed, the
  // receiver gets them and then the end. With a sender left, the pending wait would count as work
  // and run() would not return.
  spawn_log_persister(io.get_executor(), std::move(channel.receiver), store);
  { auto last = std::move(channel.sender); }
  // Earlier runs may have left the context stopped, and run() on a stopped context returns at
  // once.
  io.restart();
  io.run();

  auto rows = db::testing::run(io, [&] {
    return database.query("SELECT ts, level, target, message, fields FROM logs ORDER BY id");
  });
  ASSERT_EQ(rows.size(), 3u);
  // The stored time may be cut down but not rounded up. A fraction of .123456789 kept as .123456
  // lies within 1 us below t0; on MySQL a value cut to the whole second passes too.
  const auto precision = GetParam() == Backend::MySql ? std::chrono::microseconds(1s) : 1us;
  const auto stored_t0 = rows[0].get<db::Timestamp>("ts");
  EXPECT_LE(stored_t0, t0);
  EXPECT_GT(stored_t0, t0 - precision);
  EXPECT_EQ(rows[0].get<std::string>("level"), "FATAL");
  EXPECT_EQ(rows[0].get<std::string>("target"), "corvantis_agent");
  EXPECT_EQ(rows[0].get<std::string>("message"), "fatal error during startup, exiting");
  // Backends may space JSON text differently, so it is parsed and written again before the
  // comparison.
  const auto fields = json::parse(rows[0].get<db::Json>("fields").text);
  ASSERT_TRUE(fields);
  EXPECT_EQ(json::write(*fields), "{\"error\":\"no \\\"db\\\"\\nhere\",\"z\xc3\xa9\":\"\xe2\x9c\x93\"}");
  EXPECT_EQ(rows[1].get<std::string>("message"), "");
  EXPECT_EQ(json::write(*json::parse(rows[1].get<db::Json>("fields").text)), "{}");
  EXPECT_EQ(rows[2].get<std::string>("level"), "WARN");

  // A cutoff equal to a line's time keeps that line.
  const auto cutoff = rows[1].get<db::Timestamp>("ts");
  // The cutoff was read back from the table, so it equals the second row's time exactly. Only the
  // first row is older: the first call removes 1, the repeat 0, and 2 stay.
  EXPECT_EQ(db::testing::run(io, [&] { return store->prune_before(cutoff); }), 1u);
  EXPECT_EQ(db::testing::run(io, [&] { return store->prune_before(cutoff); }), 0u);
  EXPECT_EQ(db::testing::run(io, [&] { return database.query("SELECT id FROM logs"); }).size(), 2u);
}

TEST_P(SqlLogStoreTest, MissingTableFailsEachAppendOnStandardErrorOnly) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  db::PoolOptions options;
  options.log_statements = false;
  auto database = db::testing::run(io, [&] { return db::connect(url, options); });
  auto channel = LogChannel::create();
  channel.sender.offer(LogEntry{Clock::now(), "INFO", "t", "a", {}});
  channel.sender.offer(LogEntry{Clock::now(), "INFO", "t", "b", {}});
  // The table was never created, so both appends fail. Events under kSqlTarget are accepted below
  // because the SQL layer itself logs through this facility.
  Capture capture;
  testing::internal::CaptureStderr();
  spawn_log_persister(io.get_executor(), std::move(channel.receiver), std::make_shared<SqlLogStore>(database));
  { auto last = std::move(channel.sender); }
  io.restart();
  io.run();
  const auto err = testing::internal::GetCapturedStderr();
  int lines = 0;
  // Stepping one past each match keeps find() from returning the same one forever.
  for (std::size_t pos = 0; (pos = err.find("log persister: failed to append entry: ", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 2) << err;
  // Nothing about the failure went through the logging facility (it would reach the store).
  for (const auto& e : capture.events()) EXPECT_THAT(e.target, ::testing::StartsWith(kSqlTarget)) << e.message;
}

// GoogleTest allows only letters, digits and underscores in the name suffix, so as_str must keep
// to those.
INSTANTIATE_TEST_SUITE_P(Backends, SqlLogStoreTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::MySql),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

TEST(LogEntryJson, WritesKeysInOrderWithStringFields) {
  const LogEntry e{Clock::time_point(std::chrono::seconds(1772387999)) + 500ms, "WARN", "corvantis_agent",
                   "m", {{"a", "1"}, {"b", "x"}}};
  std::string out;
  write_log_entry(out, e);
  EXPECT_EQ(out,
            R"({"timestamp":"2026-03-01T17:59:59.500Z","level":"WARN","target":"corvantis_agent",)"
            R"("message":"m","fields":{"a":"1","b":"x"}})");
}

}  // namespace sql_store_test
}  // namespace corvantis::log_store
