/*
 * Merges trap and syslog notifications into per-device table metrics and removes rows whose time
 * to live has run out. An ingest write enters through write_binding_row, which queues a merge
 * step, takes the device's lock and lets the holder write the whole queue at once. The sweep loops
 * call expire_binding_rows, which lists candidates without a lock and rewrites them under that
 * same lock. Both paths rest on _touched_at, which the upsert functions write and row_expired
 * reads, and both queue an alert evaluation after changing a device's rows.
 */
#include "ingest/binding.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "core/attempt.hpp"
#include "core/error.hpp"
#include "db/registry.hpp"
#include "json/typed.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::ingest {

namespace asio = boost::asio;
using logging::field;

namespace {

constexpr std::string_view kRetryTarget = "corvantis_agent::ingest_retry";
constexpr std::string_view kTrapSweepTarget = "corvantis_agent::trap_ttl_sweep";
constexpr std::string_view kSyslogSweepTarget = "corvantis_agent::syslog_ttl_sweep";
constexpr int kMaxAttempts = 5;
// One wait for each attempt but the last: retry_sqlite_busy indexes this with attempt - 1, so
// raising kMaxAttempts needs more entries here.
constexpr std::array<int, 4> kWaitsMs{25, 50, 100, 200};

std::string_view prefix_of(Side side) { return side == Side::Trap ? kTrapPrefix : kSyslogPrefix; }

asio::awaitable<void> enqueue_alert_eval(queue::QueueProducer& jobs, const devices::Uuid& device_id) {
  queue::AlertEvalPayload payload;
  payload.device_id = device_id;
  auto doc = queue::write_payload(payload);
  std::optional<std::string> key = queue::device_dedupe_key(device_id);
  (void)co_await jobs.enqueue(QueueKind::AlertEval, std::move(doc), std::move(key));
}

// Removes the expired rows; true when any went.
bool drop_expired(Rows& rows, std::uint64_t ttl, TimePoint now) {
  const auto before = rows.size();
  std::erase_if(rows, [&](const MetricTableRow& r) { return row_expired(r, ttl, now); });
  return rows.size() != before;
}

}  // namespace

std::string touched_at_text(TimePoint t) {
  std::string text = json::format_time(t);
  // Only the suffix changes: 2024-01-01T00:00:00Z becomes 2024-01-01T00:00:00+00:00. Text that
  // does not end in Z is returned as it is.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

void upsert_row(Rows& rows, const std::string& key, const Columns& columns,
                std::span<const std::pair<std::string, MetricValue>> system_columns) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const MetricTableRow& r) { return r.index == key; });
  if (it == rows.end()) {
    MetricTableRow row;
    row.index = key;
    rows.push_back(std::move(row));
    // push_back may reallocate and invalidate iterators, so the new row is found again from the
    // end.
    it = std::prev(rows.end());
  }
  // Columns missing from this notification keep their earlier values: a row with a=1, b=2 that
  // gets b=3 ends as a=1, b=3. The system columns come second so that a declared column of the
  // same name cannot replace them.
  for (const auto& [name, value] : columns) it->fields.insert_or_assign(name, value);
  for (const auto& [name, value] : system_columns) it->fields.insert_or_assign(name, value);
}

void upsert_trap_row(Rows& rows, const std::string& key, const Columns& declared, const std::string& trap_oid,
                     TimePoint now) {
  const std::pair<std::string, MetricValue> system[] = {{"trap_oid", MetricValue(trap_oid)},
                                                        {"_touched_at", MetricValue(touched_at_text(now))}};
  upsert_row(rows, key, declared, system);
}

void upsert_syslog_row(Rows& rows, const std::string& key, const Columns& columns, TimePoint now) {
  const std::pair<std::string, MetricValue> system[] = {{"_touched_at", MetricValue(touched_at_text(now))}};
  upsert_row(rows, key, columns, system);
}

asio::awaitable<void> retry_sqlite_busy(std::string_view label, std::function<asio::awaitable<void>()> op) {
  for (int attempt = 1;; ++attempt) {
    auto done = co_await corvantis::attempt([&] { return op(); });
    if (done) co_return;
    // The attempt test keeps the wait index in range: the fifth failure is thrown here, so the
    // lookup below sees attempts 1 to 4 and reads indexes 0 to 3.
    if (attempt >= kMaxAttempts || !db::is_sqlite_busy(done.error())) throw std::move(done.error());
    const int wait = kWaitsMs[static_cast<std::size_t>(attempt - 1)];
    CORVANTIS_LOG_WARN(kRetryTarget, "SQLite busy; retrying ingest operation", field("operation", label),
                       field("attempt", static_cast<std::uint64_t>(attempt)),
                       field("max_attempts", static_cast<std::uint64_t>(kMaxAttempts)),
                       field("delay_ms", static_cast<std::uint64_t>(wait)));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(wait));
    // Waiting on a timer suspends this coroutine without blocking the thread that runs it.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The stores, the locks and the text behind both labels are not copied into the coroutine, so the
// caller must keep them alive until it finishes.
asio::awaitable<void> write_binding_row(const IngestStores& stores, DeviceLocks& locks, devices::Uuid device_id,
                                        std::string metric, MergeStep merge, std::string_view write_label,
                                        std::string_view enqueue_label) {
  const auto slot = locks.slot(device_id);
  auto mine = std::make_shared<PendingWrite>();
  mine->metric = std::move(metric);
  mine->merge = std::move(merge);
  {
    std::lock_guard queued(slot->queue_mutex);
    // Queued before the lock is requested, so that the current holder can still take this write
    // into its batch.
    slot->queue.push_back(mine);
  }
  auto permit = co_await slot->lock.acquire();
  // done is set and read under the device's lock. If it is still false, no earlier holder has
  // taken this write, so it is still in the queue and the swap below picks it up.
  if (!mine->done) {
    // Every write queued behind the lock goes into this one read-merge-write, in arrival order:
    // the same table as one write each, in fewer transactions.
    std::vector<std::shared_ptr<PendingWrite>> batch;
    {
      std::lock_guard queued(slot->queue_mutex);
      batch.swap(slot->queue);
    }
    // The error is kept rather than thrown at once, because the whole batch has left the queue. A
    // waiter whose write was not marked done would find nothing of its own to write and would
    // return as if it had succeeded.
    std::optional<Error> failure;
    try {
      co_await retry_sqlite_busy(write_label, [&]() -> asio::awaitable<void> {
        auto current = co_await stores.metrics->current_values(device_id);
        std::map<std::string, Rows> tables;
        const auto now = std::chrono::system_clock::now();
        // This loop runs again from a fresh read after a busy error, so a merge step must give the
        // same result when called repeatedly and must not use up what it captured.
        for (const auto& w : batch) {
          // Writes to one metric share one set of rows: the first loads the stored table, and a
          // second merges over the first one's result. Different metrics of the device go out in
          // the same record_poll call.
          auto [it, fresh] = tables.try_emplace(w->metric);
          if (fresh) {
            if (auto c = current.find(w->metric); c != current.end()) {
              // This attempt's own read: its rows can be taken rather than copied.
              if (auto* table = std::get_if<MetricValue::Table>(&c->second.value)) it->second = std::move(*table);
            }
          }
          w->merge(it->second, now);
        }
        devices::OutcomeMap outcomes;
        for (auto& [name, rows] : tables) outcomes.emplace(name, devices::MetricPollOutcome(MetricValue(std::move(rows))));
        co_await stores.metrics->record_poll(device_id, std::move(outcomes));
      });
      // Retried separately, so a busy queue does not repeat the write already recorded above. If
      // the enqueue fails for good, the rows stay recorded but every write of the batch reports
      // the failure.
      co_await retry_sqlite_busy(enqueue_label,
                                 [&]() -> asio::awaitable<void> { co_await enqueue_alert_eval(*stores.queue, device_id); });
    } catch (...) {
      failure = current_exception_as_error();
    }
    for (auto& w : batch) {
      w->done = true;
      w->failure = failure;
    }
  }
  permit.release();
  // Reading this after the release is sound: once the batch that holds this write is finished,
  // nothing changes its outcome again.
  if (mine->failure) throw *mine->failure;
}

bool row_expired(const MetricTableRow& row, std::uint64_t ttl_secs, TimePoint now) {
  const auto it = row.fields.find("_touched_at");
  if (it == row.fields.end()) return true;
  const auto* text = std::get_if<std::string>(&it->second.value);
  if (!text) return true;
  const auto touched = json::parse_rfc3339(*text);
  if (!touched) return true;
  // The cast drops the fraction: with a TTL of 60, a row 60.9 s old has age 60 and stays, and it
  // expires from 61 s on.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *touched).count();
  // This must come before the cast to unsigned, which would turn the negative age of a future time
  // into a huge one and expire the row.
  if (age <= 0) return false;
  return static_cast<std::uint64_t>(age) > ttl_secs;
}

asio::awaitable<std::optional<std::uint64_t>> resolve_binding_ttl(const IngestStores& stores, Side side,
                                                                const devices::Uuid device_id,
                                                                std::string_view binding) {
  const auto device = co_await stores.devices->get(device_id);
  // A TTL of 0 is not the same as none: it lets the sweep clear the leftover rows once they are at
  // least one whole second old, while none makes the sweep skip the metric.
  if (!device || !device->profile) co_return std::uint64_t{0};
  const auto profile = stores.profile_set->get(*device->profile);
  if (!profile) co_return std::uint64_t{0};
  const std::string name(binding);
  if (side == Side::Trap) {
    const auto& bindings = profile->traps.bindings;
    const auto it = bindings.find(name);
    if (it == bindings.end()) co_return std::uint64_t{0};
    co_return it->second.ttl_secs;
  }
  const auto& bindings = profile->syslog.bindings;
  const auto it = bindings.find(name);
  if (it == bindings.end()) co_return std::uint64_t{0};
  co_return it->second.ttl_secs;
}

asio::awaitable<void> expire_binding_rows(const IngestStores& stores, DeviceLocks& locks, Side side, TimePoint now) {
  const std::string prefix(prefix_of(side));
  auto values = co_await stores.metrics->current_values_by_name(prefix);
  // Devices with something to expire, in the order first met, with their metrics and TTLs.
  std::vector<std::pair<devices::Uuid, std::vector<std::pair<std::string, std::uint64_t>>>> work;
  for (auto& v : values) {
    const auto* table = std::get_if<MetricValue::Table>(&v.value.value);
    if (!table || !v.name.starts_with(prefix)) continue;
    const std::string_view binding = std::string_view(v.name).substr(prefix.size());
    const auto ttl = co_await resolve_binding_ttl(stores, side, v.device_id, binding);
    if (!ttl) continue;
    // Only a filter, made without the lock, so that devices with nothing to expire are neither
    // locked nor rewritten. The decision is taken again below.
    const bool any = std::any_of(table->begin(), table->end(), [&](const auto& r) { return row_expired(r, *ttl, now); });
    if (!any) continue;
    auto slot = std::find_if(work.begin(), work.end(), [&](const auto& w) { return w.first == v.device_id; });
    if (slot == work.end()) {
      work.emplace_back(v.device_id, std::vector<std::pair<std::string, std::uint64_t>>{});
      slot = std::prev(work.end());
    }
    slot->second.emplace_back(v.name, *ttl);
  }
  // The rewrite happens under the device's lock on a fresh read, so a row an ingest wrote
  // since the listing above is neither lost nor removed as stale.
  std::vector<devices::Uuid> touched;
  for (const auto& [device_id, metrics] : work) {
    const auto lock = locks.get(device_id);
    auto permit = co_await lock->acquire();
    auto current = co_await stores.metrics->current_values(device_id);
    devices::OutcomeMap outcomes;
    for (const auto& [name, ttl] : metrics) {
      const auto it = current.find(name);
      if (it == current.end()) continue;
      auto* table = std::get_if<MetricValue::Table>(&it->second.value);
      if (!table) continue;
      Rows rows = std::move(*table);
      // The same now is used as in the first pass. A row written again since then has a later
      // _touched_at, so its age is zero or negative and it stays; if nothing else expired, the
      // metric is left out of the write.
      if (!drop_expired(rows, ttl, now)) continue;
      outcomes.emplace(name, devices::MetricPollOutcome(MetricValue(std::move(rows))));
    }
    if (outcomes.empty()) continue;
    co_await stores.metrics->record_poll(device_id, std::move(outcomes));
    touched.push_back(device_id);
  }
  for (const auto& device_id : touched) co_await enqueue_alert_eval(*stores.queue, device_id);
}

namespace {

// Context needs only the members stores and device_locks. The shared pointer is held by the
// coroutine, which keeps both alive for the references passed to each sweep.
template <class Context>
asio::awaitable<void> run_sweep(std::shared_ptr<Context> context, config_store::SettingsStoreHandle settings,
                                std::shared_ptr<journal::LoopClock> clock, std::stop_token stop, Side side) {
  const std::string_view target = side == Side::Trap ? kTrapSweepTarget : kSyslogSweepTarget;
  const std::string_view failed =
      side == Side::Trap ? "trap ttl sweep: failed this tick" : "syslog ttl sweep: failed this tick";
  for (;;) {
    // Read again every round, so a changed period takes effect from the next sleep on. The first
    // sweep comes after one full period, not at start-up.
    const auto intervals = co_await settings->poll_intervals();
    const std::uint64_t period =
        side == Side::Trap ? intervals.trap_ttl_sweep_secs : intervals.syslog_ttl_sweep_secs;
    const bool awake = co_await clock->sleep(journal::loop_period(period), stop);
    if (!awake) co_return;
    // attempt turns a thrown error into a value, so a failed sweep does not end the loop; the next
    // tick lists the rows afresh.
    const auto expired = co_await corvantis::attempt(
        expire_binding_rows(context->stores, context->device_locks, side, std::chrono::system_clock::now()));
    if (!expired) CORVANTIS_LOG_WARN(target, failed, field("error", expired.error()));
  }
}

}  // namespace

asio::awaitable<void> run_trap_ttl_sweep(std::shared_ptr<TrapIngestContext> context,
                                         config_store::SettingsStoreHandle settings,
                                         std::shared_ptr<journal::LoopClock> clock, std::stop_token stop) {
  return run_sweep(std::move(context), std::move(settings), std::move(clock), std::move(stop), Side::Trap);
}

asio::awaitable<void> run_syslog_ttl_sweep(std::shared_ptr<SyslogIngestContext> context,
                                           config_store::SettingsStoreHandle settings,
                                           std::shared_ptr<journal::LoopClock> clock, std::stop_token stop) {
  return run_sweep(std::move(context), std::move(settings), std::move(clock), std::move(stop), Side::Syslog);
}

}  // namespace corvantis::ingest
