#include "queue/sql_store.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>
#include <array>

#include "core/attempt.hpp"
#include "core/percent.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"
#include "db/joined_writes.hpp"
#include "entities/jobs.hpp"
#include "entities/queue_control.hpp"

namespace corvantis::queue {

namespace {

namespace ent = entities::jobs;
namespace control = entities::queue_control;

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

const std::string& job_columns(const db::Dialect& d) {
  // The list is the same for every call on one backend; built once per backend.
  static const std::array<std::string, 3> lists = {
      entities::select_list(db::Dialect(db::Backend::Postgres), ent::Entity::kColumns),
      entities::select_list(db::Dialect(db::Backend::MySql), ent::Entity::kColumns),
      entities::select_list(db::Dialect(db::Backend::Sqlite), ent::Entity::kColumns),
  };
  return lists[static_cast<std::size_t>(d.backend())];
}

// The claims' test that the kind's whole queue is not paused; binds the kind's word, then true.
// The same for every call on one backend; built once per backend.
const std::string& queue_not_paused(const db::Dialect& d) {
  static const auto build = [](db::Backend backend) {
    const db::Dialect b(backend);
    return "NOT EXISTS (SELECT 1 FROM " + b.quote(control::Entity::kTable) + " WHERE " +
           b.quote(control::name_of(control::Column::queue_type)) + " = ? AND " +
           b.quote(control::name_of(control::Column::paused)) + " = ?)";
  };
  static const std::array<std::string, 3> tests = {build(db::Backend::Postgres), build(db::Backend::MySql),
                                                    build(db::Backend::Sqlite)};
  return tests[static_cast<std::size_t>(d.backend())];
}

Job to_job(ent::Record&& r) {
  auto kind = queue_kind_from_str(r.queue_type);
  if (!kind) throw Error("unknown queue_type '" + r.queue_type + "' in DB row");
  Job j;
  j.id = r.id;
  j.queue = *kind;
  j.payload = std::move(r.payload);
  j.dedupe_key = std::move(r.dedupe_key);
  j.state = job_state_from_db(r.state);
  j.attempts = r.attempts;
  j.max_attempts = r.max_attempts;
  j.locked_by = std::move(r.locked_by);
  j.locked_at = r.locked_at;
  j.last_error = std::move(r.last_error);
  j.result = std::move(r.result);
  j.created_at = r.created_at;
  j.updated_at = r.updated_at;
  j.paused = r.paused;
  return j;
}

// "?, ?, ?" with one placeholder per id.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Whether a finished operator action still blocks a new one: the same action word (or
// neither names one) within the repeat window.
bool same_action(const json::Value& a, const json::Value& b) {
  const json::Value* x = a.is_object() ? a.find("action") : nullptr;
  const json::Value* y = b.is_object() ? b.find("action") : nullptr;
  if (!x && !y) return true;
  if (!x || !y) return false;
  return *x == *y;
}

}  // namespace

std::string_view as_str(JobState state) noexcept {
  switch (state) {
    case JobState::Pending: return "pending";
    case JobState::InProgress: return "in_progress";
    case JobState::Failed: return "failed";
    case JobState::Done: return "done";
    case JobState::Cancelled: return "cancelled";
  }
  return "pending";
}

JobState job_state_from_db(std::string_view text) noexcept {
  if (text == "in_progress") return JobState::InProgress;
  if (text == "failed") return JobState::Failed;
  if (text == "done") return JobState::Done;
  if (text == "cancelled") return JobState::Cancelled;
  return JobState::Pending;
}

// ---- idle queues ---------------------------------------------------------------------------------

std::uint64_t IdleQueues::writes(QueueKind kind) const noexcept {
  return writes_[static_cast<std::size_t>(kind)].load(std::memory_order_acquire);
}

IdleQueues::Lookout IdleQueues::lookout(QueueKind kind, std::uint64_t writes) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  const Empty& e = empty_[static_cast<std::size_t>(kind)];
  if (!e.known || e.writes != writes) return Lookout::Claim;
  return now - e.since < max_age_ ? Lookout::KnownEmpty : Lookout::Recheck;
}

void IdleQueues::found_empty(QueueKind kind, std::uint64_t writes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A write that ended since the claim began may have added what the claim could not see; the
  // next claim asks again (its write count no longer matches).
  empty_[static_cast<std::size_t>(kind)] = Empty{true, writes, now};
}

void IdleQueues::changed(QueueKind kind) noexcept {
  const auto k = static_cast<std::size_t>(kind);
  // Counted before the waiters are looked at: a worker about to wait either sees the new count
  // or is already in line to be woken.
  writes_[k].fetch_add(1, std::memory_order_acq_rel);
  wake_one(k);
}

void IdleQueues::changed_all() noexcept {
  for (auto& w : writes_) w.fetch_add(1, std::memory_order_acq_rel);
  for (std::size_t k = 0; k < kQueueKindCount; ++k) wake_one(k);
}

void IdleQueues::wake_one(std::size_t kind) noexcept {
  std::shared_ptr<corvantis::detail::WakeSignal> front;
  {
    std::lock_guard lock(mutex_);
    auto& line = waiters_[kind];
    if (line.empty()) return;
    front = std::move(line.front());
    line.pop_front();
  }
  corvantis::detail::wake(*front);
}

awaitable<void> IdleQueues::wait_for_write(QueueKind kind, std::chrono::steady_clock::duration longest,
                                           std::stop_token stop) {
  if (stop.stop_requested()) co_return;
  const auto k = static_cast<std::size_t>(kind);
  auto signal = corvantis::detail::make_wake_signal(co_await boost::asio::this_coro::executor);
  bool waits = false;
  {
    std::lock_guard lock(mutex_);
    const Empty& e = empty_[k];
    if (e.known && e.writes == writes_[k].load(std::memory_order_acquire)) {
      waiters_[k].push_back(signal);
      waits = true;
    }
  }
  if (!waits) co_return;
  std::exception_ptr cancelled;
  try {
    co_await sleep_until_woken(signal, longest, std::move(stop));
  } catch (...) {
    cancelled = std::current_exception();
  }
  {
    // Still in line after a timeout, a stop or a cancellation; a woken waiter was taken out.
    std::lock_guard lock(mutex_);
    auto& line = waiters_[k];
    line.erase(std::remove(line.begin(), line.end(), signal), line.end());
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

namespace {

// Tells the idle queues about a write when the write's scope ends, however it ends: a write
// that failed may still have committed (a lost answer), so it counts too.
class ChangedOnExit {
 public:
  ChangedOnExit(IdleQueues& idle, std::optional<QueueKind> kind) : idle_(idle), kind_(kind) {}
  ChangedOnExit(const ChangedOnExit&) = delete;
  ChangedOnExit& operator=(const ChangedOnExit&) = delete;
  ~ChangedOnExit() {
    if (!armed_) return;
    if (kind_) idle_.changed(*kind_);
    else idle_.changed_all();
  }
  // The write made nothing claimable (a duplicate, nothing reclaimed).
  void nothing_changed() noexcept { armed_ = false; }

 private:
  IdleQueues& idle_;
  std::optional<QueueKind> kind_;
  bool armed_ = true;
};

}  // namespace

std::vector<Job> jobs_from_rows(const std::vector<db::Row>& rows) {
  auto records = entities::read_rows<ent::Entity>(rows, "");
  std::vector<Job> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(to_job(std::move(r)));
  return out;
}

namespace {

// The jobs that hold a key: live ones (pending or running), or only those still waiting.
constexpr std::string_view kLiveStates = "(state = 'pending' OR state = 'in_progress')";
constexpr std::string_view kWaitingStates = "state = 'pending'";
std::string_view holding_states(bool waiting_only) { return waiting_only ? kWaitingStates : kLiveStates; }

// Whether a live job (or, for operator actions, a recent identical one that ran to its end)
// already holds the key; `waiting_only`: whether a job still waiting holds it. A cancelled
// action never ran, so it blocks nothing.
awaitable<bool> is_duplicate(db::Executor& ex, QueueKind kind, const json::Value& payload, const std::string& key,
                             bool waiting_only = false) {
  const std::string_view kind_text = as_str(kind);
  if (kind == QueueKind::OperatorAction && !waiting_only) {
    const auto since = now() - kOperatorActionRepeatWindow;
    db::Statement s(
        "SELECT state, payload FROM jobs WHERE queue_type = ? AND dedupe_key = ? AND "
        "(state = 'pending' OR state = 'in_progress' OR ((state = 'done' OR state = 'failed') AND created_at >= ?))");
    s.bind(kind_text).bind(key).bind(since);
    auto rows = co_await ex.query(std::move(s));
    for (const auto& row : rows) {
      const auto state = row.get<std::string>("state");
      if (state != "done" && state != "failed") co_return true;
      json::Value stored;
      entities::detail::decode(row.at(1), "payload", stored);
      if (same_action(stored, payload)) co_return true;
    }
    co_return false;
  }
  db::Statement s("SELECT id FROM jobs WHERE queue_type = ? AND dedupe_key = ? AND " +
                  std::string(holding_states(waiting_only)) + " LIMIT 1");
  s.bind(kind_text).bind(key);
  auto found = co_await ex.query_optional(std::move(s));
  co_return found.has_value();
}

// The columns of a new job's row and the values of a pending one, bound in that order.
constexpr std::string_view kJobInsertColumns =
    "INSERT INTO jobs (queue_type, payload, dedupe_key, state, attempts, max_attempts, locked_by, locked_at, "
    "last_error, result, created_at, updated_at, paused) ";
constexpr std::string_view kPendingJobValues = "?, ?, ?, 'pending', 0, ?, ?, ?, ?, ?, ?, ?, ?";

void bind_pending_job(db::Statement& ins, QueueKind kind, const json::Value& payload,
                      const std::optional<std::string>& dedupe_key) {
  const auto at = now();
  ins.bind(as_str(kind))
      .bind(db::Json(json::write(payload)))
      .bind(dedupe_key)
      .bind(max_attempts_for(kind))
      .bind(db::Null{db::ValueKind::Text})
      .bind(db::Null{db::ValueKind::Timestamp})
      .bind(db::Null{db::ValueKind::Text})
      .bind(db::Null{db::ValueKind::Json})
      .bind(at)
      .bind(at)
      .bind(false);
}

// The insert of `rows` pending jobs in one statement, each bound with bind_pending_job.
std::string pending_jobs_insert_sql(std::size_t rows) {
  std::string sql(kJobInsertColumns);
  sql += "VALUES ";
  for (std::size_t i = 0; i < rows; ++i) {
    sql += i ? ", (" : "(";
    sql += kPendingJobValues;
    sql += ")";
  }
  return sql;
}

// The insert of one pending job, with its id back where asked.
db::Statement job_insert(QueueKind kind, const json::Value& payload, const std::optional<std::string>& dedupe_key,
                         bool returning) {
  db::Statement ins(pending_jobs_insert_sql(1) + (returning ? " RETURNING id" : ""));
  bind_pending_job(ins, kind, payload, dedupe_key);
  return ins;
}

// The insert of one pending job under `key` unless a job of the kind holding it still waits,
// as one statement that another can join (db::run_joined): a closing write's follow-up that
// reads its input when it runs. The check is the statement's own snapshot, not serialised with
// other enqueues of the key: two closing writes of one device at the same moment may both
// insert, which leaves one extra job, never a growing backlog.
db::Statement job_insert_unless_waiting(QueueKind kind, const json::Value& payload, const std::string& key) {
  db::Statement ins(std::string(kJobInsertColumns) + "SELECT " + std::string(kPendingJobValues) +
                    " WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE queue_type = ? AND dedupe_key = ? AND " +
                    std::string(kWaitingStates) + ")");
  bind_pending_job(ins, kind, payload, key);
  ins.bind(as_str(kind)).bind(key);
  return ins;
}

awaitable<std::int64_t> insert_job(db::Executor& ex, QueueKind kind, const json::Value& payload,
                                   const std::optional<std::string>& dedupe_key) {
  const bool returning = ex.backend() == db::Backend::Postgres;
  auto result = co_await ex.run(job_insert(kind, payload, dedupe_key, returning));
  if (returning) {
    if (result.rows.empty()) throw Error("insert of a job returned no id");
    co_return result.rows.front().get<std::int64_t>(std::size_t{0});
  }
  if (!result.exec.last_insert_id) throw Error("insert of a job returned no id");
  co_return *result.exec.last_insert_id;
}

// SQLite: inserts the pending job unless a live job of the kind (`waiting_only`: one still
// waiting) holds the key; none when one does.
// The key's own index, named: with `state = 'pending'` alone SQLite's planner takes the claim
// index (kind and state), which walks every waiting job of the kind for each insert; an
// evaluation backlog of thousands then made every poll's closing write walk thousands of rows
// inside the writer's turn.
awaitable<std::optional<std::int64_t>> insert_unless_live(db::Executor& ex, QueueKind kind, const json::Value& payload,
                                                          const std::string& key, bool waiting_only) {
  const auto at = now();
  db::Statement ins(
      "INSERT INTO jobs (queue_type, payload, dedupe_key, state, attempts, max_attempts, locked_by, locked_at, "
      "last_error, result, created_at, updated_at, paused) "
      "SELECT ?, ?, ?, 'pending', 0, ?, NULL, NULL, NULL, NULL, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM jobs "
      "INDEXED BY idx_jobs_dedupe WHERE queue_type = ? AND dedupe_key = ? AND " +
      std::string(holding_states(waiting_only)) + ")");
  ins.bind(as_str(kind)).bind(db::Json(json::write(payload))).bind(key).bind(max_attempts_for(kind));
  ins.bind(at).bind(at).bind(false).bind(as_str(kind)).bind(key);
  auto result = co_await ex.run(std::move(ins));
  if (result.exec.rows_affected == 0) co_return std::nullopt;
  if (!result.exec.last_insert_id) throw Error("insert of a job returned no id");
  co_return *result.exec.last_insert_id;
}

// A stable 64-bit name of (kind, key) for the database's own locks (FNV-1a). Two keys that
// share a name only wait for each other; they never merge.
std::uint64_t dedupe_lock_hash(QueueKind kind, const std::string& key) {
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ULL;
  };
  for (char c : as_str(kind)) mix(static_cast<unsigned char>(c));
  mix(0);
  for (char c : key) mix(static_cast<unsigned char>(c));
  return h;
}

// How long a MySQL enqueue waits for another enqueue of the same key before it fails.
constexpr int kDedupeLockWaitSecs = 30;

}  // namespace

awaitable<std::optional<std::int64_t>> SqlQueueStore::enqueue(QueueKind kind, json::Value payload,
                                                              std::optional<std::string> dedupe_key) {
  ChangedOnExit changed(idle_, kind);
  auto id = co_await insert(kind, std::move(payload), std::move(dedupe_key));
  if (!id) changed.nothing_changed();
  co_return id;
}

awaitable<std::optional<std::int64_t>> SqlQueueStore::enqueue_unless_waiting(QueueKind kind, json::Value payload,
                                                                             std::string key) {
  ChangedOnExit changed(idle_, kind);
  auto id = co_await insert(kind, std::move(payload), std::move(key), true);
  if (!id) changed.nothing_changed();
  co_return id;
}

awaitable<std::optional<std::int64_t>> SqlQueueStore::enqueue_within(db::Executor& tx, QueueKind kind,
                                                                     const json::Value& payload,
                                                                     const std::optional<std::string>& waiting_key) {
  if (!waiting_key) co_return co_await insert_job(tx, kind, payload, std::nullopt);
  switch (tx.backend()) {
    case db::Backend::Sqlite: co_return co_await insert_unless_live(tx, kind, payload, *waiting_key, true);
    case db::Backend::Postgres: {
      // Released with the unit's transaction, as the lock of a plain enqueue of the key is.
      db::Statement lock("SELECT pg_advisory_xact_lock(?)");
      lock.bind(static_cast<std::int64_t>(dedupe_lock_hash(kind, *waiting_key)));
      co_await tx.execute(std::move(lock));
      break;
    }
    case db::Backend::MySql: break;
  }
  const bool waiting = co_await is_duplicate(tx, kind, payload, *waiting_key, true);
  if (waiting) co_return std::nullopt;
  co_return co_await insert_job(tx, kind, payload, waiting_key);
}

awaitable<std::optional<std::int64_t>> SqlQueueStore::insert(QueueKind kind, json::Value payload,
                                                             std::optional<std::string> dedupe_key,
                                                             bool waiting_only) {
  if (!dedupe_key) co_return co_await insert_job(db_, kind, payload, dedupe_key);
  if (db_.backend() == db::Backend::Sqlite && (kind != QueueKind::OperatorAction || waiting_only)) {
    // The check and the insert as one statement, atomic under SQLite's write lock; keyed
    // enqueues of many producers then share the commits of the database's write batches.
    co_return co_await insert_unless_live(db_, kind, payload, *dedupe_key, waiting_only);
  }

  // The check and the insert must not interleave with another enqueue of the same key, or both
  // would insert. Each backend serialises them with what it has: a transaction-scoped advisory
  // lock on PostgreSQL, a named lock held until the insert is committed on MySQL, and the write
  // lock that SQLite's immediate transaction takes at once.
  const std::uint64_t hash = dedupe_lock_hash(kind, *dedupe_key);
  auto tx = co_await db_.begin();
  switch (db_.backend()) {
    case db::Backend::Postgres: {
      db::Statement lock("SELECT pg_advisory_xact_lock(?)");
      lock.bind(static_cast<std::int64_t>(hash));
      co_await tx.execute(std::move(lock));
      break;
    }
    case db::Backend::MySql: {
      // A named lock outlives the transaction, so it is released only after the insert has been
      // committed; the statements run in autocommit mode. Should anything fail on the way, the
      // unfinished transaction object closes its connection, which frees the lock.
      co_await tx.run_script("COMMIT");
      db::Statement lock("SELECT GET_LOCK(?, ?)");
      lock.bind("corvantis_jobs_" + text::hex_u64(hash)).bind(kDedupeLockWaitSecs);
      auto got = co_await tx.query_one(std::move(lock));
      if (got.get<std::optional<std::int64_t>>(std::size_t{0}) != 1) {
        throw Error("timed out waiting for another enqueue of the same job key");
      }
      break;
    }
    case db::Backend::Sqlite: break;
  }

  std::optional<std::int64_t> id;
  const bool duplicate = co_await is_duplicate(tx, kind, payload, *dedupe_key, waiting_only);
  if (!duplicate) id = co_await insert_job(tx, kind, payload, dedupe_key);

  if (db_.backend() == db::Backend::MySql) {
    db::Statement unlock("DO RELEASE_LOCK(?)");
    unlock.bind("corvantis_jobs_" + text::hex_u64(hash));
    co_await tx.execute(std::move(unlock));
  }
  co_await tx.commit();
  co_return id;
}

awaitable<void> QueueConsumer::wait_for_work(QueueKind, std::chrono::steady_clock::duration longest,
                                             std::stop_token stop) {
  co_await sleep_unless_stopped(longest, std::move(stop));
}

awaitable<std::optional<std::int64_t>> QueueProducer::enqueue_unless_waiting(QueueKind kind, json::Value payload,
                                                                             std::string key) {
  std::optional<std::string> dedupe_key = std::move(key);
  co_return co_await enqueue(kind, std::move(payload), std::move(dedupe_key));
}

awaitable<std::vector<FailedJob>> QueueProducer::enqueue_batch(QueueKind kind, std::vector<KeyedJob> jobs) {
  std::vector<FailedJob> failed;
  for (auto& job : jobs) {
    const auto enqueued = co_await attempt(enqueue(kind, std::move(job.payload), job.dedupe_key));
    if (!enqueued) failed.push_back(FailedJob{std::move(job.dedupe_key), enqueued.error().message()});
  }
  co_return failed;
}

awaitable<std::vector<std::int64_t>> QueueProducer::enqueue_unkeyed(QueueKind kind, std::vector<json::Value> payloads) {
  std::vector<std::int64_t> ids;
  ids.reserve(payloads.size());
  for (auto& payload : payloads) {
    const auto id = co_await enqueue(kind, std::move(payload), std::nullopt);
    if (!id) throw Error("an enqueue without a key returned no id");
    ids.push_back(*id);
  }
  co_return ids;
}

namespace {

// Jobs per statement group of a batch: well inside every backend's limit on bound parameters.
constexpr std::size_t kBatchChunk = 200;

// One chunk of a batch in one transaction: the same per-key locks a single enqueue takes (in
// one order, so two batches cannot deadlock), one query for the keys already live, one insert
// of the rest.
awaitable<void> enqueue_chunk(db::Database& db, QueueKind kind, const std::vector<KeyedJob>& chunk) {
  std::vector<const KeyedJob*> jobs;
  {
    std::set<std::string_view> seen;
    for (const auto& j : chunk)
      if (seen.insert(j.dedupe_key).second) jobs.push_back(&j);
  }
  if (jobs.empty()) co_return;
  const std::string_view kind_text = as_str(kind);
  auto tx = co_await db.begin();
  std::vector<std::string> lock_names;
  switch (db.backend()) {
    case db::Backend::Postgres: {
      std::vector<std::int64_t> hashes;
      for (const auto* j : jobs) hashes.push_back(static_cast<std::int64_t>(dedupe_lock_hash(kind, j->dedupe_key)));
      std::sort(hashes.begin(), hashes.end());
      std::string sql = "SELECT pg_advisory_xact_lock(h) FROM (SELECT h FROM (VALUES (CAST(? AS bigint))";
      for (std::size_t i = 1; i < hashes.size(); ++i) sql += ", (?)";
      sql += ") AS t(h) ORDER BY h) AS s";
      db::Statement lock(std::move(sql));
      for (auto h : hashes) lock.bind(h);
      co_await tx.query(std::move(lock));
      break;
    }
    case db::Backend::MySql: {
      co_await tx.run_script("COMMIT");
      for (const auto* j : jobs) lock_names.push_back("corvantis_jobs_" + text::hex_u64(dedupe_lock_hash(kind, j->dedupe_key)));
      std::sort(lock_names.begin(), lock_names.end());
      lock_names.erase(std::unique(lock_names.begin(), lock_names.end()), lock_names.end());
      std::string sql = "SELECT ";
      for (std::size_t i = 0; i < lock_names.size(); ++i) sql += i ? ", GET_LOCK(?, ?)" : "GET_LOCK(?, ?)";
      db::Statement lock(std::move(sql));
      for (const auto& n : lock_names) lock.bind(n).bind(kDedupeLockWaitSecs);
      auto got = co_await tx.query_one(std::move(lock));
      for (std::size_t i = 0; i < lock_names.size(); ++i)
        if (got.get<std::optional<std::int64_t>>(i) != 1)
          throw Error("timed out waiting for another enqueue of the same job key");
      break;
    }
    case db::Backend::Sqlite: break;
  }

  std::string sql = "SELECT dedupe_key FROM jobs WHERE queue_type = ? AND (state = 'pending' OR state = 'in_progress') "
                    "AND dedupe_key IN (?";
  for (std::size_t i = 1; i < jobs.size(); ++i) sql += ", ?";
  sql += ")";
  db::Statement live(std::move(sql));
  live.bind(kind_text);
  for (const auto* j : jobs) live.bind(j->dedupe_key);
  std::set<std::string> taken;
  auto live_rows = co_await tx.query(std::move(live));
  for (const auto& row : live_rows) taken.insert(row.get<std::string>(std::size_t{0}));

  std::vector<const KeyedJob*> fresh;
  for (const auto* j : jobs)
    if (!taken.contains(j->dedupe_key)) fresh.push_back(j);
  if (!fresh.empty()) {
    db::Statement s(pending_jobs_insert_sql(fresh.size()));
    for (const auto* j : fresh) bind_pending_job(s, kind, j->payload, j->dedupe_key);
    co_await tx.execute(std::move(s));
  }
  if (db.backend() == db::Backend::MySql) co_await tx.run_script("DO RELEASE_ALL_LOCKS()");
  co_await tx.commit();
}

}  // namespace

awaitable<std::vector<FailedJob>> SqlQueueStore::enqueue_batch(QueueKind kind, std::vector<KeyedJob> jobs) {
  ChangedOnExit changed(idle_, kind);
  // Operator actions compare payloads within their repeat window: one by one.
  if (kind == QueueKind::OperatorAction) co_return co_await QueueStore::enqueue_batch(kind, std::move(jobs));
  std::vector<FailedJob> failed;
  for (std::size_t start = 0; start < jobs.size(); start += kBatchChunk) {
    const std::size_t end = std::min(jobs.size(), start + kBatchChunk);
    std::vector<KeyedJob> chunk(std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(end)));
    const auto sent = co_await attempt(enqueue_chunk(db_, kind, chunk));
    if (!sent) {
      // Whatever failed (a lock timeout, a lost connection, one bad row), each job gets its own chance.
      auto more = co_await QueueStore::enqueue_batch(kind, std::move(chunk));
      for (auto& f : more) failed.push_back(std::move(f));
    }
  }
  co_return failed;
}

awaitable<std::vector<std::int64_t>> SqlQueueStore::enqueue_unkeyed(QueueKind kind, std::vector<json::Value> payloads) {
  std::vector<std::int64_t> ids;
  if (payloads.empty()) co_return ids;
  ChangedOnExit changed(idle_, kind);
  ids.reserve(payloads.size());
  auto tx = co_await db_.begin();
  if (db_.backend() == db::Backend::Postgres) {
    // One statement per chunk. A sequence hands out its values in the order the VALUES rows are
    // inserted, so the ids sorted are the payloads' ids in order.
    for (std::size_t start = 0; start < payloads.size(); start += kBatchChunk) {
      const std::size_t end = std::min(payloads.size(), start + kBatchChunk);
      db::Statement ins(pending_jobs_insert_sql(end - start) + " RETURNING id");
      for (std::size_t i = start; i < end; ++i) bind_pending_job(ins, kind, payloads[i], std::nullopt);
      auto result = co_await tx.run(std::move(ins));
      if (result.rows.size() != end - start) throw Error("insert of jobs returned too few ids");
      std::vector<std::int64_t> chunk;
      chunk.reserve(result.rows.size());
      for (const auto& row : result.rows) chunk.push_back(row.get<std::int64_t>(std::size_t{0}));
      std::sort(chunk.begin(), chunk.end());
      ids.insert(ids.end(), chunk.begin(), chunk.end());
    }
  } else {
    // SQLite's and MySQL's ids come back one insert at a time; the one transaction still makes
    // a single commit (and on SQLite a single turn of the writer) of the batch.
    for (const auto& payload : payloads) ids.push_back(co_await insert_job(tx, kind, payload, std::nullopt));
  }
  co_await tx.commit();
  co_return ids;
}

awaitable<bool> SqlQueueStore::is_paused(QueueKind kind) {
  std::vector<db::Value> key;
  key.emplace_back(std::string(as_str(kind)));
  // A kind without a row is not paused.
  auto row = co_await entities::find<control::Entity>(db_, std::move(key));
  co_return row && row->paused;
}

awaitable<void> SqlQueueStore::set_paused(QueueKind kind, bool paused) {
  ChangedOnExit changed(idle_, kind);
  static constexpr std::array<control::Column, 1> kUpdated{control::Column::paused};
  control::Record r;
  r.queue_type = std::string(as_str(kind));
  r.paused = paused;
  control::ActiveRecord row(std::move(r));
  co_await entities::upsert(db_, std::move(row), kUpdated);
}

awaitable<std::vector<Job>> SqlQueueStore::claim(QueueKind kind, std::string worker_id, std::int64_t limit) {
  std::vector<Job> out;
  if (limit < 1) co_return out;
  // Read before any statement: a write that ends after this point makes the answer below stale.
  const std::uint64_t writes = idle_.writes(kind);
  const auto lookout = idle_.lookout(kind, writes);
  if (lookout == IdleQueues::Lookout::KnownEmpty) co_return out;
  std::exception_ptr failure;
  try {
    out = co_await claim_rows(kind, std::move(worker_id), limit, lookout == IdleQueues::Lookout::Recheck);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A claim that failed half-way may have left rows behind that another claim skipped.
    idle_.changed(kind);
    std::rethrow_exception(failure);
  }
  if (out.empty()) idle_.found_empty(kind, writes);
  co_return out;
}

awaitable<std::vector<Job>> SqlQueueStore::claim_rows(QueueKind kind, std::string worker_id, std::int64_t limit,
                                                      bool read_first) {
  std::vector<Job> out;
  const auto d = db_.dialect();
  const auto at = now();

  if (d.backend() == db::Backend::Postgres) {
    // One statement does the whole claim: the pause test, the locking pick of the lowest
    // pending ids (skipping rows another claim holds), the update computed by the database and
    // the claimed rows back. A single statement is its own transaction, so the batch is taken
    // whole or not at all, at a fraction of the round trips of the step-by-step form.
    //
    // The statement is prepared once and then runs on a plan made without its values, which
    // must stay cheap however the queue looks. Two things keep it so. The limit is written into
    // the text: bound, the planner guesses at a tenth of the table and joins the update by
    // reading all of it. And the kind is compared as one element of a list, ordered by kind
    // then id (the same order, as the kind is one): the claim index gives that order at once,
    // whereas with a plain equality the order is by id alone, which the primary key gives
    // too, and the planner then walked the table in id order through every row of other kinds
    // and every dead version claims and completions leave behind, hundreds of pages a claim.
    db::Statement s(
        "WITH picked AS MATERIALIZED (SELECT id AS picked_id FROM jobs "
        "WHERE queue_type = ANY(ARRAY[?]) AND state = 'pending' AND paused = ? AND " +
        queue_not_paused(d) + " ORDER BY queue_type, id LIMIT " + std::to_string(limit) +
        " FOR UPDATE OF jobs SKIP LOCKED) "
        "UPDATE jobs SET state = 'in_progress', locked_by = ?, locked_at = ?, attempts = attempts + 1, "
        "updated_at = ? FROM picked WHERE jobs.id = picked.picked_id RETURNING " +
        entities::select_list(d, ent::Entity::kColumns, "jobs"));
    s.bind(as_str(kind)).bind(false).bind(as_str(kind)).bind(true);
    s.bind(worker_id).bind(at).bind(at);
    auto rows = co_await db_.query(std::move(s));
    out = jobs_from_rows(rows);
    std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    co_return out;
  }

  if (d.backend() == db::Backend::Sqlite) {
    // SQLite's claim takes the database's single write lock, so idle workers checking an empty
    // queue would queue up for it behind each other and behind real writers. Such a check reads
    // first, which also answers whether the queue is paused. After a write of the kind the
    // claim goes straight to the writer: under load nearly every claim follows one, and the
    // read would only repeat what the claim finds (at the cost of a read transaction, whose
    // pages come from the file again after every commit).
    if (read_first) {
      db::Statement any("SELECT id FROM jobs WHERE queue_type = ? AND state = 'pending' AND paused = ? AND " +
                        queue_not_paused(d) + " LIMIT 1");
      any.bind(as_str(kind)).bind(false).bind(as_str(kind)).bind(true);
      auto found = co_await db_.query_optional(std::move(any));
      if (!found) co_return out;
    }
    // One statement picks and updates: a statement is atomic under SQLite's write lock, and the
    // claims of many workers then share the commits of the database's write batches. The pause
    // is tested again inside it, so a pause that lands after the read above still holds.
    db::Statement s("UPDATE jobs SET state = 'in_progress', locked_by = ?, locked_at = ?, attempts = attempts + 1, "
                    "updated_at = ? WHERE id IN (SELECT id FROM jobs WHERE queue_type = ? AND state = 'pending' "
                    "AND paused = ? AND " +
                    queue_not_paused(d) + " ORDER BY id LIMIT ?) RETURNING " +
                    job_columns(d));
    s.bind(worker_id).bind(at).bind(at).bind(as_str(kind)).bind(false).bind(as_str(kind)).bind(true).bind(limit);
    auto rows = co_await db_.query(std::move(s));
    out = jobs_from_rows(rows);
    std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    co_return out;
  }
  const bool paused = co_await is_paused(kind);
  if (paused) co_return out;
  auto tx = co_await db_.begin();
  if (d.backend() == db::Backend::MySql) {
    // Under MariaDB's default isolation the locking pick also takes gap locks on the claim
    // index, and the update's index insertions then wait on the gaps other claims hold: with
    // dozens of workers claims queue up behind each other for the lock wait timeout. Read
    // committed locks only the rows picked, which is all the claim needs.
    co_await tx.run_script("COMMIT; SET TRANSACTION ISOLATION LEVEL READ COMMITTED; START TRANSACTION");
  }
  db::Statement pick("SELECT id FROM jobs WHERE queue_type = ? AND state = 'pending' AND paused = ? "
                     "ORDER BY id LIMIT ?" +
                     std::string(d.for_update_skip_locked()));
  pick.bind(as_str(kind)).bind(false).bind(limit);
  auto picked = co_await tx.query(std::move(pick));
  if (picked.empty()) {
    co_await tx.commit();
    co_return out;
  }
  std::vector<std::int64_t> ids;
  ids.reserve(picked.size());
  for (const auto& r : picked) ids.push_back(r.get<std::int64_t>(std::size_t{0}));

  db::Statement upd("UPDATE jobs SET state = 'in_progress', locked_by = ?, locked_at = ?, "
                    "attempts = attempts + 1, updated_at = ? WHERE id IN (" +
                    placeholders(ids.size()) + ")");
  upd.bind(worker_id).bind(at).bind(at);
  for (auto id : ids) upd.bind(id);
  co_await tx.execute(std::move(upd));

  db::Statement back("SELECT " + job_columns(d) + " FROM jobs WHERE id IN (" + placeholders(ids.size()) +
                     ") ORDER BY id");
  for (auto id : ids) back.bind(id);
  auto rows = co_await tx.query(std::move(back));
  co_await tx.commit();
  out = jobs_from_rows(rows);
  co_return out;
}

awaitable<std::optional<Job>> SqlQueueStore::get_job(std::int64_t id) {
  db::Statement s("SELECT " + job_columns(db_.dialect()) + " FROM jobs WHERE id = ?");
  s.bind(id);
  auto rows = co_await db_.query(std::move(s));
  if (rows.empty()) co_return std::nullopt;
  auto jobs = jobs_from_rows(rows);
  co_return std::move(jobs.front());
}

awaitable<void> SqlQueueStore::complete(std::int64_t id) { co_await complete_on(db_, id); }

namespace {

// A completion's first statement: every kind but operator actions leaves no trace, so the
// common case is this one delete; only when it matched nothing can the row be an operator
// action (or gone).
db::Statement completion_delete(std::int64_t id) {
  db::Statement del("DELETE FROM jobs WHERE id = ? AND queue_type <> ?");
  del.bind(id).bind(as_str(QueueKind::OperatorAction));
  return del;
}

}  // namespace

awaitable<void> SqlQueueStore::complete_on(db::Executor& ex, std::int64_t id) {
  auto deleted = co_await ex.execute(completion_delete(id));
  if (deleted.rows_affected > 0) co_return;

  // Operator actions stay as "done" so the device views can show their outcome; old finished
  // ones are purged here rather than by a loop of their own.
  db::Statement done("UPDATE jobs SET state = 'done', updated_at = ? WHERE id = ? AND queue_type = ?");
  done.bind(now()).bind(id).bind(as_str(QueueKind::OperatorAction));
  auto updated = co_await ex.execute(std::move(done));
  if (updated.rows_affected == 0) co_return;
  db::Statement purge(
      "DELETE FROM jobs WHERE queue_type = ? AND state IN ('done', 'cancelled', 'failed') AND updated_at < ?");
  purge.bind(as_str(QueueKind::OperatorAction)).bind(now() - kOperatorActionRetention);
  co_await ex.execute(std::move(purge));
}

awaitable<std::optional<bool>> SqlQueueStore::write_joined(ClosingWrite& write,
                                                          std::optional<std::int64_t> complete_id) {
  if (!write.joined || !db::joins_writes(db_.backend())) co_return std::nullopt;
  std::vector<db::Statement> also;
  also.reserve(write.follow_ups.size() + 1);
  // A follow-up under a waiting key is absorbed by a job of its kind still waiting with it, as
  // in the unit of work: however the writes go, at most one evaluation per device waits.
  for (const auto& job : write.follow_ups) {
    if (job.waiting_key) {
      also.push_back(job_insert_unless_waiting(job.kind, job.payload, *job.waiting_key));
    } else {
      also.push_back(job_insert(job.kind, job.payload, std::nullopt, false));
    }
  }
  if (complete_id) also.push_back(completion_delete(*complete_id));
  const auto counts = co_await write.joined(db_, std::move(also));
  if (!counts) co_return std::nullopt;
  co_return complete_id && (counts->empty() || counts->back() == 0);
}

awaitable<void> SqlQueueStore::fail(std::int64_t id, std::string error) {
  ChangedOnExit changed(idle_, std::nullopt);
  db::Statement read("SELECT attempts, max_attempts FROM jobs WHERE id = ?");
  read.bind(id);
  auto row = co_await db_.query_optional(std::move(read));
  if (!row) co_return;
  const auto attempts = row->get<std::int32_t>(std::size_t{0});
  const auto max_attempts = row->get<std::int32_t>(std::size_t{1});
  if (attempts < max_attempts) {
    db::Statement s(
        "UPDATE jobs SET state = 'pending', locked_by = NULL, locked_at = NULL, last_error = ?, updated_at = ? "
        "WHERE id = ?");
    s.bind(std::move(error)).bind(now()).bind(id);
    co_await db_.execute(std::move(s));
  } else {
    db::Statement s("UPDATE jobs SET state = 'failed', last_error = ?, updated_at = ? WHERE id = ?");
    s.bind(std::move(error)).bind(now()).bind(id);
    co_await db_.execute(std::move(s));
  }
}

awaitable<std::uint64_t> SqlQueueStore::reclaim_stale(std::chrono::seconds stale_after) {
  const auto first = now();
  // A duration reaching back before 1970 would overflow the time arithmetic; no lease can be
  // older than that, so the cut-off is bounded there.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(first.time_since_epoch());
  const auto cutoff = stale_after.count() < 0 ? first
                      : stale_after >= since_epoch ? Timestamp{}
                                                   : first - stale_after;
  ChangedOnExit changed(idle_, std::nullopt);
  db::Statement s(
      "UPDATE jobs SET state = 'pending', locked_by = NULL, locked_at = NULL, updated_at = ? "
      "WHERE state = 'in_progress' AND locked_at < ?");
  s.bind(now()).bind(cutoff);
  auto r = co_await db_.execute(std::move(s));
  if (r.rows_affected == 0) changed.nothing_changed();
  co_return r.rows_affected;
}

awaitable<void> SqlQueueStore::wait_for_work(QueueKind kind, std::chrono::steady_clock::duration longest,
                                             std::stop_token stop) {
  co_await idle_.wait_for_write(kind, longest, std::move(stop));
}

awaitable<QueueStats> SqlQueueStore::queue_stats(QueueKind kind) {
  // One statement, so the counts are of one moment: counted one state at a time, a job claimed
  // between two counts was counted both pending and in progress (and one completed with its
  // follow-up queued in between, in neither).
  db::Statement s(
      "SELECT COUNT(CASE WHEN state = 'pending' THEN 1 END), COUNT(CASE WHEN state = 'in_progress' THEN 1 END), "
      "COUNT(CASE WHEN state = 'failed' THEN 1 END), COUNT(CASE WHEN paused = ? THEN 1 END) "
      "FROM jobs WHERE queue_type = ?");
  s.bind(true).bind(as_str(kind));
  auto row = co_await db_.query_one(std::move(s));
  const auto count = [&](std::size_t i) { return static_cast<std::uint64_t>(row.get<std::int64_t>(i)); };
  QueueStats out;
  out.pending = count(0);
  out.in_progress = count(1);
  out.failed = count(2);
  out.paused = count(3);
  out.queue_paused = co_await is_paused(kind);
  co_return out;
}

awaitable<std::optional<JobState>> SqlQueueStore::job_state(std::int64_t id) {
  db::Statement s("SELECT state FROM jobs WHERE id = ?");
  s.bind(id);
  auto row = co_await db_.query_optional(std::move(s));
  if (!row) co_return std::nullopt;
  co_return job_state_from_db(row->get<std::string>(std::size_t{0}));
}

awaitable<void> SqlQueueStore::set_job_result(std::int64_t id, json::Value result) {
  db::Statement read("SELECT queue_type FROM jobs WHERE id = ?");
  read.bind(id);
  auto row = co_await db_.query_optional(std::move(read));
  if (!row) co_return;
  if (row->get<std::string>(std::size_t{0}) != as_str(QueueKind::OperatorAction))
    throw Error("result is only supported for operator actions");
  db::Statement s("UPDATE jobs SET result = ?, updated_at = ? WHERE id = ?");
  s.bind(db::Json(json::write(result))).bind(now()).bind(id);
  co_await db_.execute(std::move(s));
}

awaitable<bool> SqlQueueStore::delete_job(std::int64_t id) {
  db::Statement s("DELETE FROM jobs WHERE id = ?");
  s.bind(id);
  auto r = co_await db_.execute(std::move(s));
  co_return r.rows_affected > 0;
}

awaitable<bool> SqlQueueStore::cancel_pending_operator_action(std::int64_t id) {
  db::Statement s("UPDATE jobs SET state = 'cancelled', updated_at = ? WHERE id = ? AND queue_type = ? AND state = 'pending'");
  s.bind(now()).bind(id).bind(as_str(QueueKind::OperatorAction));
  auto r = co_await db_.execute(std::move(s));
  co_return r.rows_affected > 0;
}

awaitable<bool> SqlQueueStore::pause_job(std::int64_t id) {
  db::Statement s("UPDATE jobs SET paused = ?, updated_at = ? WHERE id = ?");
  s.bind(true).bind(now()).bind(id);
  auto r = co_await db_.execute(std::move(s));
  co_return r.rows_affected > 0;
}

awaitable<bool> SqlQueueStore::resume_job(std::int64_t id) {
  ChangedOnExit changed(idle_, std::nullopt);
  db::Statement s("UPDATE jobs SET paused = ?, updated_at = ? WHERE id = ?");
  s.bind(false).bind(now()).bind(id);
  auto r = co_await db_.execute(std::move(s));
  co_return r.rows_affected > 0;
}

awaitable<std::uint64_t> SqlQueueStore::clear_jobs(QueueKind kind, std::optional<JobState> state) {
  db::Statement s(std::string("DELETE FROM jobs WHERE queue_type = ?") + (state ? " AND state = ?" : ""));
  s.bind(as_str(kind));
  if (state) s.bind(as_str(*state));
  auto r = co_await db_.execute(std::move(s));
  co_return r.rows_affected;
}

awaitable<JobPage> SqlQueueStore::list_jobs(QueueKind kind, JobFilter filter) {
  const auto d = db_.dialect();
  std::string where = " WHERE queue_type = ?";
  std::vector<db::Value> params{std::string(as_str(kind))};
  if (filter.state) {
    where += " AND state = ?";
    params.emplace_back(std::string(as_str(*filter.state)));
  }
  if (filter.search) {
    const std::string_view term = text::trim_white_space(*filter.search);
    if (!term.empty()) {
      // The term is always bound; only the fixed cast type differs per backend.
      const std::string cast_type(d.text_cast_type());
      where += " AND (CAST(id AS " + cast_type + ") LIKE ? OR CAST(payload AS " + cast_type +
               ") LIKE ? OR COALESCE(last_error, '') LIKE ?)";
      std::string pattern = "%";
      pattern.append(term).append("%");
      for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
    }
  }
  JobPage page;
  db::Statement count("SELECT COUNT(*) FROM jobs" + where);
  for (const auto& p : params) count.bind(p);
  auto total = co_await db_.query_one(std::move(count));
  page.total = static_cast<std::uint64_t>(total.get<std::int64_t>(std::size_t{0}));
  if (filter.limit < 1) co_return page;

  // Sort columns come from a fixed list, never from the caller's text.
  const char* column = "id";
  switch (filter.sort) {
    case JobSort::Id: column = "id"; break;
    case JobSort::CreatedAt: column = "created_at"; break;
    case JobSort::UpdatedAt: column = "updated_at"; break;
    case JobSort::Attempts: column = "attempts"; break;
  }
  db::Statement s("SELECT " + job_columns(d) + " FROM jobs" + where + " ORDER BY " + column +
                  (filter.descending ? " DESC" : " ASC") + ", id ASC LIMIT ? OFFSET ?");
  for (const auto& p : params) s.bind(p);
  s.bind(filter.limit).bind(std::max<std::int64_t>(filter.offset, 0));
  auto rows = co_await db_.query(std::move(s));
  page.jobs = jobs_from_rows(rows);
  co_return page;
}

}  // namespace corvantis::queue
