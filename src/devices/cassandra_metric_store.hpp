// The metric store on Cassandra: current values in `device_metrics` (one row per device and
// metric), runs in `device_metric_history` (newest start first within a metric).
//
// Built once at start-up over the shared CQL session of the database `device_metrics` is
// routed to (keyspace selected, schema ensured), and shared like every MetricStore. It keeps no
// state besides the session handle, so any number of tasks may call it at once.
//
// Every statement is sent unprepared and unpaged with its values in marker order, each awaited
// before the next; nothing is batched. Where the SQL store works in one transaction, this one
// works statement by statement, so a failure part-way leaves what was written before it:
//   - record_poll writes metric after metric (read newest run, extend or start a run, write the
//     current row); a failure leaves the earlier metrics written and the later ones untouched;
//   - prune_history deletes one run per statement; runs deleted before a failure stay deleted.
// Deliberate differences from the SQL store: runs are compared as their stored JSON texts
// (so 0.0 and -0.0 differ), the newest run is the one that started last, expiry goes by a run's
// start (first_observed_at) and so do the keep rules, and reads filter, sort and page in memory.
// Errors are the CQL client's (or the value decoder's), passed up without added context.
#pragma once

#include <memory>

#include "cql/session.hpp"
#include "devices/metric_store.hpp"

namespace corvantis::devices {

class CassandraMetricStore final : public MetricStore {
 public:
  explicit CassandraMetricStore(std::shared_ptr<cql::Session> session) : session_(std::move(session)) {}
  static std::shared_ptr<CassandraMetricStore> create(std::shared_ptr<cql::Session> session) {
    return std::make_shared<CassandraMetricStore>(std::move(session));
  }

  awaitable<void> record_poll(Uuid device_id, OutcomeMap outcomes) override;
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

 private:
  std::shared_ptr<cql::Session> session_;
};

}  // namespace corvantis::devices
