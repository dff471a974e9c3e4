#include "clickhouse/schema.hpp"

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
  std::optional<corvantis::Error> failure;
  try {
    co_await client.execute(logs_table_statement());
  } catch (...) {
    failure = current_exception_as_error().context("ensuring ClickHouse schema for the logs domain");
  }
  if (failure) throw *failure;
}

}  // namespace corvantis::clickhouse
