// What the device inventory's stores cost over the statements they send.
//
// BM_RecordPoll: one poll of 20 scalar metrics and a 24-row table through
// SqlMetricStore::record_poll, steady (every run extended) and changing (every run new),
// beside the same statements driven directly with their texts and values prepared beforehand.
// BM_ListDevicesWithMetrics: every device of a 10,000-device inventory with 20 metrics each
// through list_devices_with_metrics, beside a raw read of the same rows; its counter
// rss_kb_per_device is the resident memory the listing's result holds per device.
// Backends: 0 SQLite file, 1 PostgreSQL, 2 MariaDB (the servers of CORVANTIS_TEST_POSTGRES_URL
// and CORVANTIS_TEST_MYSQL_URL, when set).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "core/heap.hpp"
#include "db/test_support.hpp"
#include "devices/listing.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "devices/metric_value.hpp"
#include "migration/migrator.hpp"

namespace devices_bench {

using namespace corvantis;
using namespace corvantis::devices;
using db::testing::run;

// Returns null for SQLite, which needs no server; callers test the pointer to tell the file
// database from the server ones.
const char* server_variable(int backend) {
  return backend == 1 ? "CORVANTIS_TEST_POSTGRES_URL" : backend == 2 ? "CORVANTIS_TEST_MYSQL_URL" : nullptr;
}

// The allocator as the agent sets it before its threads start: a listing builds and drops
// hundreds of thousands of rows, and handing that memory back to the kernel after every call
// would be measured instead of the store (on both sides of the comparison).
[[maybe_unused]] const bool kHeapKept = keep_freed_heap_memory();

// Must be asked before an Env is built, since Env::open reads the same variable and relies on it
// being set. On true the benchmark has been marked as skipped and has to return at once.
bool skip(benchmark::State& state, int backend) {
  if (const char* v = server_variable(backend); v && !std::getenv(v)) {
    state.SkipWithError((std::string(v) + " not set").c_str());
    return true;
  }
  return false;
}

// The order of the members matters: open uses io and tmp while database is being initialized, and
// on destruction the stores and the database go before the temporary directory and the io_context.
struct Env {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::Database database;
  std::shared_ptr<SqlMetricStore> metrics;
  std::shared_ptr<SqlDeviceStore> devices;

  static db::Database open(boost::asio::io_context& io, const db::testing::TempDir& tmp, int backend) {
    std::string url = "sqlite:" + (tmp.path / "bench.db").string();
    // The SQLite address is the default and is replaced when the backend has a server variable.
    if (const char* v = server_variable(backend)) url = db::testing::create_server_database(io, std::getenv(v));
    return run(io, [&]() -> db::awaitable<db::Database> {
      auto d = co_await db::connect(url, db::testing::quiet(2));
      co_await db::sqlite_after_connect(d);
      co_await migration::run_pending(d);
      co_return d;
    });
  }
  explicit Env(int backend) : database(open(io, tmp, backend)) {
    // The metric store comes first because the device store is handed a pointer to it.
    metrics = SqlMetricStore::create(database);
    devices = std::make_shared<SqlDeviceStore>(database, metrics, nullptr);
  }
};

MetricValue interface_table(int round) {
  MetricValue::Table rows;
  for (int i = 1; i <= 24; ++i) {
    MetricTableRow row;
    row.index = std::to_string(i);
    row.fields.emplace("ifDescr", MetricValue{std::string("GigabitEthernet0/") + std::to_string(i)});
    row.fields.emplace("ifOperStatus", MetricValue{std::int64_t{1}});
    // The one field that depends on round: row 3 holds 3000000 in round 0 and 3000002 in round 2.
    // That is enough to make the table as a whole a different value.
    row.fields.emplace("ifInOctets", MetricValue{std::int64_t{1000000} * i + round});
    rows.push_back(std::move(row));
  }
  return MetricValue{std::move(rows)};
}

// Gives 21 outcomes, 20 scalars and one table. A new round changes all of them (metric3 goes from
// 3000 to 3001), while the same round gives equal values again; this is what separates the
// changing runs from the steady ones.
OutcomeMap poll_of(int round) {
  OutcomeMap m;
  for (int i = 0; i < 20; ++i) m.emplace("metric" + std::to_string(i), MetricValue{std::int64_t{i * 1000 + round}});
  m.emplace("interfaces", interface_table(round));
  return m;
}

// The statements record_poll sends for one device and a poll of these names, driven directly:
// the newest run of each name, the runs, the current rows, then either one extension of the
// runs or one insert of new runs, and the upsert of the current rows, in one transaction.
db::awaitable<void> direct_poll(db::Database& database, Uuid id, const std::vector<std::string>& names,
                                const std::vector<std::string>& values, bool changing) {
  const auto now = std::chrono::system_clock::now();
  auto tx = co_await database.begin();
  std::string in;
  // One placeholder per name. The list is used again for the current rows below, so both
  // statements bind the names after the device id and in the same order.
  for (std::size_t i = 0; i < names.size(); ++i) in += i ? ", ?" : "?";
  db::Statement newest("SELECT name, MAX(last_observed_at) AS last_observed_at FROM device_metric_history "
                       "WHERE device_id = ? AND name IN (" + in + ") GROUP BY name");
  newest.bind(id);
  for (const auto& n : names) newest.bind(n);
  auto latest = co_await tx.query(std::move(newest));
  std::vector<std::int64_t> ids;
  // With no history for these names there is nothing to look up. ids then stays empty, and the
  // insert branch below is taken even for a steady poll.
  if (!latest.empty()) {
    std::string pairs;
    // The final text depends on how many pairs there are, so the values are collected in params
    // first and bound once the real statement has been assigned.
    db::Statement runs("");
    std::vector<db::Value> params{db::Value(id)};
    for (const auto& r : latest) {
      // The grouped query yields a name and a time but no row id, so each run is found again by
      // that pair.
      pairs += pairs.empty() ? "(name = ? AND last_observed_at = ?)" : " OR (name = ? AND last_observed_at = ?)";
      params.emplace_back(r.get<std::string>("name"));
      params.emplace_back(r.get<db::Timestamp>("last_observed_at"));
    }
    // The parentheses around the pairs are needed: AND binds tighter than OR, so without them the
    // device condition would apply to the first pair alone and runs of other devices could match.
    runs = db::Statement("SELECT id, device_id, name, value, error, first_observed_at, last_observed_at FROM "
                         "device_metric_history WHERE device_id = ? AND (" + pairs + ")");
    for (auto& p : params) runs.bind(std::move(p));
    auto rows = co_await tx.query(std::move(runs));
    for (const auto& r : rows) ids.push_back(r.get<std::int64_t>("id"));
  }
  db::Statement current("SELECT device_id, name, value, error, polled_at, last_attempt_at FROM device_metrics "
                        "WHERE device_id = ? AND name IN (" + in + ")");
  current.bind(id);
  for (const auto& n : names) current.bind(n);
  // The rows are dropped; the read is here for its cost.
  co_await tx.query(std::move(current));
  // Steady polls only move the end of the runs found above. The changing flag alone selects the
  // insert: the value texts are not compared, and they stay those of round 0.
  if (!changing && !ids.empty()) {
    std::string id_in;
    for (std::size_t i = 0; i < ids.size(); ++i) id_in += i ? ", ?" : "?";
    db::Statement extend("UPDATE device_metric_history SET last_observed_at = ? WHERE id IN (" + id_in + ")");
    // The time is bound before the ids because SET stands ahead of IN in the text.
    extend.bind(now);
    for (auto i : ids) extend.bind(i);
    co_await tx.execute(std::move(extend));
  } else {
    std::string rows;
    db::Statement insert("");
    std::vector<db::Value> params;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Five values per row, as error is a literal NULL: 21 names make 105 bound values. A new run
      // starts and ends at the same instant, so now is bound twice.
      rows += i ? ", (?, ?, ?, NULL, ?, ?)" : "(?, ?, ?, NULL, ?, ?)";
      params.emplace_back(id);
      params.emplace_back(names[i]);
      params.emplace_back(db::Json(values[i]));
      params.emplace_back(now);
      params.emplace_back(now);
    }
    insert = db::Statement("INSERT INTO device_metric_history (device_id, name, value, error, first_observed_at, "
                           "last_observed_at) VALUES " + rows);
    for (auto& p : params) insert.bind(std::move(p));
    co_await tx.execute(std::move(insert));
  }
  std::string rows;
  std::vector<db::Value> params;
  for (std::size_t i = 0; i < names.size(); ++i) {
    rows += i ? ", (?, ?, ?, NULL, ?, ?)" : "(?, ?, ?, NULL, ?, ?)";
    params.emplace_back(id);
    params.emplace_back(names[i]);
    params.emplace_back(db::Json(values[i]));
    params.emplace_back(now);
    params.emplace_back(now);
  }
  // The pair that identifies a current row. The columns in updates are overwritten when the row
  // exists, so device_metrics keeps one row per name while the history grows.
  constexpr std::string_view keys[] = {"device_id", "name"};
  constexpr std::string_view updates[] = {"value", "error", "polled_at", "last_attempt_at"};
  db::Statement upsert("INSERT INTO device_metrics (device_id, name, value, error, polled_at, last_attempt_at) "
                       "VALUES " + rows + tx.dialect().upsert_clause(keys, updates));
  for (auto& p : params) upsert.bind(std::move(p));
  co_await tx.execute(std::move(upsert));
  co_await tx.commit();
}

// state.range(0): backend; range(1): 0 store, 1 direct; range(2): 0 steady, 1 changing.
void BM_RecordPoll(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  if (skip(state, backend)) return;
  Env env(backend);
  const bool direct = state.range(1) == 1, changing = state.range(2) == 1;
  const Uuid id = run(env.io, [&] { return env.devices->register_ip("10.0.0.1"); }).device_id;
  int round = 0;
  // An untimed first poll, so that a steady run has history to extend from its first iteration.
  run(env.io, [&] { return env.metrics->record_poll(id, poll_of(round)); });
  std::vector<std::string> names, values;
  // Names and values are filled in one pass over the same map, so equal indexes belong together,
  // as direct_poll requires. std::get throws for an outcome that is not a MetricValue, but poll_of
  // makes no other kind.
  for (const auto& [name, outcome] : poll_of(0)) {
    names.push_back(name);
    values.push_back(metric_value_to_json_text(std::get<MetricValue>(outcome)));
  }
  for (auto _ : state) {
    // Raised before the poll is built, so the first timed poll already differs from the stored
    // round 0.
    if (changing) ++round;
    if (direct) {
      run(env.io, [&] { return direct_poll(env.database, id, names, values, changing); });
    } else {
      // Built anew each time because it is moved into the store; the time for building it counts
      // on the store's side.
      auto poll = poll_of(round);
      run(env.io, [&] { return env.metrics->record_poll(id, std::move(poll)); });
    }
  }
  // 20 scalars plus the table, the same 21 names on both sides.
  state.SetItemsProcessed(state.iterations() * 21);
}
BENCHMARK(BM_RecordPoll)->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // The second number of statm is the resident size in pages. With pages of 4096 bytes the factor
  // is 4, so 1000 pages give 4000 KB. If the file cannot be read, the result is 0.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 10,000 devices with 20 current metrics each, written in a few large statements.
void fill_inventory(Env& env, int devices) {
  run(env.io, [&]() -> db::awaitable<void> {
    boost::uuids::random_generator ids;
    const auto now = std::chrono::system_clock::now();
    auto tx = co_await env.database.begin();
    // A batch holds 200 devices and their 4,000 metric rows, so the second statement binds 20,000
    // values. Databases limit the bound values of one statement; keep that in mind before raising
    // the batch size.
    for (int start = 0; start < devices; start += 200) {
      std::string dev_rows, metric_rows;
      std::vector<db::Value> dev_params, metric_params;
      for (int i = start; i < std::min(devices, start + 200); ++i) {
        const Uuid id = ids();
        // Spreads the index over the last three parts of the address, so no address repeats:
        // device 9999 gets 10.0.39.15.
        const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
        dev_rows += dev_rows.empty() ? "(?, ?, 'core', 'v1', 1, 161, '', 22, ?, ?, ?, ?)"
                                     : ", (?, ?, 'core', 'v1', 1, 161, '', 22, ?, ?, ?, ?)";
        // Only the six placeholders are bound, in column order; the literals in the row text fill
        // the columns from profile to ssh_port.
        for (db::Value v : {db::Value(id), db::Value(ip), db::Value(now), db::Value(now), db::Value(true),
                            db::Value(ip_sort_key(ip))})
          dev_params.push_back(std::move(v));
        for (int m = 0; m < 20; ++m) {
          metric_rows += metric_rows.empty() ? "(?, ?, ?, NULL, ?, ?)" : ", (?, ?, ?, NULL, ?, ?)";
          for (db::Value v : {db::Value(id), db::Value("metric" + std::to_string(m)),
                              db::Value(db::Json(std::to_string(i * 20 + m))), db::Value(now), db::Value(now)})
            metric_params.push_back(std::move(v));
        }
      }
      db::Statement d("INSERT INTO devices (device_id, ip, profile, profile_version, poll_generation, snmp_port, "
                      "ssh_username, ssh_port, discovered_at, updated_at, enabled, ip_sort_key) VALUES " + dev_rows);
      for (auto& v : dev_params) d.bind(std::move(v));
      // Devices are written before their metrics, so no metric row names a device that is not
      // there yet.
      co_await tx.execute(std::move(d));
      db::Statement m("INSERT INTO device_metrics (device_id, name, value, error, polled_at, last_attempt_at) "
                      "VALUES " + metric_rows);
      for (auto& v : metric_params) m.bind(std::move(v));
      co_await tx.execute(std::move(m));
    }
    co_await tx.commit();
  });
}

// state.range(0): backend; range(1): 0 store listing, 1 raw read of the same rows.
void BM_ListDevicesWithMetrics(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  if (skip(state, backend)) return;
  constexpr int kDevices = 10000;
  Env env(backend);
  fill_inventory(env, kDevices);
  long rss_growth = 0;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      const long before = rss_kb();
      auto listed = run(env.io, [&] { return list_devices_with_metrics(*env.devices, *env.metrics); });
      // Measured while listed is still alive, so the memory it holds is included. The largest
      // growth is kept because later iterations can reuse heap left by earlier ones and then show
      // little or none.
      rss_growth = std::max(rss_growth, rss_kb() - before);
      benchmark::DoNotOptimize(listed);
      if (listed.size() != kDevices) state.SkipWithError("wrong device count");
    } else {
      // Reads the three tables whole and adds up their row counts, without grouping metrics by
      // device, which leaves the bare cost of fetching the rows.
      auto rows = run(env.io, [&]() -> db::awaitable<std::size_t> {
        auto d = co_await env.database.query("SELECT * FROM devices");
        auto m = co_await env.database.query("SELECT * FROM device_metrics");
        auto s = co_await env.database.query("SELECT * FROM device_metric_settings");
        co_return d.size() + m.size() + s.size();
      });
      benchmark::DoNotOptimize(rows);
    }
  }
  if (state.range(1) == 0) state.counters["rss_kb_per_device"] = static_cast<double>(rss_growth) / kDevices;
  state.SetItemsProcessed(state.iterations() * kDevices);
}
// The fixed count keeps the library from calling the function again with more iterations to find a
// suitable number; each such call would fill a new inventory.
BENCHMARK(BM_ListDevicesWithMetrics)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace devices_bench
