// The metric store: for every device the current state of each metric and its history as
// runs of identical outcomes. One store object per process, over the database the storage
// routing names for the `device_metrics` domain; shared through a std::shared_ptr by every
// task, and safe to call from any number of tasks at once (it keeps no state: the database is
// the only point of coordination).
//
// Every operation either returns its whole result or throws corvantis::Error carrying the
// database's (or the value decoder's) message unchanged; the store adds no context and never
// logs or retries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/sql.hpp"
#include "devices/device.hpp"
#include "devices/metric_value.hpp"

namespace corvantis::devices {

template <class T>
using awaitable = db::awaitable<T>;

// A current value found by name prefix: (device, metric name, value).
struct NamedValue {
  Uuid device_id{};
  std::string name;
  MetricValue value;
  friend bool operator==(const NamedValue&, const NamedValue&) = default;
};

struct HistoryPage {
  std::vector<MetricHistoryRun> runs;  // newest last_observed_at first
  std::uint64_t total = 0;             // every run within the bounds
};

// At most this many values go into one IN list of the SQL stores; longer lists are split, so a
// large inventory never meets a backend's limit on bound parameters (SQLite: 32766).
inline constexpr std::size_t kInListChunk = 4096;

class MetricStore {
 public:
  virtual ~MetricStore() = default;

  // Records one poll of a device, all or nothing, at one reading of the clock: each outcome
  // extends the metric's newest history run when value and error are equal (typed: 3 is not
  // 3.0; object key order does not count), else starts a run; the current row takes the
  // outcome (a failure keeps the last value and its polled_at). An empty map sends nothing.
  virtual awaitable<void> record_poll(Uuid device_id, OutcomeMap outcomes) = 0;
  // record_poll, with `also` run after its writes in the same unit of work when the store
  // writes to the database `also_on`: one wait for the database's writer instead of two, and
  // both or neither. False when `also` did not run (the store keeps its rows elsewhere): the
  // caller runs it on its own. The default records the poll alone. The outcomes are read, not
  // taken (a caller whose unit failed may record them alone): they must outlive the call.
  virtual awaitable<bool> record_poll_with(Uuid device_id, const OutcomeMap& outcomes, const db::Database& also_on,
                                           db::Work also);
  // record_poll and the writes `also` sent as one statement (db::run_joined) when the store
  // writes to the database `also_on` and its backend joins writes: the count of rows each of
  // `also` affected. None when it cannot: then nothing was written. The default cannot.
  virtual awaitable<std::optional<std::vector<std::uint64_t>>> record_poll_joined(Uuid device_id,
                                                                                 const OutcomeMap& outcomes,
                                                                                 const db::Database& also_on,
                                                                                 std::vector<db::Statement> also);
  // Deletes the device's current rows whose name is not listed (all of them for an empty
  // list); history stays.
  virtual awaitable<void> retain_metrics(Uuid device_id, std::vector<std::string> keep) = 0;
  // Deletes the metric's expired history runs of every device, except each device's newest
  // run (keep_last_attempt) and newest run with a value (keep_last_success); the count deleted.
  virtual awaitable<std::uint64_t> prune_history(std::string name, TimePoint cutoff, bool keep_last_attempt,
                                                 bool keep_last_success) = 0;
  // One page of a metric's runs whose last_observed_at lies within the inclusive bounds,
  // newest first; a limit below 1 gives none, a negative offset skips none.
  virtual awaitable<HistoryPage> history(Uuid device_id, std::string name, std::int64_t limit,
                                         std::int64_t offset, std::optional<TimePoint> since,
                                         std::optional<TimePoint> until) = 0;
  // The device's metrics that hold a value, by name.
  virtual awaitable<std::map<std::string, MetricValue>> current_values(Uuid device_id) = 0;
  // Every current row of the device, rows without value included, in the database's order.
  virtual awaitable<std::vector<MetricView>> current(Uuid device_id) = 0;
  // The current rows of the listed devices, by device id (UUID byte order); devices without
  // rows are absent. An empty list sends nothing.
  virtual awaitable<std::map<Uuid, std::vector<MetricView>>> current_many(std::vector<Uuid> device_ids) = 0;
  // Deletes every current row and history run of the device.
  virtual awaitable<void> delete_device(Uuid device_id) = 0;
  // Every current value of every device whose metric name starts with `prefix`, byte for byte.
  virtual awaitable<std::vector<NamedValue>> current_values_by_name(std::string prefix) = 0;
  // Every current value of every device, without names or times: what a search through the
  // whole inventory reads. The default takes them from current_values_by_name("").
  virtual awaitable<std::vector<std::pair<Uuid, MetricValue>>> current_values_of_all();
};

using MetricStoreHandle = std::shared_ptr<MetricStore>;

// The `device_metrics` columns a combined read selects, each named `prefix` followed by the
// column's name and qualified by the table's alias `table`: what metric_views reads back.
std::string metric_select_list(const db::Dialect& dialect, std::string_view table, std::string_view prefix);
// The same names, each selecting NULL: the columns of a combined read's rows that hold no metric.
std::string metric_null_list(const db::Dialect& dialect, std::string_view prefix);
// The current rows of a combined read made with metric_select_list. Fails as `current` does.
std::vector<MetricView> metric_views(std::span<const db::Row> rows, std::string_view prefix);

// The SQL implementation on PostgreSQL, MySQL/MariaDB and SQLite. Holds only its pool handle.
class SqlMetricStore final : public MetricStore {
 public:
  explicit SqlMetricStore(db::Database db) : db_(std::move(db)) {}
  static std::shared_ptr<SqlMetricStore> create(db::Database db) {
    return std::make_shared<SqlMetricStore>(std::move(db));
  }

  awaitable<void> record_poll(Uuid device_id, OutcomeMap outcomes) override;
  awaitable<bool> record_poll_with(Uuid device_id, const OutcomeMap& outcomes, const db::Database& also_on,
                                   db::Work also) override;
  awaitable<std::optional<std::vector<std::uint64_t>>> record_poll_joined(Uuid device_id, const OutcomeMap& outcomes,
                                                                         const db::Database& also_on,
                                                                         std::vector<db::Statement> also) override;
  awaitable<void> retain_metrics(Uuid device_id, std::vector<std::string> keep) override;
  awaitable<std::uint64_t> prune_history(std::string name, TimePoint cutoff, bool keep_last_attempt,
                                         bool keep_last_success) override;
  awaitable<HistoryPage> history(Uuid device_id, std::string name, std::int64_t limit, std::int64_t offset,
                                 std::optional<TimePoint> since, std::optional<TimePoint> until) override;
  awaitable<std::map<std::string, MetricValue>> current_values(Uuid device_id) override;
  awaitable<std::vector<MetricView>> current(Uuid device_id) override;
  awaitable<std::map<Uuid, std::vector<MetricView>>> current_many(std::vector<Uuid> device_ids) override;
  awaitable<void> delete_device(Uuid device_id) override;
  awaitable<std::vector<NamedValue>> current_values_by_name(std::string prefix) override;
  awaitable<std::vector<std::pair<Uuid, MetricValue>>> current_values_of_all() override;

  // The pool this store works on: a store of another table on the same pool may read this
  // store's rows with its own in one statement.
  const db::Database& database() const noexcept { return db_; }

 private:
  // The poll's writes, then `also` (when given) in the same unit of work.
  awaitable<void> record(Uuid device_id, const OutcomeMap& outcomes, db::Work* also);

  db::Database db_;
};

}  // namespace corvantis::devices
