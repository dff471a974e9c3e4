/*
 * Turns log entries into RowBinary rows and sends each one to ClickHouse as its own insert, and
 * prunes old rows with an ALTER TABLE ... DELETE statement. The row encoder and the insert
 * statement depend on each other, because RowBinary carries no column names: the append order must
 * match the statement's column list.
 */
#include "clickhouse/log_store.hpp"

#include "clickhouse/row_binary.hpp"
#include "core/civil_time.hpp"
#include "json/write.hpp"

namespace corvantis::clickhouse {

std::string encode_log_row(const logging::LogEntry& entry) {
  std::string fields = "{";
  bool first = true;
  // An entry without fields gives "{}", and two fields give {"a":"1","b":"2"}.
  for (const auto& [key, value] : entry.fields) {
    if (!first) fields.push_back(',');
    first = false;
    json::write_string(fields, key);
    fields.push_back(':');
    json::write_string(fields, value);
  }
  fields.push_back('}');

  std::string row;
  // The timestamp takes 8 bytes, and the 16 spare bytes hold four length prefixes of up to 4 bytes
  // each.
  row.reserve(8 + entry.level.size() + entry.target.size() + entry.message.size() +
              fields.size() + 16);
  append_datetime64_micros(row, entry.timestamp);
  append_string(row, entry.level);
  append_string(row, entry.target);
  append_string(row, entry.message);
  append_string(row, fields);
  return row;
}

std::string format_cutoff(std::chrono::system_clock::time_point cutoff) { return civil::format_micros(cutoff); }

ClickHouseLogStore::ClickHouseLogStore(std::shared_ptr<Client> client)
    : client_(std::move(client)) {}

boost::asio::awaitable<void> ClickHouseLogStore::append(logging::LogEntry entry) {
  auto row = encode_log_row(entry);
  co_await client_->insert(std::string(kLogInsertStatement), std::move(row));
}

boost::asio::awaitable<std::uint64_t> ClickHouseLogStore::prune_before(
    std::chrono::system_clock::time_point cutoff) {
  // The cutoff text is built from a time value only (digits and separators), so placing it
  // into the statement cannot change what the statement does.
  co_await client_->execute("ALTER TABLE logs DELETE WHERE ts < '" + format_cutoff(cutoff) + "'");
  co_return 0;
}

}  // namespace corvantis::clickhouse
