/*
 * Stores polled device metrics in two Cassandra tables: one row per metric with its current state,
 * and a history in which equal consecutive outcomes share one run. A poll reads the newest run,
 * extends it or starts another, then updates the current row. Reads send a fixed statement through
 * select, which decodes the rows into small records by column order, and then turn the stored JSON
 * texts into metric values. Time windows, paging, name prefixes and the keep rules of pruning are
 * applied in memory, because the statements do not express them.
 */
#include "devices/cassandra_metric_store.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include "core/error.hpp"
#include "cql/row_reader.hpp"

namespace corvantis::devices {

namespace {

using cql::Timestamp;
using cql::Value;

// There is no ORDER BY, so the one row returned is the newest run only while the table clusters
// first_observed_at in descending order. record_poll depends on that.
constexpr std::string_view kNewestRun =
    "SELECT first_observed_at, value, error FROM device_metric_history WHERE device_id = ? AND name = ? LIMIT 1";
// A CQL UPDATE writes the row even when it does not exist, so first_observed_at must be exactly
// the value read from the run; another value would create a second run.
constexpr std::string_view kExtendRun =
    "UPDATE device_metric_history SET last_observed_at = ? WHERE device_id = ? AND name = ? AND first_observed_at = ?";
constexpr std::string_view kStartRun =
    "INSERT INTO device_metric_history (device_id, name, first_observed_at, last_observed_at, value, error) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kCurrentValue =
    "UPDATE device_metrics SET value = ?, error = ?, polled_at = ?, last_attempt_at = ? WHERE device_id = ? AND "
    "name = ?";
// Leaves value and polled_at alone, so the last good value stays readable next to the error of a
// later failure.
constexpr std::string_view kCurrentFailure =
    "UPDATE device_metrics SET error = ?, last_attempt_at = ? WHERE device_id = ? AND name = ?";
constexpr std::string_view kCurrentNames = "SELECT name FROM device_metrics WHERE device_id = ?";
// The single marker after IN is bound to one list value holding all the names.
constexpr std::string_view kDeleteStale = "DELETE FROM device_metrics WHERE device_id = ? AND name IN ?";
// No device is given, so Cassandra has to filter across devices, which it refuses without ALLOW
// FILTERING. The cost grows with the table, not with the number of matches.
constexpr std::string_view kExpiredRuns =
    "SELECT device_id, first_observed_at, value FROM device_metric_history WHERE name = ? AND first_observed_at < ? "
    "ALLOW FILTERING";
constexpr std::string_view kRunsOfName =
    "SELECT device_id, first_observed_at, value FROM device_metric_history WHERE name = ? ALLOW FILTERING";
constexpr std::string_view kDeleteRun =
    "DELETE FROM device_metric_history WHERE device_id = ? AND name = ? AND first_observed_at = ?";
constexpr std::string_view kDeleteCurrent = "DELETE FROM device_metrics WHERE device_id = ?";
constexpr std::string_view kDeleteHistory = "DELETE FROM device_metric_history WHERE device_id = ?";
constexpr std::string_view kCurrentValues = "SELECT name, value FROM device_metrics WHERE device_id = ?";
constexpr std::string_view kHistory =
    "SELECT value, error, first_observed_at, last_observed_at FROM device_metric_history WHERE device_id = ? AND "
    "name = ?";
constexpr std::string_view kCurrent =
    "SELECT name, value, error, polled_at, last_attempt_at FROM device_metrics WHERE device_id = ?";
constexpr std::string_view kCurrentMany =
    "SELECT device_id, name, value, error, polled_at, last_attempt_at FROM device_metrics WHERE device_id IN ?";
// Has no WHERE clause: each use reads the whole table.
constexpr std::string_view kAllCurrentValues = "SELECT device_id, name, value FROM device_metrics";

struct NewestRun {
  Timestamp first_observed_at{};
  std::optional<std::string> value;
  std::optional<std::string> error;
};
struct NameRow {
  std::string name;
};
// The value is selected only to tell successful runs from failed ones when pruning; it is not
// decoded.
struct RunStart {
  Uuid device_id{};
  Timestamp first_observed_at{};
  std::optional<std::string> value;
};
struct ValueRow {
  std::string name;
  std::optional<std::string> value;
};
struct HistoryRow {
  std::optional<std::string> value;
  std::optional<std::string> error;
  Timestamp first_observed_at{};
  Timestamp last_observed_at{};
};
// polled_at is optional because a failure does not write it: a metric that has never succeeded has
// none. last_attempt_at is written on success and on failure alike.
struct CurrentRow {
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> error;
  std::optional<Timestamp> polled_at;
  Timestamp last_attempt_at{};
};
struct DeviceCurrentRow {
  Uuid device_id{};
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> error;
  std::optional<Timestamp> polled_at;
  Timestamp last_attempt_at{};
};
struct NamedValueRow {
  Uuid device_id{};
  std::string name;
  std::optional<std::string> value;
};

}  // namespace
}  // namespace corvantis::devices

namespace corvantis::cql {

using devices::CurrentRow;
using devices::DeviceCurrentRow;
using devices::HistoryRow;
using devices::NamedValueRow;
using devices::NameRow;
using devices::NewestRun;
using devices::RunStart;
using devices::ValueRow;

// select decodes with ColumnMatch::InOrder, so the columns in each description must stand in the
// order of the matching SELECT list. Changing one means changing the other.
template <>
struct RowDescription<NewestRun> {
  static constexpr std::string_view name = "NewestRun";
  static constexpr auto fields = std::tuple{column("first_observed_at", &NewestRun::first_observed_at),
                                            column("value", &NewestRun::value), column("error", &NewestRun::error)};
};
template <>
struct RowDescription<NameRow> {
  static constexpr std::string_view name = "MetricName";
  static constexpr auto fields = std::tuple{column("name", &NameRow::name)};
};
// Serves both kExpiredRuns and kRunsOfName, so those two statements must keep the same column
// list.
template <>
struct RowDescription<RunStart> {
  static constexpr std::string_view name = "MetricRunStart";
  static constexpr auto fields =
      std::tuple{column("device_id", &RunStart::device_id), column("first_observed_at", &RunStart::first_observed_at),
                 column("value", &RunStart::value)};
};
template <>
struct RowDescription<ValueRow> {
  static constexpr std::string_view name = "MetricCurrentValue";
  static constexpr auto fields = std::tuple{column("name", &ValueRow::name), column("value", &ValueRow::value)};
};
template <>
struct RowDescription<HistoryRow> {
  static constexpr std::string_view name = "MetricHistoryRun";
  static constexpr auto fields =
      std::tuple{column("value", &HistoryRow::value), column("error", &HistoryRow::error),
                 column("first_observed_at", &HistoryRow::first_observed_at),
                 column("last_observed_at", &HistoryRow::last_observed_at)};
};
template <>
struct RowDescription<CurrentRow> {
  static constexpr std::string_view name = "MetricView";
  static constexpr auto fields =
      std::tuple{column("name", &CurrentRow::name), column("value", &CurrentRow::value),
                 column("error", &CurrentRow::error), column("polled_at", &CurrentRow::polled_at),
                 column("last_attempt_at", &CurrentRow::last_attempt_at)};
};
// The columns of CurrentRow with device_id in front, since one answer mixes the rows of several
// devices.
template <>
struct RowDescription<DeviceCurrentRow> {
  static constexpr std::string_view name = "DeviceMetricView";
  static constexpr auto fields =
      std::tuple{column("device_id", &DeviceCurrentRow::device_id), column("name", &DeviceCurrentRow::name),
                 column("value", &DeviceCurrentRow::value), column("error", &DeviceCurrentRow::error),
                 column("polled_at", &DeviceCurrentRow::polled_at),
                 column("last_attempt_at", &DeviceCurrentRow::last_attempt_at)};
};
template <>
struct RowDescription<NamedValueRow> {
  static constexpr std::string_view name = "NamedMetricValue";
  static constexpr auto fields = std::tuple{column("device_id", &NamedValueRow::device_id),
                                            column("name", &NamedValueRow::name),
                                            column("value", &NamedValueRow::value)};
};

}  // namespace corvantis::cql

namespace corvantis::devices {

namespace {

// The statement view and the session reference are used after the coroutine may have been
// suspended, so both must outlive it. The views passed here point at constants, and callers await
// the result at once.
template <class Rec>
awaitable<std::vector<Rec>> select(cql::Session& session, std::string_view statement, std::vector<Value> values) {
  auto rows = co_await cql::select_rows(session, std::string(statement), std::move(values));
  co_return cql::decode_rows<Rec>(rows, cql::ColumnMatch::InOrder);
}

awaitable<void> run(cql::Session& session, std::string_view statement, std::vector<Value> values) {
  co_await cql::run_statement(session, std::string(statement), std::move(values));
}

// Turns the error of the reader into an exception. One stored text that cannot be read therefore
// fails the whole call that met it.
MetricValue decode_value(std::string_view text) {
  auto v = read_metric_value_text(text);
  if (!v) throw Error(std::move(v.error()));
  return std::move(*v);
}

// A null column means no value and stays nullopt; it is never handed to the JSON reader.
std::optional<MetricValue> decode_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return decode_value(*text);
}

std::optional<TimePoint> optional_time(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return TimePoint(*t);
}

// A template because CurrentRow and DeviceCurrentRow share these five fields. It moves the name
// and the error out of the row, so the caller must not use those afterwards.
template <class Row>
MetricView view_of(Row&& row) {
  MetricView v;
  v.name = std::move(row.name);
  v.value = decode_optional(row.value);
  v.error = std::move(row.error);
  v.polled_at = optional_time(row.polled_at);
  v.last_attempt_at = TimePoint(row.last_attempt_at);
  return v;
}

}  // namespace

// Handles the metrics one after another, each with one read and two writes. They are separate
// statements: an exception ends the loop, and what was written before it stays. An empty map sends
// nothing.
awaitable<void> CassandraMetricStore::record_poll(Uuid device_id, OutcomeMap outcomes) {
  if (outcomes.empty()) co_return;
  // Taken once, so all metrics of one poll carry the same time.
  const Timestamp now = cql::to_timestamp(std::chrono::system_clock::now());
  for (const auto& [name, outcome] : outcomes) {
    std::optional<std::string> value_text;
    std::optional<std::string> failure_text;
    // Exactly one of the two texts gets set. The comparison with the newest run and the choice of
    // the current-row update both rest on that.
    if (const auto* v = std::get_if<MetricValue>(&outcome)) {
      value_text = metric_value_to_json_text(*v);
    } else {
      failure_text = std::get<PollFailure>(outcome).text;
    }

    std::vector<Value> key{Value(device_id), Value(name)};
    const auto newest = co_await select<NewestRun>(*session_, kNewestRun, std::move(key));
    // Optional texts compare as the run test wants: equal nulls, a null never equal to a text,
    // texts byte for byte.
    const bool continues =
        !newest.empty() && newest.front().value == value_text && newest.front().error == failure_text;
    // Value 21 polled at 10:00 and 10:05, then 22 at 10:10, leaves two runs: 10:00 to 10:05 with
    // 21, and one starting at 10:10. Should 21 return later, it starts a third run, as only the
    // newest is compared.
    if (continues) {
      std::vector<Value> values{Value(now), Value(device_id), Value(name), Value(newest.front().first_observed_at)};
      co_await run(*session_, kExtendRun, std::move(values));
    } else {
      // Both times are now: a run seen once starts and ends at the same moment until the next
      // equal poll extends it.
      std::vector<Value> values{Value(device_id), Value(name), Value(now), Value(now),
                                cql::value_or_null(value_text), cql::value_or_null(failure_text)};
      co_await run(*session_, kStartRun, std::move(values));
    }

    if (value_text) {
      // The values follow the order of the markers in the statement. The empty Value is a null
      // that clears the error of an earlier failure.
      std::vector<Value> values{Value(*value_text), Value{}, Value(now), Value(now), Value(device_id), Value(name)};
      co_await run(*session_, kCurrentValue, std::move(values));
    } else {
      // For a metric without a current row this UPDATE creates one that has an error but no value,
      // which is why readers must expect null values.
      std::vector<Value> values{Value(*failure_text), Value(now), Value(device_id), Value(name)};
      co_await run(*session_, kCurrentFailure, std::move(values));
    }
  }
}

// Removes the current rows whose names are not in `keep`; an empty `keep` removes them all. The
// history of the dropped metrics is not touched.
awaitable<void> CassandraMetricStore::retain_metrics(Uuid device_id, std::vector<std::string> keep) {
  std::vector<Value> key{Value(device_id)};
  const auto current = co_await select<NameRow>(*session_, kCurrentNames, std::move(key));
  cql::List stale;
  for (const auto& row : current) {
    if (std::find(keep.begin(), keep.end(), row.name) == keep.end()) stale.items.emplace_back(row.name);
  }
  // With nothing stale there is no list to bind, and the delete is not sent.
  if (stale.items.empty()) co_return;
  std::vector<Value> values{Value(device_id), Value(std::move(stale))};
  co_await run(*session_, kDeleteStale, std::move(values));
}

// Deletes the runs of one metric name, on all devices, that began before the cutoff, and answers
// how many deletes it sent. A run that began exactly at the cutoff stays. The last observation
// plays no part, so a long run still being extended counts as expired unless a keep rule holds it.
awaitable<std::uint64_t> CassandraMetricStore::prune_history(std::string name, TimePoint cutoff,
                                                             bool keep_last_attempt, bool keep_last_success) {
  std::vector<Value> expired_key{Value(name), Value(cql::to_timestamp(cutoff))};
  const auto expired = co_await select<RunStart>(*session_, kExpiredRuns, std::move(expired_key));
  // Saves the second, equally broad read when there is nothing to delete.
  if (expired.empty()) co_return 0;

  // The keep rules look at every run of the name, not only at the expired ones.
  std::vector<Value> all_key{Value(name)};
  const auto all = co_await select<RunStart>(*session_, kRunsOfName, std::move(all_key));
  // Per device: when its newest run began, and when its newest run with a value began, if it has
  // one.
  struct Newest {
    Timestamp start{};
    std::optional<Timestamp> success;
  };
  std::unordered_map<Uuid, Newest, boost::hash<Uuid>> newest;
  for (const auto& row : all) {
    // The first row of a device seeds the entry and later rows only raise it, so the result does
    // not depend on the order in which rows arrive.
    auto [it, fresh] = newest.try_emplace(row.device_id, Newest{row.first_observed_at, std::nullopt});
    if (!fresh) it->second.start = std::max(it->second.start, row.first_observed_at);
    // A run with a value is a success. Runs from 1:00 (value), 2:00 (value) and 3:00 (error) give
    // start 3:00 and success 2:00; with a cutoff of 4:00 and both keep rules on, only the 1:00 run
    // is deleted.
    if (row.value && (!it->second.success || *it->second.success < row.first_observed_at)) {
      it->second.success = row.first_observed_at;
    }
  }

  std::uint64_t deleted = 0;
  for (const auto& row : expired) {
    const auto it = newest.find(row.device_id);
    // The two reads are separate, so a device may be missing from the second one; its expired run
    // is then deleted without a keep rule.
    if (it != newest.end()) {
      if (keep_last_attempt && row.first_observed_at == it->second.start) continue;
      if (keep_last_success && it->second.success && row.first_observed_at == *it->second.success) continue;
    }
    std::vector<Value> values{Value(row.device_id), Value(name), Value(row.first_observed_at)};
    co_await run(*session_, kDeleteRun, std::move(values));
    ++deleted;
  }
  co_return deleted;
}

// Two independent deletes, the current rows first. If the second one throws, the history is still
// there and the call can be repeated, since deleting absent rows is no error in CQL.
awaitable<void> CassandraMetricStore::delete_device(Uuid device_id) {
  std::vector<Value> current{Value(device_id)};
  co_await run(*session_, kDeleteCurrent, std::move(current));
  std::vector<Value> history{Value(device_id)};
  co_await run(*session_, kDeleteHistory, std::move(history));
}

awaitable<std::map<std::string, MetricValue>> CassandraMetricStore::current_values(Uuid device_id) {
  std::vector<Value> key{Value(device_id)};
  auto rows = co_await select<ValueRow>(*session_, kCurrentValues, std::move(key));
  std::map<std::string, MetricValue> out;
  for (auto& row : rows) {
    // A metric that has never succeeded has no value and is left out. One whose latest poll failed
    // is still listed, with its last good value.
    if (!row.value) continue;
    auto value = decode_value(*row.value);
    out.insert_or_assign(std::move(row.name), std::move(value));
  }
  co_return out;
}

// Reads all runs of the metric, then filters, sorts and pages them here, so a small page costs as
// much reading as a large one.
awaitable<HistoryPage> CassandraMetricStore::history(Uuid device_id, std::string name, std::int64_t limit,
                                                     std::int64_t offset, std::optional<TimePoint> since,
                                                     std::optional<TimePoint> until) {
  std::vector<Value> key{Value(device_id), Value(name)};
  auto rows = co_await select<HistoryRow>(*session_, kHistory, std::move(key));
  // Keeps runs whose last observation lies between `since` and `until`, both included. A run that
  // began before `since` but was last seen after it stays; one last seen after `until` goes, even
  // if it began earlier.
  std::erase_if(rows, [&](const HistoryRow& r) {
    const TimePoint last(r.last_observed_at);
    return (since && last < *since) || (until && *until < last);
  });
  // Latest observation first. Being stable, the sort leaves runs with equal times in the order the
  // database returned them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HistoryRow& a, const HistoryRow& b) { return b.last_observed_at < a.last_observed_at; });
  HistoryPage page;
  // Counted after the time filter but before paging, so the caller can work out how many pages
  // there are.
  page.total = rows.size();
  // Negative arguments count as zero: a negative offset starts at the first run, and a negative
  // limit gives an empty page that still carries the total.
  const auto skip = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
  // With 25 runs, offset 20 and limit 10, the loop visits 20 to 24 and stops at the end of the
  // rows; an offset of 25 or more gives an empty page.
  const auto take = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  // Only the page's value texts are decoded.
  for (std::uint64_t i = skip; i < rows.size() && i - skip < take; ++i) {
    auto& r = rows[i];
    MetricHistoryRun run;
    run.value = decode_optional(r.value);
    run.error = std::move(r.error);
    run.first_observed_at = TimePoint(r.first_observed_at);
    run.last_observed_at = TimePoint(r.last_observed_at);
    page.runs.push_back(std::move(run));
  }
  co_return page;
}

// Unlike current_values, this keeps metrics without a value, so their error and last attempt can
// be seen.
awaitable<std::vector<MetricView>> CassandraMetricStore::current(Uuid device_id) {
  std::vector<Value> key{Value(device_id)};
  auto rows = co_await select<CurrentRow>(*session_, kCurrent, std::move(key));
  std::vector<MetricView> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(view_of(std::move(row)));
  co_return out;
}

awaitable<std::map<Uuid, std::vector<MetricView>>> CassandraMetricStore::current_many(std::vector<Uuid> device_ids) {
  std::map<Uuid, std::vector<MetricView>> out;
  // Answers at once instead of sending an IN with an empty list.
  if (device_ids.empty()) co_return out;
  cql::List ids;
  ids.items.reserve(device_ids.size());
  for (const auto& id : device_ids) ids.items.emplace_back(id);
  std::vector<Value> values{Value(std::move(ids))};
  auto rows = co_await select<DeviceCurrentRow>(*session_, kCurrentMany, std::move(values));
  for (auto& row : rows) {
    // Copied before the row is handed over to view_of. An entry in the map is made only when a row
    // arrives, so ids without metrics are absent from the result and do not appear with an empty
    // list.
    const Uuid id = row.device_id;
    auto view = view_of(std::move(row));
    out[id].push_back(std::move(view));
  }
  co_return out;
}

// Reads the current values of all devices and matches the prefix here. An empty prefix matches
// every name.
awaitable<std::vector<NamedValue>> CassandraMetricStore::current_values_by_name(std::string prefix) {
  std::vector<Value> none;
  auto rows = co_await select<NamedValueRow>(*session_, kAllCurrentValues, std::move(none));
  std::vector<NamedValue> out;
  for (auto& row : rows) {
    // Skipping comes before decoding, so an unreadable text under some other name cannot fail this
    // call.
    if (!row.name.starts_with(prefix) || !row.value) continue;
    auto value = decode_value(*row.value);
    out.push_back(NamedValue{row.device_id, std::move(row.name), std::move(value)});
  }
  co_return out;
}

}  // namespace corvantis::devices
