// Notifications end to end: alert changes fanned out to the channels of the users a rule names,
// then claimed by 8 notification_dispatch workers and delivered as signed webhooks to the
// receiver scripts/test-services runs on 198.51.100.1:58080. Beside it, in the same run, the
// same fan-out and queue with a handler that does nothing: the ceiling the delivery path is
// measured against. SQLite file and, when CORVANTIS_TEST_POSTGRES_URL is set, PostgreSQL.
//
//   scripts/test-services build/bench/notify_bench

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/random_generator.hpp>

#include <cstdlib>

#include "auth/store.hpp"
#include "core/secret_testing.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "notify/dispatch.hpp"
#include "notify/fan_out.hpp"
#include "queue/sql_store.hpp"
#include "queue/worker.hpp"

namespace notify_bench {

using namespace corvantis;
using db::testing::run;

constexpr int kUsers = 10;      // one webhook channel each
constexpr int kAlerts = 30;     // per iteration: 300 notifications
// Also sizes the connection pool below.
constexpr int kWorkers = 8;

// Gives the database URL for one backend: a file in tmp for 1, otherwise a database created
// through the administrative URL. An empty result means PostgreSQL isn't configured, and the
// caller skips the run on it.
std::string url_of(int backend, boost::asio::io_context& io, db::testing::TempDir& tmp) {
  if (backend == 1) return "sqlite:" + (tmp.path / "bench.db").string();
  const char* admin = std::getenv("CORVANTIS_TEST_POSTGRES_URL");
  if (!admin) return {};
  return db::testing::create_server_database(io, admin);
}

// args: backend (0 PostgreSQL, 1 SQLite file), handler (0 no-op, 1 webhook delivery)
void BM_Notifications(benchmark::State& state) {
  // Only the webhook handler needs the receiver; the no-op runs go ahead without it.
  if (state.range(1) == 1 && !std::getenv("CORVANTIS_TEST_WEBHOOK_DIR")) {
    state.SkipWithError("the webhook receiver of scripts/test-services is not running");
    return;
  }
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  const auto url = url_of(static_cast<int>(state.range(0)), io, tmp);
  if (url.empty()) {
    state.SkipWithError("CORVANTIS_TEST_POSTGRES_URL not set");
    return;
  }
  db::PoolOptions o;
  // One connection for each worker and two more, so the fan-out and the queue statistics needn't
  // wait for a worker to give one back.
  o.max_connections = kWorkers + 2;
  o.log_statements = false;
  auto database = run(io, [&]() -> db::awaitable<db::Database> {
    if (url.starts_with("sqlite:")) {
      // The settings the agent opens a configured SQLite file with.
      const auto file = db::sqlite_file_options(url.substr(7));
      auto d = co_await db::connect_sqlite(file, o);
      co_await migration::run_pending(d);
      co_return d;
    }
    auto d = co_await db::connect(url, o);
    co_await migration::run_pending(d);
    co_return d;
  });
  auto rules = config_store::SqlNotificationRuleStore::create(database);
  auto auth = std::make_shared<auth::SqlAuthStore>(database, std::make_shared<auth::PasswordHasher>(1));
  // This one store saves the channels, serves the fan-out and is read by the dispatch, so secrets
  // are sealed and opened with the same key.
  auto channels = config_store::SqlNotificationChannelStore::create(database, secret::testing::key(7));
  auto queue = std::make_shared<queue::SqlQueueStore>(database);
  auto alerts = alerts::SqlAlertStore::create(database);
  auto settings = config_store::SqlSettingsStore::create(database, secret::testing::key(7));
  auto notifier = notify::new_notifier(io.get_executor());
  boost::uuids::random_generator ids;

  // A user must exist before the rule can name its id, and the rule is saved last, when its
  // recipient list holds all ten.
  run(io, [&]() -> db::awaitable<void> {
    config_store::NotificationRule rule;
    rule.id = ids();
    rule.name = "bench";
    rule.enabled = true;
    rule.notify_on_activate = true;
    for (int u = 0; u < kUsers; ++u) {
      const auto user = co_await auth->create_user("user" + std::to_string(u), "bench-password", false, false, std::nullopt);
      rule.recipients.push_back(config_store::RecipientRef::user(user.id));
      config_store::NotificationChannel c;
      c.id = ids();
      c.user_id = user.id;
      c.kind = config_store::NotificationChannelKind::Webhook;
      c.target = "http://198.51.100.1:58080/204/bench";
      c.secret = "bench-secret";
      co_await channels->save(c);
    }
    co_await rules->save(rule);
  });

  auto context = std::make_shared<notify::DispatchContext>(notify::DispatchContext{channels, alerts, settings, notifier});
  queue::JobHandler handler;
  // The lambda holds its own shared pointer, so the context lives as long as any copy of the
  // handler.
  if (state.range(1) == 1)
    handler = [context](queue::Job job) { return notify::run_notification_dispatch_job(*context, std::move(job)); };
  else
    handler = [](queue::Job) -> db::awaitable<void> { co_return; };

  std::int64_t delivered = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    // The alerts exist (the dispatch reads them back for their snooze).
    std::vector<alerts::Alert> batch;
    // Writing the alerts is preparation and stays out of the measured time.
    state.PauseTiming();
    run(io, [&]() -> db::awaitable<void> {
      for (int a = 0; a < kAlerts; ++a) {
        alerts::Alert alert;
        // Fresh random ids keep the alerts of one iteration apart from those of the last.
        alert.id = ids();
        alert.device_id = ids();
        alert.device_ip = "10.0.0." + std::to_string(a);
        alert.name = "bench";
        alert.level = alerts::AlertLevel::Critical;
        alert.message = "bench";
        alert.first_seen = alert.last_seen = std::chrono::system_clock::now();
        co_await alerts->upsert_alert(alert);
        batch.push_back(std::move(alert));
      }
    });
    state.ResumeTiming();

    // A stop request can't be withdrawn, so each iteration needs its own source; with a used one
    // the new pool would be told to stop from the start.
    std::stop_source stop;
    auto registry = std::make_shared<WorkerStatusRegistry>();
    boost::asio::co_spawn(io,
                          queue::worker_pool_run(QueueKind::NotificationDispatch, kWorkers, std::chrono::milliseconds(5),
                                                 queue, registry, handler, stop.get_token()),
                          boost::asio::detached);
    // Both coroutines are only queued here and start in run_io below. Capturing batch and stop by
    // reference works because run_io returns before they go out of scope.
    boost::asio::co_spawn(
        io,
        [&]() -> db::awaitable<void> {
          for (const auto& alert : batch) {
            notify::FanOutInput in{rules, auth, channels, queue, alert, alerts::NotificationTrigger::Activated,
                                   std::nullopt, std::chrono::system_clock::now()};
            co_await notify::fan_out_notifications(std::move(in));
          }
          // Until every job has run.
          boost::asio::steady_timer timer(io);
          // Checked after the whole fan-out, so a queue that is briefly empty between two alerts
          // can't end the wait. Jobs in progress count too, since a claimed job is no longer
          // pending but hasn't been delivered.
          for (;;) {
            const auto stats = co_await queue->queue_stats(QueueKind::NotificationDispatch);
            if (stats.pending == 0 && stats.in_progress == 0) {
              // The queue is cleared after each iteration, so this adds the failures of the
              // current one alone.
              failed += stats.failed;
              break;
            }
            // The pause leaves the io_context and the database to the workers between two looks at
            // the queue.
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
          // Without this the workers would go on polling for jobs and run_io wouldn't return.
          stop.request_stop();
        },
        boost::asio::detached);
    // The earlier run calls left the context stopped; it must be restarted before it takes work
    // again.
    io.restart();
    testkit::run_io(io);
    // Worked out, not read from the queue: 30 alerts times 10 channels is 300 an iteration. Jobs
    // that failed are shown beside it in failed_jobs.
    delivered += kAlerts * kUsers;
    state.PauseTiming();
    // No state is named, so jobs in all states go, and neither old rows nor old failures reach the
    // next iteration.
    run(io, [&]() -> db::awaitable<void> { co_await queue->clear_jobs(QueueKind::NotificationDispatch, std::nullopt); });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(delivered);
  state.counters["failed_jobs"] = static_cast<double>(failed);
}

// The product of both lists gives four runs. Three fixed iterations make 900 notifications a run,
// timed by the wall clock because waiting for the receiver uses no CPU time.
BENCHMARK(BM_Notifications)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"postgres0_sqlite1", "webhook"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace notify_bench
