/*
 * Turns each log entry into one parameterised insert into the `logs` table, with its fields packed
 * into a single JSON text, and prunes by deleting rows older than a cutoff; the JSON helper also
 * serves the writer that appends a whole entry to a string.
 */
#include "logging/sql/sql_log_store.hpp"

#include "json/write.hpp"

namespace corvantis::logging {

std::string fields_json(const std::map<std::string, std::string>& fields) {
  std::string out;
  {
    // The inner block destroys the writer before `out` is returned, so whatever it writes on
    // closing is included.
    json::ObjectWriter object(out);
    for (const auto& [name, value] : fields) object.field(name, value);
  }
  return out;
}

void write_log_entry(std::string& out, const LogEntry& entry) {
  json::ObjectWriter object(out);
  object.field("timestamp", entry.timestamp);
  object.field("level", entry.level);
  object.field("target", entry.target);
  object.field("message", entry.message);
  // `fields_json` already yields JSON, so its text is appended raw to keep it a nested object
  // instead of a quoted string.
  auto& fields = object.key("fields");
  fields += fields_json(entry.fields);
}

boost::asio::awaitable<void> SqlLogStore::append(LogEntry entry) {
  db::Statement insert("INSERT INTO logs (ts, level, target, message, fields) VALUES (?, ?, ?, ?, ?)");
  insert.bind(entry.timestamp)
      .bind(entry.level)
      .bind(entry.target)
      .bind(entry.message)
      .bind(db::Json{fields_json(entry.fields)});
  co_await db_.execute(std::move(insert));
}

boost::asio::awaitable<std::uint64_t> SqlLogStore::prune_before(std::chrono::system_clock::time_point cutoff) {
  auto result = co_await db_.execute(db::Statement("DELETE FROM logs WHERE ts < ?").bind(cutoff));
  co_return result.rows_affected;
}

}  // namespace corvantis::logging
