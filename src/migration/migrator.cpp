// The migration list and the runner.
#include "migration/migrator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "logging/log.hpp"

namespace corvantis::migration {

namespace asio = boost::asio;

// Brings a database up to date by running the listed migrations that its bookkeeping table does
// not name yet. Control passes from the hook in connect_options() to run_pending, which moves the
// work onto a strand, then to apply_all, which picks the transaction handling by backend, and last
// to apply_pending, which compares, runs and records. The functions declared first are the steps
// that the header does not expose.
db::awaitable<void> alert_operator_states_up(SchemaManager& m);
db::awaitable<void> alert_escalation_up(SchemaManager& m);
db::awaitable<void> alert_escalation_down(SchemaManager& m);
db::awaitable<void> operator_action_result_up(SchemaManager& m);
db::awaitable<void> alert_hysteresis_and_flapping_up(SchemaManager& m);
db::awaitable<void> assistant_message_order_up(SchemaManager& m);
db::awaitable<void> assistant_message_order_down(SchemaManager& m);

namespace {
// Fills the down slot of four migrations that only add columns: going back over them succeeds and
// leaves the columns in place.
db::awaitable<void> nothing(SchemaManager&) { co_return; }
}  // namespace

// List order is run order, and the names are what gets recorded. Renaming an entry that a database
// has already recorded makes its next run fail, because the old name is then unknown.
std::vector<Migration> migrator() {
  return {
      {"m20260818_000001_initial_schema", initial_schema_up, initial_schema_down},
      {"m20260918_000002_column_retrofit_for_already_migrated_installs", column_retrofit_up, nothing},
      {"m20260925_000003_alert_operator_states", alert_operator_states_up, nothing},
      {"m20260925_000004_alert_escalation", alert_escalation_up, alert_escalation_down},
      {"m20260925_000005_operator_action_result", operator_action_result_up, nothing},
      {"m20260925_000006_alert_hysteresis_and_flapping", alert_hysteresis_and_flapping_up, nothing},
      {"m20261215_000007_assistant_message_order", assistant_message_order_up, assistant_message_order_down},
  };
}

namespace {

db::awaitable<void> apply_pending(db::Executor& ex, const std::vector<Migration>& migrations) {
  SchemaManager m(ex);
  const auto d = ex.dialect();
  const std::string table = d.quote(kMigrationsTable);
  // Created on demand, so the select that follows also works on a database that has never been
  // migrated.
  co_await ex.execute("CREATE TABLE IF NOT EXISTS " + table + " ( " + d.quote("version") +
                      " varchar(255) NOT NULL PRIMARY KEY, " + d.quote("applied_at") + " bigint NOT NULL )");
  CORVANTIS_LOG_INFO(kLogTarget, "Applying all pending migrations");
  auto rows = co_await ex.query("SELECT " + d.quote("version") + " FROM " + table + " ORDER BY " +
                                d.quote("version"));
  std::set<std::string> applied;
  std::string missing;
  for (const auto& row : rows) {
    auto version = row.get<std::string>("version");
    const bool known = std::any_of(migrations.begin(), migrations.end(),
                                   [&](const Migration& mg) { return mg.name == version; });
    // Unknown versions are collected, one message line each, and thrown together after the loop,
    // so a single run reports them all.
    if (!known) {
      if (!missing.empty()) missing += "\n";
      missing += "Migration file of version '" + version +
                 "' is missing, this migration has been applied but its file is missing";
    }
    applied.insert(std::move(version));
  }
  if (!missing.empty()) throw Error(missing);

  bool any = false;
  // Pending is decided by name, not by position: with only the first and third recorded, the
  // second runs now, followed by the fourth to the seventh.
  for (const auto& mg : migrations) {
    if (applied.contains(std::string(mg.name))) continue;
    any = true;
    const std::string name(mg.name);
    CORVANTIS_LOG_INFO(kLogTarget, "Applying migration '" + name + "'");
    co_await mg.up(m);
    CORVANTIS_LOG_INFO(kLogTarget, "Migration '" + name + "' has been applied");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Written only after up() has returned. If up() throws, no row exists and the next run starts
    // that migration from its beginning, so its steps have to cope with their own partial results
    // on MySQL and SQLite.
    db::Statement record("INSERT INTO " + table + " (" + d.quote("version") + ", " + d.quote("applied_at") +
                         ") VALUES (?, ?)");
    record.bind(name).bind(static_cast<std::int64_t>(now));
    co_await ex.execute(std::move(record));
  }
  if (!any) CORVANTIS_LOG_INFO(kLogTarget, "No pending migrations");
}

}  // namespace

db::ConnectOptions connect_options() {
  db::ConnectOptions o;
  o.migrate = [](db::Database& db) -> db::awaitable<void> { co_await run_pending(db); };
  return o;
}

namespace {

db::awaitable<void> apply_all(db::Database& db, const std::vector<Migration>& migrations) {
  if (db.backend() == db::Backend::Postgres) {
    // All or nothing: an error leaves the transaction uncommitted and its connection is
    // closed, which rolls every step back.
    auto tx = co_await db.begin();
    co_await apply_pending(tx, migrations);
    co_await tx.commit();
  } else {
    co_await apply_pending(db, migrations);
  }
}

}  // namespace

db::awaitable<void> run_pending(db::Database& db, std::vector<Migration> migrations) {
  // Hundreds of statements, each waiting for the one before: on a strand, each statement's
  // turn and its answer stay on the thread that runs the migrations, where otherwise every
  // one of them would wake other I/O threads (on a first start, more than half of the
  // migrations' time).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // apply_all holds only a reference to `migrations`. The list is a by-value parameter in this
  // coroutine's frame, and awaiting here keeps it alive until the work ends; an exception from a
  // migration is rethrown at this point.
  co_await asio::co_spawn(strand, apply_all(db, migrations), asio::use_awaitable);
}

}  // namespace corvantis::migration
