// The log store over the SQL table `logs`, and the JSON forms of log entries. A module of its
// own, above both the logging module and the SQL access layer: the SQL layer logs through the
// logging module, so the store cannot live in it.
#pragma once

#include <map>
#include <string>

#include "db/sql.hpp"
#include "logging/store.hpp"

namespace corvantis::log_store {

// One insert per entry into `logs` (ts, level, target, message, fields) through the table's
// row model (entities/logs.hpp); `id` comes from the database. Each call takes its own pooled
// connection, so the cleanup loop's deletes run beside the persister's inserts.
class SqlLogStore final : public logging::LogStore {
 public:
  explicit SqlLogStore(db::Database database) : db_(std::move(database)) {}

  boost::asio::awaitable<void> append(logging::LogEntry entry) override;
  boost::asio::awaitable<std::uint64_t> prune_before(std::chrono::system_clock::time_point cutoff) override;

 private:
  db::Database db_;
};

// The field map as a compact JSON object of strings, keys in the map's order ("{}" when empty).
std::string fields_json(const std::map<std::string, std::string>& fields);

// An entry as the log API answers it: {"timestamp","level","target","message","fields"}.
void write_log_entry(std::string& out, const logging::LogEntry& entry);

}  // namespace corvantis::log_store
