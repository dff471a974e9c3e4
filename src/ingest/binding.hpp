// Binding metrics: what trap and syslog ingest keep of what they receive. Each binding of a
// device's profile is one table metric ("trap_<binding>" or "syslog_<binding>") whose rows are
// keyed by the binding's key expression; a row merges every later notification of its key and
// carries the time of its last write in "_touched_at". This file holds the row merge, the
// locked read-merge-write with the retry on a busy SQLite database, the expiry test and the
// TTL sweeps. Functions take their context by reference and may run on any thread; writes for
// one device on one side are serialised by that side's per-device lock, sweeps included.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_store/settings_store.hpp"
#include "core/metric_value.hpp"
#include "ingest/context.hpp"
#include "journal/retention.hpp"

namespace corvantis::ingest {

using Rows = std::vector<MetricTableRow>;
using Columns = std::map<std::string, MetricValue>;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kTrapPrefix = "trap_";
inline constexpr std::string_view kSyslogPrefix = "syslog_";

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that are exact.
std::string touched_at_text(TimePoint t);

// The row of `key` takes the new columns over its own, then the system columns (in the order
// given, "_touched_at" last); a new key appends a row, so rows keep their creation order.
void upsert_row(Rows& rows, const std::string& key, const Columns& columns,
                std::span<const std::pair<std::string, MetricValue>> system_columns);
void upsert_trap_row(Rows& rows, const std::string& key, const Columns& declared, const std::string& trap_oid,
                     TimePoint now);
void upsert_syslog_row(Rows& rows, const std::string& key, const Columns& columns, TimePoint now);

// Runs `op` up to 5 times while it fails with an SQLite busy error, waiting 25, 50, 100 and
// 200 ms in between with a WARN each time; any other failure, and the fifth busy one, is
// thrown at once.
boost::asio::awaitable<void> retry_sqlite_busy(std::string_view label, std::function<boost::asio::awaitable<void>()> op);

// Under the device's lock: reads the device's current values, merges into the metric's rows
// (none when absent or not a table; the time is taken per attempt), records the result like a
// polled value, then asks for the device's alert evaluation. Writes of one device that queued
// behind the lock meanwhile are merged into the same read-merge-write in arrival order (the
// same final table, fewer transactions); each gets the outcome of that write. Throws the
// failing step's error.
using MergeStep = std::function<void(Rows&, TimePoint)>;
boost::asio::awaitable<void> write_binding_row(const IngestStores& stores, DeviceLocks& locks, devices::Uuid device_id,
                                               std::string metric, MergeStep merge, std::string_view write_label,
                                               std::string_view enqueue_label);

// Removed when "_touched_at" is missing, not text, not RFC 3339, or older than `ttl_secs`
// whole seconds (exactly `ttl_secs` stays; a time in the future stays).
bool row_expired(const MetricTableRow& row, std::uint64_t ttl_secs, TimePoint now);

enum class Side : std::uint8_t { Trap, Syslog };

// The time to live of a binding's rows: 0 when the device, its profile or the binding is
// gone, none when the binding keeps its rows for ever. Throws the device store's error.
boost::asio::awaitable<std::optional<std::uint64_t>> resolve_binding_ttl(const IngestStores& stores, Side side,
                                                                       devices::Uuid device_id,
                                                                       std::string_view binding);

// One sweep: every expired row of the side's binding metrics goes, each device's metrics
// re-read and rewritten under its lock so a write that came in meanwhile is kept; one
// alert_eval per device that lost rows. Throws the first failing step's error.
boost::asio::awaitable<void> expire_binding_rows(const IngestStores& stores, DeviceLocks& locks, Side side,
                                                 TimePoint now);

// The TTL sweep loops: sleep the side's period from the settings (0 counts as 1 s), sweep,
// log a failed tick and go on; end when `stop` is requested.
boost::asio::awaitable<void> run_trap_ttl_sweep(std::shared_ptr<TrapIngestContext> context,
                                                config_store::SettingsStoreHandle settings,
                                                std::shared_ptr<journal::LoopClock> clock, std::stop_token stop);
boost::asio::awaitable<void> run_syslog_ttl_sweep(std::shared_ptr<SyslogIngestContext> context,
                                                  config_store::SettingsStoreHandle settings,
                                                  std::shared_ptr<journal::LoopClock> clock, std::stop_token stop);

}  // namespace corvantis::ingest
