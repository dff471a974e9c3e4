// The log store on ClickHouse: one RowBinary insert per entry, and deletion by a mutation the
// server carries out on its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "clickhouse/client.hpp"
#include "logging/store.hpp"

namespace corvantis::clickhouse {

inline constexpr std::string_view kLogInsertStatement =
    "INSERT INTO logs (`ts`,`level`,`target`,`message`,`fields`) FORMAT RowBinary";

// One row in the column order of the statement above: `ts` as DateTime64(6), then `level`,
// `target`, `message` and the field map as a compact JSON object of strings.
std::string encode_log_row(const logging::LogEntry& entry);

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC, always six fraction digits, the rest dropped.
std::string format_cutoff(std::chrono::system_clock::time_point cutoff);

class ClickHouseLogStore final : public logging::LogStore {
 public:
  explicit ClickHouseLogStore(std::shared_ptr<Client> client);

  boost::asio::awaitable<void> append(logging::LogEntry entry) override;
  // Always 0: the deletion runs inside the server and reports no count.
  boost::asio::awaitable<std::uint64_t> prune_before(
      std::chrono::system_clock::time_point cutoff) override;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace corvantis::clickhouse
