/*
 * Stores log entries as database rows, deletes old ones and writes entries as JSON text.
 * `write_log_entry` builds on `fields_json`, while `append` makes its own JSON value for the
 * `fields` column.
 */
#include "log_store/sql_store.hpp"

#include "entities/logs.hpp"
#include "json/write.hpp"

namespace corvantis::log_store {

using logging::LogEntry;

namespace {
namespace rows = entities::logs;
}  // namespace

std::string fields_json(const std::map<std::string, std::string>& fields) {
  std::string out;
  {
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
  auto& fields = object.key("fields");
  // The nested object is appended as raw JSON after its key; passed through `field` it would
  // become a quoted string.
  fields += fields_json(entry.fields);
}

boost::asio::awaitable<void> SqlLogStore::append(LogEntry entry) {
  json::Object fields;
  // Field values stay JSON strings even when they look like numbers.
  for (auto& [name, value] : entry.fields) fields.emplace(name, json::Value(std::move(value)));
  rows::Record r;
  r.ts = entry.timestamp;
  r.level = std::move(entry.level);
  r.target = std::move(entry.target);
  r.message = std::move(entry.message);
  r.fields = json::Value(std::move(fields));
  // `id` stays out of the insert: the database numbers the rows.
  rows::ActiveRecord row(std::move(r));
  row.unset(&rows::Record::id);
  co_await entities::insert(db_, std::move(row));
}

boost::asio::awaitable<std::uint64_t> SqlLogStore::prune_before(std::chrono::system_clock::time_point cutoff) {
  const auto d = db_.dialect();
  // The comparison is strict, so a row stamped exactly at `cutoff` is kept.
  db::Statement prune("DELETE FROM " + d.quote(rows::Entity::kTable) + " WHERE " +
                      d.quote(rows::name_of(rows::Column::ts)) + " < ?");
  prune.bind(cutoff);
  auto result = co_await db_.execute(std::move(prune));
  co_return result.rows_affected;
}

}  // namespace corvantis::log_store
