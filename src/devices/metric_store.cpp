#include "devices/metric_store.hpp"

#include <algorithm>

#include "db/joined_writes.hpp"
#include "devices/sql_support.hpp"
#include "entities/device_metric_history.hpp"
#include "entities/device_metrics.hpp"

namespace corvantis::devices {

using detail::chunks;
using detail::placeholders;
namespace cur = entities::device_metrics;
namespace hist = entities::device_metric_history;

namespace {

constexpr std::string_view kCurrentColumns = "device_id, name, value, error, polled_at, last_attempt_at";
constexpr std::string_view kHistoryColumns =
    "id, device_id, name, value, error, first_observed_at, last_observed_at";

MetricValue decode(const json::Value& v) {
  auto read = read_metric_value(v);
  if (!read) throw Error(read.error());
  return std::move(*read);
}

MetricView view_of(cur::Record&& r) {
  MetricView v;
  v.name = std::move(r.name);
  if (r.value) v.value = decode(*r.value);
  v.error = std::move(r.error);
  v.polled_at = r.polled_at;
  v.last_attempt_at = r.last_attempt_at;
  return v;
}

}  // namespace

std::string metric_select_list(const db::Dialect& dialect, std::string_view table, std::string_view prefix) {
  std::string out;
  for (const auto& column : cur::Entity::kColumns) {
    if (!out.empty()) out += ", ";
    out += dialect.quote(table) + "." + dialect.quote(column.name) + " AS " +
           dialect.quote(std::string(prefix) + std::string(column.name));
  }
  return out;
}

std::string metric_null_list(const db::Dialect& dialect, std::string_view prefix) {
  std::string out;
  for (const auto& column : cur::Entity::kColumns) {
    if (!out.empty()) out += ", ";
    out += "NULL AS " + dialect.quote(std::string(prefix) + std::string(column.name));
  }
  return out;
}

namespace {

// The JSON text a column holds, when the backend answers it as text.
const std::string* text_of(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s;
  if (const auto* j = std::get_if<db::Json>(&v)) return &j->text;
  return nullptr;
}

constexpr std::size_t kValueColumn = [] {
  std::size_t k = 0;
  while (cur::Entity::kColumns[k].name != "value") ++k;
  return k;
}();

// A current row read for its view. A value stored in a form the writers give is read straight
// into the metric value; any other goes through the JSON value, which judges it as before.
MetricView view_of_row(const db::Row& row, const entities::Positions& at) {
  cur::Record r{};
  std::optional<MetricValue> written;
  cur::Entity::for_each_field(r, [&](std::size_t k, auto& f) {
    if (k == kValueColumn && at.index[k]) {
      const std::string* text = text_of(row.at(*at.index[k]));
      if (text && (written = read_written_metric_value(*text))) return;
    }
    entities::detail::read_value(row, at.index[k], at.names[k], f);
  });
  MetricView v = view_of(std::move(r));
  if (written) v.value = std::move(*written);
  return v;
}

}  // namespace

std::vector<MetricView> metric_views(std::span<const db::Row> rows, std::string_view prefix) {
  std::vector<MetricView> out;
  if (rows.empty()) return out;
  const auto at = entities::resolve_positions(rows.front(), prefix, cur::Entity::kColumns);
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(view_of_row(r, at));
  return out;
}

namespace {

// One outcome of a poll, prepared before the writer's turn: its value and the text stored, or
// its error.
struct PreparedOutcome {
  std::string name;
  const MetricValue* value = nullptr;  // in the poll's outcomes
  std::optional<std::string> text;     // json::write(metric_value_to_json(*value))
  std::optional<std::string> error;
};

// Whether a stored run holds the outcome's value and error. Equal texts are equal values; other
// texts are read and compared as values (typed: 3 is not 3.0; key order does not count).
bool same_outcome(const db::Row& run, const PreparedOutcome& o) {
  if (run.get<std::optional<std::string>>("error") != o.error) return false;
  const db::Value& stored = run.at(*run.find("value"));
  const bool stored_null = std::holds_alternative<db::Null>(stored);
  if (stored_null || !o.value) return stored_null && !o.value;
  if (const auto* t = text_of(stored); t && *t == *o.text) return true;
  json::Value v;
  entities::detail::decode(stored, "value", v);
  return v == metric_value_to_json(*o.value);
}

// At most this many metrics' newest runs are looked up by one statement: each is a term of a
// compound SELECT, and SQLite takes at most 500 terms.
constexpr std::size_t kNewestRunsChunk = 200;

// The newest run of each of `count` metrics (each bound as device id, name), each found from the
// newest end of its index range rather than by scanning all its runs; of runs ending at the same
// time, the last inserted. Metrics without runs give no row.
std::string newest_runs_sql(std::size_t count) {
  std::string sql = "SELECT h.id, h.name, h.value, h.error FROM (";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) sql += " UNION ALL ";
    sql +=
        "SELECT (SELECT x.id FROM device_metric_history x WHERE x.device_id = ? AND x.name = ? "
        "ORDER BY x.last_observed_at DESC, x.id DESC LIMIT 1) AS newest_id";
  }
  sql += ") n JOIN device_metric_history h ON h.id = n.newest_id";
  return sql;
}

db::Value json_text_or_null(const std::optional<std::string>& text) {
  if (!text) return db::Null{db::ValueKind::Json};
  return db::Json(*text);
}

}  // namespace

awaitable<bool> MetricStore::record_poll_with(Uuid device_id, const OutcomeMap& outcomes, const db::Database&,
                                              db::Work) {
  co_await record_poll(device_id, outcomes);
  co_return false;
}

awaitable<void> SqlMetricStore::record_poll(Uuid device_id, OutcomeMap outcomes) {
  co_await record(device_id, outcomes, nullptr);
}

awaitable<bool> SqlMetricStore::record_poll_with(Uuid device_id, const OutcomeMap& outcomes,
                                                 const db::Database& also_on, db::Work also) {
  if (!db_.same_pool(also_on)) {
    co_await record(device_id, outcomes, nullptr);
    co_return false;
  }
  co_await record(device_id, outcomes, &also);
  co_return true;
}

namespace {

// Everything of the outcomes that needs no stored row, done before the writer's turn.
std::vector<PreparedOutcome> prepare_outcomes(const OutcomeMap& outcomes) {
  std::vector<PreparedOutcome> prepared;
  prepared.reserve(outcomes.size());
  for (const auto& [name, outcome] : outcomes) {
    PreparedOutcome p;
    p.name = name;
    if (const auto* v = std::get_if<MetricValue>(&outcome)) {
      p.value = v;
      p.text = metric_value_to_json_value_text(*v);
    } else {
      p.error = std::get<PollFailure>(outcome).text;
    }
    prepared.push_back(std::move(p));
  }
  return prepared;
}

// The newest run of each prepared metric that has one, by name.
db::awaitable<std::map<std::string, db::Row, std::less<>>> newest_runs(db::Executor& ex, const Uuid& device_id,
                                                                       const std::vector<PreparedOutcome>& prepared) {
  std::map<std::string, db::Row, std::less<>> runs;
  for (std::size_t from = 0; from < prepared.size(); from += kNewestRunsChunk) {
    const std::size_t count = std::min(kNewestRunsChunk, prepared.size() - from);
    db::Statement newest(newest_runs_sql(count));
    for (std::size_t i = from; i < from + count; ++i) newest.bind(device_id).bind(prepared[i].name);
    auto rows = co_await ex.query(std::move(newest));
    for (auto& r : rows) {
      auto name = r.get<std::string>("name");
      runs.insert_or_assign(std::move(name), std::move(r));
    }
  }
  co_return runs;
}

// What a failed outcome keeps of the current row: its value and polled_at, by name.
using KeptRows = std::map<std::string, std::pair<db::Value, db::Value>, std::less<>>;

// The poll's writes: the newest runs extended, the new runs, the current rows. `kept` gives
// what the failed outcomes keep of their current rows; without it the upsert keeps them itself
// (an inserted row of a failure has neither).
std::vector<db::Statement> poll_writes(const db::Dialect& dialect, const Uuid& device_id,
                                       const std::vector<PreparedOutcome>& prepared,
                                       const std::map<std::string, db::Row, std::less<>>& runs, const KeptRows* kept,
                                       TimePoint now) {
  std::vector<std::int64_t> extend;
  std::string run_values;
  std::vector<db::Value> run_params;
  std::string current_values;
  std::vector<db::Value> current_params;
  for (const auto& p : prepared) {
    auto run = runs.find(p.name);
    if (run != runs.end() && same_outcome(run->second, p)) {
      extend.push_back(run->second.get<std::int64_t>("id"));
    } else {
      run_values += run_values.empty() ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
      run_params.emplace_back(device_id);
      run_params.emplace_back(p.name);
      run_params.push_back(json_text_or_null(p.text));
      run_params.push_back(p.error ? db::Value(*p.error) : db::Value(db::Null{db::ValueKind::Text}));
      run_params.emplace_back(now);
      run_params.emplace_back(now);
    }

    current_values += current_values.empty() ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
    current_params.emplace_back(device_id);
    current_params.emplace_back(p.name);
    if (p.value) {
      current_params.push_back(json_text_or_null(p.text));
      current_params.push_back(db::Null{db::ValueKind::Text});
      current_params.emplace_back(now);
    } else {
      const auto row = kept ? kept->find(p.name) : KeptRows::const_iterator{};
      const bool found = kept && row != kept->end();
      current_params.push_back(found ? row->second.first : db::Value(db::Null{db::ValueKind::Json}));
      current_params.emplace_back(*p.error);
      current_params.push_back(found ? row->second.second : db::Value(db::Null{db::ValueKind::Timestamp}));
    }
    current_params.emplace_back(now);
  }

  std::vector<db::Statement> writes;
  if (!extend.empty()) {
    db::Statement update("UPDATE device_metric_history SET last_observed_at = ? WHERE id IN (" +
                         placeholders(extend.size()) + ")");
    update.bind(now);
    for (auto id : extend) update.bind(id);
    writes.push_back(std::move(update));
  }
  if (!run_values.empty()) {
    db::Statement insert(
        "INSERT INTO device_metric_history (device_id, name, value, error, first_observed_at, last_observed_at) "
        "VALUES " + run_values);
    for (auto& p : run_params) insert.bind(std::move(p));
    writes.push_back(std::move(insert));
  }
  constexpr std::string_view keys[] = {"device_id", "name"};
  constexpr std::string_view updates[] = {"value", "error", "polled_at", "last_attempt_at"};
  // A failure's row keeps the value and polled_at it has: the upsert keeps them where no read
  // gave them.
  const std::string upsert_clause =
      kept ? dialect.upsert_clause(keys, updates)
           : " ON CONFLICT (device_id, name) DO UPDATE SET "
             "value = CASE WHEN EXCLUDED.error IS NULL THEN EXCLUDED.value ELSE device_metrics.value END, "
             "error = EXCLUDED.error, "
             "polled_at = CASE WHEN EXCLUDED.error IS NULL THEN EXCLUDED.polled_at ELSE device_metrics.polled_at END, "
             "last_attempt_at = EXCLUDED.last_attempt_at";
  db::Statement upsert("INSERT INTO device_metrics (device_id, name, value, error, polled_at, last_attempt_at) "
                       "VALUES " + current_values + upsert_clause);
  for (auto& p : current_params) upsert.bind(std::move(p));
  writes.push_back(std::move(upsert));
  return writes;
}

}  // namespace

awaitable<void> SqlMetricStore::record(Uuid device_id, const OutcomeMap& outcomes, db::Work* also) {
  if (outcomes.empty()) {
    if (also) co_await db_.transact(std::move(*also));
    co_return;
  }
  const TimePoint now = std::chrono::system_clock::now();
  const std::vector<PreparedOutcome> prepared = prepare_outcomes(outcomes);
  std::vector<std::string_view> failed_names;
  for (const auto& p : prepared)
    if (p.error) failed_names.push_back(p.name);

  db::Work work = [&](db::Executor& tx) -> db::awaitable<void> {
    const auto runs = co_await newest_runs(tx, device_id, prepared);

    // A failed outcome keeps the current row's value and polled_at: only those rows are read.
    KeptRows kept;
    if (!failed_names.empty()) {
      db::Statement current_select("SELECT name, value, polled_at FROM device_metrics WHERE device_id = ? AND name IN (" +
                                   placeholders(failed_names.size()) + ")");
      current_select.bind(device_id);
      for (const auto& n : failed_names) current_select.bind(n);
      auto current_rows = co_await tx.query(std::move(current_select));
      for (const auto& r : current_rows) {
        auto value = r.get<std::optional<db::Json>>("value");
        auto polled_at = r.get<std::optional<TimePoint>>("polled_at");
        kept.insert_or_assign(r.get<std::string>("name"),
                              std::pair<db::Value, db::Value>(
                                  value ? db::Value(std::move(*value)) : db::Value(db::Null{db::ValueKind::Json}),
                                  polled_at ? db::Value(*polled_at) : db::Value(db::Null{db::ValueKind::Timestamp})));
      }
    }
    auto writes = poll_writes(tx.dialect(), device_id, prepared, runs, &kept, now);
    for (auto& write : writes) co_await tx.execute(std::move(write));
    if (also) co_await (*also)(tx);
  };
  co_await db_.transact(std::move(work));
}

awaitable<std::optional<std::vector<std::uint64_t>>> MetricStore::record_poll_joined(Uuid, const OutcomeMap&,
                                                                                    const db::Database&,
                                                                                    std::vector<db::Statement>) {
  co_return std::nullopt;
}

awaitable<std::optional<std::vector<std::uint64_t>>> SqlMetricStore::record_poll_joined(
    Uuid device_id, const OutcomeMap& outcomes, const db::Database& also_on, std::vector<db::Statement> also) {
  if (!db_.same_pool(also_on) || !db::joins_writes(db_.backend())) co_return std::nullopt;
  const std::size_t tail = also.size();
  std::vector<db::Statement> writes;
  if (!outcomes.empty()) {
    const TimePoint now = std::chrono::system_clock::now();
    const std::vector<PreparedOutcome> prepared = prepare_outcomes(outcomes);
    // Read on its own: the joined statement is the transaction. Only this poll writes the
    // device's runs; a clean-up that deletes the newest run meanwhile leaves its extension
    // nothing to update, as it would inside a transaction at the server's isolation.
    const auto runs = co_await newest_runs(db_, device_id, prepared);
    writes = poll_writes(db_.dialect(), device_id, prepared, runs, nullptr, now);
  }
  const std::size_t own = writes.size();
  for (auto& write : also) writes.push_back(std::move(write));
  const auto counts = co_await db::run_joined(db_, std::move(writes));
  co_return std::vector<std::uint64_t>(counts.begin() + static_cast<std::ptrdiff_t>(own),
                                       counts.begin() + static_cast<std::ptrdiff_t>(own + tail));
}

awaitable<void> SqlMetricStore::retain_metrics(Uuid device_id, std::vector<std::string> keep) {
  if (keep.size() > kInListChunk) {
    // Beyond one IN list's worth the kept names are compared here instead.
    db::Statement names("SELECT name FROM device_metrics WHERE device_id = ?");
    names.bind(device_id);
    auto rows = co_await db_.query(std::move(names));
    std::sort(keep.begin(), keep.end());
    std::vector<std::string> gone;
    for (const auto& r : rows) {
      auto n = r.get<std::string>(std::size_t{0});
      if (!std::binary_search(keep.begin(), keep.end(), n)) gone.push_back(std::move(n));
    }
    for (auto part : chunks(gone, kInListChunk)) {
      db::Statement del("DELETE FROM device_metrics WHERE device_id = ? AND name IN (" + placeholders(part.size()) + ")");
      del.bind(device_id);
      for (const auto& n : part) del.bind(n);
      co_await db_.execute(std::move(del));
    }
    co_return;
  }
  db::Statement del(keep.empty() ? std::string("DELETE FROM device_metrics WHERE device_id = ?")
                                 : "DELETE FROM device_metrics WHERE device_id = ? AND name NOT IN (" +
                                       placeholders(keep.size()) + ")");
  del.bind(device_id);
  for (auto& n : keep) del.bind(std::move(n));
  co_await db_.execute(std::move(del));
}

namespace {

// Per device, the greatest last_observed_at of the metric's runs (with a value only, when
// asked), among the listed devices.
awaitable<std::map<Uuid, TimePoint>> latest_observed_by_device(db::Database& db, const std::string& name,
                                                              const std::vector<Uuid>& ids, bool with_value_only) {
  std::map<Uuid, TimePoint> out;
  std::vector<Uuid> unique = ids;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (auto part : chunks(unique, kInListChunk)) {
    // The value is in no index: filtering every run on it would fetch each run's row. Walking each
    // device's runs from the newest instead stops at the first one with a value, usually the newest.
    db::Statement s(with_value_only
                        ? "SELECT h.device_id, (SELECT x.last_observed_at FROM device_metric_history x WHERE "
                          "x.device_id = h.device_id AND x.name = ? AND x.value IS NOT NULL ORDER BY "
                          "x.last_observed_at DESC LIMIT 1) AS max_ts FROM device_metric_history h WHERE h.name = ? "
                          "AND h.device_id IN (" + placeholders(part.size()) + ") GROUP BY h.device_id"
                        : "SELECT device_id, MAX(last_observed_at) AS max_ts FROM device_metric_history WHERE name = ? "
                          "AND device_id IN (" + placeholders(part.size()) + ") GROUP BY device_id");
    if (with_value_only) s.bind(name);
    s.bind(name);
    for (const auto& id : part) s.bind(id);
    auto rows = co_await db.query(std::move(s));
    for (const auto& r : rows) {
      auto t = r.get<std::optional<TimePoint>>("max_ts");
      if (t) out.insert_or_assign(r.get<Uuid>("device_id"), *t);
    }
  }
  co_return out;
}

}  // namespace

awaitable<std::uint64_t> SqlMetricStore::prune_history(std::string name, TimePoint cutoff, bool keep_last_attempt,
                                                       bool keep_last_success) {
  // Only what the choice needs: an expired run's value (a whole table for a table metric) is
  // neither read nor parsed, so a clean-up of a large fleet holds a few dozen bytes per run.
  db::Statement expired_select(
      "SELECT id, device_id, last_observed_at FROM device_metric_history WHERE name = ? AND last_observed_at < ?");
  expired_select.bind(name).bind(cutoff);
  auto expired_rows = co_await db_.query(std::move(expired_select));
  if (expired_rows.empty()) co_return 0;
  struct Expired {
    std::int64_t id;
    Uuid device_id;
    TimePoint last_observed_at;
  };
  std::vector<Expired> expired;
  expired.reserve(expired_rows.size());
  for (const auto& r : expired_rows)
    expired.push_back(Expired{r.get<std::int64_t>(std::size_t{0}), r.get<Uuid>(std::size_t{1}),
                              r.get<TimePoint>(std::size_t{2})});
  expired_rows = {};
  std::vector<Uuid> devices;
  devices.reserve(expired.size());
  for (const auto& r : expired) devices.push_back(r.device_id);
  auto newest = co_await latest_observed_by_device(db_, name, devices, false);
  auto newest_success = co_await latest_observed_by_device(db_, name, devices, true);
  std::vector<std::int64_t> doomed;
  for (const auto& r : expired) {
    if (keep_last_attempt) {
      auto it = newest.find(r.device_id);
      if (it != newest.end() && it->second == r.last_observed_at) continue;
    }
    if (keep_last_success) {
      auto it = newest_success.find(r.device_id);
      if (it != newest_success.end() && it->second == r.last_observed_at) continue;
    }
    doomed.push_back(r.id);
  }
  // Deleted a few hundred runs per statement: a fleet's clean-up deletes hundreds of thousands,
  // and each statement holds the database's writer (SQLite's single one; on slower storage a
  // delete of thousands of runs held it long enough to make the polls' writes late) while the
  // polls' writes wait. Between two statements theirs go first.
  constexpr std::size_t kPruneChunk = 256;
  std::uint64_t deleted = 0;
  for (auto part : chunks(doomed, kPruneChunk)) {
    db::Statement del("DELETE FROM device_metric_history WHERE id IN (" + placeholders(part.size()) + ")");
    for (auto id : part) del.bind(id);
    auto result = co_await db_.execute(std::move(del));
    deleted += result.rows_affected;
  }
  co_return deleted;
}

awaitable<HistoryPage> SqlMetricStore::history(Uuid device_id, std::string name, std::int64_t limit,
                                               std::int64_t offset, std::optional<TimePoint> since,
                                               std::optional<TimePoint> until) {
  std::string where = " FROM device_metric_history WHERE device_id = ? AND name = ?";
  if (since) where += " AND last_observed_at >= ?";
  if (until) where += " AND last_observed_at <= ?";
  auto bind_where = [&](db::Statement& s) {
    s.bind(device_id).bind(name);
    if (since) s.bind(*since);
    if (until) s.bind(*until);
  };
  db::Statement count("SELECT COUNT(*)" + where);
  bind_where(count);
  auto count_row = co_await db_.query_one(std::move(count));
  HistoryPage page;
  page.total = static_cast<std::uint64_t>(count_row.get<std::int64_t>(std::size_t{0}));
  db::Statement select("SELECT " + std::string(kHistoryColumns) + where +
                       " ORDER BY last_observed_at DESC LIMIT ? OFFSET ?");
  bind_where(select);
  select.bind(std::max<std::int64_t>(limit, 0)).bind(std::max<std::int64_t>(offset, 0));
  auto rows = co_await db_.query(std::move(select));
  for (auto& r : entities::read_rows<hist::Entity>(rows, "")) {
    MetricHistoryRun run;
    if (r.value) run.value = decode(*r.value);
    run.error = std::move(r.error);
    run.first_observed_at = r.first_observed_at;
    run.last_observed_at = r.last_observed_at;
    page.runs.push_back(std::move(run));
  }
  co_return page;
}

awaitable<std::map<std::string, MetricValue>> SqlMetricStore::current_values(Uuid device_id) {
  db::Statement s("SELECT " + std::string(kCurrentColumns) +
                  " FROM device_metrics WHERE device_id = ? AND value IS NOT NULL");
  s.bind(device_id);
  auto rows = co_await db_.query(std::move(s));
  std::map<std::string, MetricValue> out;
  for (auto& r : entities::read_rows<cur::Entity>(rows, ""))
    if (r.value) out.insert_or_assign(std::move(r.name), decode(*r.value));
  co_return out;
}

awaitable<std::vector<MetricView>> SqlMetricStore::current(Uuid device_id) {
  db::Statement s("SELECT " + std::string(kCurrentColumns) + " FROM device_metrics WHERE device_id = ?");
  s.bind(device_id);
  auto rows = co_await db_.query(std::move(s));
  co_return metric_views(rows, "");
}

awaitable<std::map<Uuid, std::vector<MetricView>>> SqlMetricStore::current_many(std::vector<Uuid> device_ids) {
  std::map<Uuid, std::vector<MetricView>> out;
  for (auto part : chunks(device_ids, kInListChunk)) {
    db::Statement s("SELECT " + std::string(kCurrentColumns) + " FROM device_metrics WHERE device_id IN (" +
                    placeholders(part.size()) + ")");
    for (const auto& id : part) s.bind(id);
    auto rows = co_await db_.query(std::move(s));
    for (auto& r : entities::read_rows<cur::Entity>(rows, "")) {
      const Uuid id = r.device_id;
      out[id].push_back(view_of(std::move(r)));
    }
  }
  co_return out;
}

awaitable<void> SqlMetricStore::delete_device(Uuid device_id) {
  db::Statement current("DELETE FROM device_metrics WHERE device_id = ?");
  current.bind(device_id);
  co_await db_.execute(std::move(current));
  db::Statement history("DELETE FROM device_metric_history WHERE device_id = ?");
  history.bind(device_id);
  co_await db_.execute(std::move(history));
}

awaitable<std::vector<NamedValue>> SqlMetricStore::current_values_by_name(std::string prefix) {
  // LIKE narrows the rows in the database, but "_" matches any character there and the case
  // may fold, so the prefix is compared again byte for byte.
  db::Statement s("SELECT " + std::string(kCurrentColumns) +
                  " FROM device_metrics WHERE name LIKE ? AND value IS NOT NULL");
  s.bind(prefix + "%");
  auto rows = co_await db_.query(std::move(s));
  std::vector<NamedValue> out;
  for (auto& r : entities::read_rows<cur::Entity>(rows, "")) {
    if (!r.value || !r.name.starts_with(prefix)) continue;
    out.push_back(NamedValue{r.device_id, std::move(r.name), decode(*r.value)});
  }
  co_return out;
}

awaitable<std::vector<std::pair<Uuid, MetricValue>>> MetricStore::current_values_of_all() {
  auto named = co_await current_values_by_name("");
  std::vector<std::pair<Uuid, MetricValue>> out;
  out.reserve(named.size());
  for (auto& n : named) out.emplace_back(n.device_id, std::move(n.value));
  co_return out;
}

awaitable<std::vector<std::pair<Uuid, MetricValue>>> SqlMetricStore::current_values_of_all() {
  // Two columns instead of the six of a current row: no names, no times to read.
  auto rows = co_await db_.query("SELECT device_id, value FROM device_metrics WHERE value IS NOT NULL");
  std::vector<std::pair<Uuid, MetricValue>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    json::Value v;
    entities::detail::decode(r.at(1), "value", v);
    out.emplace_back(r.get<Uuid>(std::size_t{0}), decode(v));
  }
  co_return out;
}

}  // namespace corvantis::devices
