// The Cassandra metric and alert stores beside the same statements sent through a bare CQL
// session, both against the in-process protocol fixture answering from prepared replies: the
// difference is what the stores add (binding, row checks and decoding, run decisions, search,
// sort and paging). Neither measures a Cassandra server.
//   BM_RecordPoll20/store vs /bare: one poll of 20 metrics (3 statements each).
//   BM_QueryAlerts10k/store vs /bare: the alert list over 10 000 alerts (3 statements), sorted
//   by level, one page of 50.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "alerts/cassandra_store.hpp"
#include "core/heap.hpp"
#include "cql/test_fixture_server.hpp"
#include "cql/test_fixture_tables.hpp"
#include "devices/cassandra_metric_store.hpp"

namespace cassandra_stores_bench {

namespace asio = boost::asio;
using namespace corvantis;
using cql::DataType;
using cql::TypeId;
using cql::Value;
using cql::testing::FixtureReply;
using cql::testing::RecordedRequest;

DataType type(TypeId id) { return DataType{id, {}, {}}; }
cql::Timestamp ms(std::int64_t n) { return cql::Timestamp(std::chrono::milliseconds(n)); }

struct Harness {
  asio::thread_pool pool{2};
  cql::testing::FixtureServer server{pool.get_executor()};
  std::shared_ptr<cql::Session> session =
      cql::Session::create(pool.get_executor(), cql::SessionOptions{server.contact_point(), std::nullopt});

  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(pool, std::move(a), asio::use_future).get(); }

  ~Harness() {
    server.drop_connections();
    pool.stop();
    pool.join();
  }
};

const boost::uuids::uuid kDevice{{1, 2, 3, 4}};

// The allocator as the agent sets it before its threads start: a 10 000-alert answer is built
// and dropped on every call, and handing its memory back to the kernel each time would be
// measured instead of the store.
[[maybe_unused]] const bool kHeapKept = keep_freed_heap_memory();

// Every newest-run read finds a run with the polled value, so each metric extends its run.
void metric_replies(Harness& h) {
  const auto newest = FixtureReply::rows(
      {{"first_observed_at", type(TypeId::Timestamp)}, {"value", type(TypeId::Varchar)}, {"error", type(TypeId::Varchar)}},
      {{ms(1'700'000'000'000), Value("12345"), Value{}}});
  h.server.set_handler([newest](const RecordedRequest& r) -> std::optional<FixtureReply> {
    if (r.statement.starts_with("SELECT")) return newest;
    return std::nullopt;
  });
}

devices::OutcomeMap twenty_metrics() {
  devices::OutcomeMap m;
  for (int i = 0; i < 20; ++i) m.emplace("ifHCInOctets." + std::to_string(i), devices::MetricValue(std::int64_t{12345}));
  return m;
}

void BM_RecordPoll20_Store(benchmark::State& state) {
  Harness h;
  metric_replies(h);
  devices::CassandraMetricStore store(h.session);
  const auto outcomes = twenty_metrics();
  for (auto _ : state) h.run(store.record_poll(kDevice, outcomes));
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_RecordPoll20_Store)->UseRealTime();

asio::awaitable<void> bare_poll(cql::Session& s, const devices::OutcomeMap& outcomes) {
  const auto now = cql::to_timestamp(std::chrono::system_clock::now());
  for (const auto& [name, outcome] : outcomes) {
    std::vector<Value> read{Value(kDevice), Value(name)};
    auto newest = co_await s.query(
        "SELECT first_observed_at, value, error FROM device_metric_history WHERE device_id = ? AND name = ? LIMIT 1",
        std::move(read));
    benchmark::DoNotOptimize(&newest);
    std::vector<Value> extend{Value(now), Value(kDevice), Value(name), ms(1'700'000'000'000)};
    co_await s.query(
        "UPDATE device_metric_history SET last_observed_at = ? WHERE device_id = ? AND name = ? AND "
        "first_observed_at = ?",
        std::move(extend));
    std::vector<Value> current{Value("12345"), Value{}, Value(now), Value(now), Value(kDevice), Value(name)};
    co_await s.query(
        "UPDATE device_metrics SET value = ?, error = ?, polled_at = ?, last_attempt_at = ? WHERE device_id = ? AND "
        "name = ?",
        std::move(current));
  }
}

void BM_RecordPoll20_Bare(benchmark::State& state) {
  Harness h;
  metric_replies(h);
  const auto outcomes = twenty_metrics();
  for (auto _ : state) h.run(bare_poll(*h.session, outcomes));
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_RecordPoll20_Bare)->UseRealTime();

constexpr int kAlerts = 10'000;

void alert_replies(Harness& h) {
  std::vector<std::vector<Value>> rows;
  constexpr const char* levels[] = {"info", "warning", "critical"};
  for (int i = 0; i < kAlerts; ++i) {
    boost::uuids::uuid id{};
    std::memcpy(id.data, &i, sizeof i);
    rows.push_back({Value(id), Value(kDevice), Value("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)),
                    Value("ifOperStatus"), Value("eth" + std::to_string(i)), Value(levels[i % 3]),
                    Value("interface down"), Value("active"), Value("{\"ifIndex\":" + std::to_string(i) + "}"),
                    ms(1'700'000'000'000 + i), ms(1'700'000'100'000 + i), Value{}, Value{}, Value{}, Value(false),
                    Value{}, Value{}, Value{}, Value(std::int32_t{0}), Value(std::int32_t{0}), Value{}, Value{}});
  }
  const auto list = FixtureReply::rows(cql::testing::alerts_columns(), rows);
  const auto counts = FixtureReply::rows({{"alert_id", type(TypeId::Uuid)}}, {});
  const auto states = FixtureReply::rows(cql::testing::alert_operator_states_columns(), {});
  h.server.set_handler([=](const RecordedRequest& r) -> std::optional<FixtureReply> {
    if (r.statement.find("FROM alerts") != std::string::npos) return list;
    if (r.statement.find("FROM alert_comments") != std::string::npos) return counts;
    return states;
  });
}

void BM_QueryAlerts10k_Store(benchmark::State& state) {
  Harness h;
  alert_replies(h);
  alerts::CassandraAlertStore store(h.session);
  alerts::AlertQuery q;
  q.sort_by = alerts::AlertSortField::Level;
  q.descending = true;
  for (auto _ : state) {
    auto page = h.run(store.query_alerts(q));
    benchmark::DoNotOptimize(page.items.data());
  }
  state.SetItemsProcessed(state.iterations() * kAlerts);
}
BENCHMARK(BM_QueryAlerts10k_Store)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same three statements; the answers are only decoded by the session.
asio::awaitable<void> bare_list(cql::Session& s) {
  auto rows = co_await s.query(
      "SELECT id, device_id, device_ip, name, row_key, level, message, state, facts, first_seen, last_seen, "
      "cleared_at, closed_by, auto_clear_reason, flapping, suppression_reason, suppressed_by_alert_id, "
      "reopened_from_alert_id, repeat_count, escalation_level, repeated_at, escalation_reason FROM alerts");
  cql::List ids;
  for (const auto& row : std::get<cql::Rows>(rows).rows) ids.items.push_back(row[0]);
  std::vector<Value> counts_values{Value(ids)};
  auto counts = co_await s.query("SELECT alert_id FROM alert_comments WHERE alert_id IN ?", std::move(counts_values));
  benchmark::DoNotOptimize(&counts);
  std::vector<Value> state_values{Value(std::move(ids))};
  auto states = co_await s.query(
      "SELECT alert_id, acknowledged_by, acknowledged_at, snoozed_until, snoozed_by FROM alert_operator_states WHERE "
      "alert_id IN ?",
      std::move(state_values));
  benchmark::DoNotOptimize(&states);
}

void BM_QueryAlerts10k_Bare(benchmark::State& state) {
  Harness h;
  alert_replies(h);
  for (auto _ : state) h.run(bare_list(*h.session));
  state.SetItemsProcessed(state.iterations() * kAlerts);
}
BENCHMARK(BM_QueryAlerts10k_Bare)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace cassandra_stores_bench
