/*
 * Holds the CREATE TABLE statement for the logs and runs it through the client. IF NOT EXISTS lets
 * it run at every start, but it also leaves an existing table with different columns as it is.
 */
#include "clickhouse/schema.hpp"

#include "core/attempt.hpp"
#include "core/error.hpp"

namespace corvantis::clickhouse {

const std::string& logs_table_statement() {
  // Column lines indented by 20 blanks, the closing parenthesis and ORDER BY by 16.
  static const std::string statement =
      "CREATE TABLE IF NOT EXISTS logs (\n"
      "                    ts DateTime64(6),\n"
      "                    level LowCardinality(String),\n"
      "                    target String,\n"
      "                    message String,\n"
      "                    fields String\n"
      "                ) ENGINE = MergeTree\n"
      "                ORDER BY (ts)";
  return statement;
}

boost::asio::awaitable<void> ensure_log_schema(Client& client) {
  // The failure is caught as a value so that context can be added before it is thrown on.
  auto created = co_await corvantis::attempt(client.execute(logs_table_statement()));
  if (!created) throw std::move(created.error()).context("ensuring ClickHouse schema for the logs domain");
}

}  // namespace corvantis::clickhouse
