/*
 * Resolves each data domain to a database name, then opens every name in use once and keeps the
 * handles in a registry. ConnectionRegistry::connect settles all routing before it opens the first
 * connection, and connect_entry picks the driver by the entry's kind. SQL databases are migrated
 * next, PostgreSQL ones then get the TimescaleDB step, and only after that is a handle stored.
 * Lookups go from domain to name to handle through the two maps connect filled. The process-wide
 * state is the memory database counter and the mutex-guarded list of keep-alive connections.
 */
#include "db/registry.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "bootstrap/address.hpp"
#include "core/durations.hpp"
#include "core/attempt.hpp"
#include "db/detail.hpp"
#include "db/mysql.hpp"
#include "logging/log.hpp"

namespace corvantis::db {

namespace {

constexpr std::uint32_t kDefaultPool = 64;
constexpr auto kMemoryLimits = std::chrono::seconds(315360000);  // ten years of 365 days

// Indexed by the enumerator's value, so the names must follow the order of Domain and grow with
// it: twelve names cover the values 0 to 11.
std::string_view domain_display(Domain d) {
  static constexpr std::string_view names[] = {
      "Settings", "Alerts", "Devices", "DiscoveryConfigs", "DeviceMetrics", "Profiles", "Logs",
      "Jobs", "MaintenanceWindows", "Notifications", "Topology", "GroupAlerts"};
  return names[static_cast<std::size_t>(d)];
}

std::string entry_prefix(const std::string& name) { return "storage.databases[\"" + name + "\"]: "; }

// One connection, so statements through the pool take turns instead of meeting each other's
// shared-cache table locks. The long limits keep that connection from being retired as idle or
// old.
PoolOptions memory_pool_options() {
  PoolOptions o;
  o.max_connections = 1;
  o.idle_timeout = kMemoryLimits;
  o.max_lifetime = kMemoryLimits;
  return o;
}

// The guard opens before the pool: SQLite drops a shared memory database when its last connection
// closes, so from here on the pool may close and reopen its own without losing data. Each call
// takes a fresh URL, so two memory entries never share tables.
awaitable<Database> connect_memory(const ConnectOptions&) {
  const std::string url = memory_database_url();
  co_await open_memory_keepalive(url);
  auto sqlite = parse_sqlite_url(url);
  auto db = co_await connect_sqlite(sqlite, memory_pool_options());
  co_await sqlite_after_connect(db);
  co_return db;
}

// Opens one entry and returns its handle, or throws. Migration is left to the caller. SQLite and
// Cassandra connection failures gain the entry's name as context here; those of the other SQL
// drivers pass through as thrown.
awaitable<StorageConnection> connect_entry(const bootstrap::DatabaseConnConfig& e, const ConnectOptions& options) {
  using bootstrap::DbKind;
  switch (e.kind) {
    case DbKind::Postgres: {
      const std::string url = bootstrap::connection_url(e);
      PoolOptions o;
      o.max_connections = e.pool_max_connections.value_or(kDefaultPool);
      auto db = co_await connect(url, o);
      co_return db;
    }
    case DbKind::MySql: {
      // The driver takes the address's parts one by one; no URL between them.
      const auto address = bootstrap::sql_server_address(e);
      MysqlOptions m;
      m.host = address.host;
      // An address without a port leaves the default of MysqlOptions in place.
      if (address.port) m.port = *address.port;
      m.user = address.username;
      m.password = address.password.value_or("");
      m.database = address.database;
      PoolOptions o;
      o.max_connections = e.pool_max_connections.value_or(kDefaultPool);
      auto db = co_await connect_mysql(std::move(m), o);
      co_return db;
    }
    case DbKind::Memory: co_return co_await connect_memory(options);
    case DbKind::Sqlite: {
      if (!e.file_path) {
        throw Error(entry_prefix(e.name) + "missing file_path — should have been caught by Config::validate");
      }
      const std::string context = entry_prefix(e.name) + "connecting to sqlite " + *e.file_path;
      // The largest count of whole seconds that still fits once converted to milliseconds. With a
      // 64-bit count that is 9223372036854775; one more would overflow in the conversion to
      // sqlite_file_options' parameter.
      const auto max_secs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
      SqliteOptions s = sqlite_file_options(
          *e.file_path, duration_within<std::chrono::seconds>(e.sqlite_busy_timeout_secs, 0, max_secs));
      PoolOptions o;
      o.max_connections = e.pool_max_connections.value_or(kDefaultPool);
      o.min_connections = 0;
      o.acquire_timeout = std::chrono::seconds(30);
      o.idle_timeout = std::chrono::seconds(600);
      o.max_lifetime = std::chrono::seconds(1800);
      o.test_before_acquire = true;
      auto connected = co_await attempt(connect_sqlite(s, o));
      if (!connected) throw std::move(connected.error()).context(context);
      co_return std::move(*connected);
    }
    case DbKind::ClickHouse: {
      ClickHouseConnection c{bootstrap::clickhouse_http_url(e)};
      // An empty string in the configuration counts as not given, so the client sees either a real
      // value or none.
      auto set = [](const std::optional<std::string>& v) {
        return v && !v->empty() ? v : std::nullopt;
      };
      c.database = set(e.database);
      c.user = set(e.username);
      c.password = set(e.password);
      co_return c;
    }
    case DbKind::Cassandra: {
      auto cfg = bootstrap::cassandra_config(e);
      CassandraConnection c{cfg.contact_point, cfg.keyspace};
      // Credentials are taken as a pair: a user name without a password, or the reverse, leaves
      // both unset.
      if (e.username && !e.username->empty() && e.password && !e.password->empty()) {
        c.username = e.username;
        c.password = e.password;
      }
      std::optional<Error> failure;
      try {
        // Thrown inside the try, so a missing opener is reported with the entry's name just like a
        // failed connection.
        if (!options.open_cassandra) throw Error("no Cassandra client is available in this build");
        c.session = co_await options.open_cassandra(c);
        co_return c;
      } catch (...) {
        // The exception has to be converted while it is still being handled; the resulting Error
        // outlives the handler and is thrown below.
        failure = current_exception_as_error().context(entry_prefix(e.name) + "connecting to Cassandra");
      }
      throw *failure;
    }
  }
  throw Error("unknown database kind");
}

// The first entry of the configuration that names the same SQLite file as `e` (`e` itself when
// none before it does).
const bootstrap::DatabaseConnConfig& first_naming_file(const bootstrap::StorageConfig& storage,
                                                       const bootstrap::DatabaseConnConfig& e) {
  // Files are compared by the identity the SQLite layer gives them, not by the configured path
  // text.
  auto identity = [](const std::string& path) {
    SqliteOptions s;
    s.filename = path;
    return detail::sqlite_database_identity(s);
  };
  // The caller must have checked that `e` has a file_path.
  const std::string file = identity(*e.file_path);
  for (const auto& other : storage.databases) {
    // Compared by address, so pass the element of storage.databases itself. With entries A (file
    // f), B (file g) and C (file f), C yields A, while A stops at once and yields itself.
    if (&other == &e) break;
    if (other.kind == bootstrap::DbKind::Sqlite && other.file_path && identity(*other.file_path) == file) return other;
  }
  return e;
}

// Guards stay open for the life of the process: dropping one would drop its memory database.
std::vector<StandaloneConnection>& keepalives() {
  static auto* guards = new std::vector<StandaloneConnection>();  // never destroyed on purpose
  return *guards;
}
// Covers growth of the guard list when several coroutines connect on different threads. It is held
// for the insertion alone, never across a co_await.
std::mutex keepalive_mutex;

}  // namespace

void abort_on_broken_invariant(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

std::string memory_database_url() {
  static std::atomic<std::uint64_t> counter{0};
  // The shared cache is what makes connections opened with one name see one database; without it
  // each would get an empty one of its own.
  return "sqlite:file:corvantis-memory-db-" + std::to_string(counter.fetch_add(1)) + "?mode=memory&cache=shared";
}

awaitable<void> open_memory_keepalive(std::string url) {
  SqliteOptions s;
  try {
    s = parse_sqlite_url(url);
  } catch (const Error& e) {
    throw Error("parsing keep-alive guard URL " + url + ": " + e.message());
  }
  auto guard = co_await attempt(open_sqlite_connection(s));
  if (!guard) throw std::move(guard.error()).context("opening keep-alive guard connection for in-memory database " + url);
  // Locked only after the connection is open, since a coroutine may resume on another thread than
  // the one it was suspended on.
  std::lock_guard lock(keepalive_mutex);
  keepalives().push_back(std::move(*guard));
}

SqliteOptions sqlite_file_options(std::string path, std::chrono::milliseconds busy_timeout) {
  SqliteOptions s;
  s.filename = std::move(path);
  s.create_if_missing = true;
  s.journal_mode = "WAL";
  s.synchronous = "NORMAL";
  s.busy_timeout = busy_timeout;
  s.foreign_keys = true;
  return s;
}

awaitable<void> sqlite_after_connect(Database& db) {
  if (db.backend() != Backend::Sqlite) co_return;
  // This setting belongs to a connection, not to the file, so it reaches just the one that runs
  // the script. The others get it from SqliteOptions::foreign_keys when they open.
  co_await db.execute_script("PRAGMA foreign_keys = ON;");
}

// Any failure while opening or migrating leaves by exception, so a caller never receives a partly
// connected registry.
awaitable<ConnectionRegistry> ConnectionRegistry::connect(bootstrap::StorageConfig storage, ConnectOptions options) {
  ConnectionRegistry reg;
  auto migrate = [&](Database& db) -> awaitable<void> {
    if (options.migrate) co_await options.migrate(db);
  };
  // Without configured databases the routing section is not consulted: every domain goes to the
  // implicit database.
  if (storage.databases.empty()) {
    auto db = co_await connect_memory(options);
    co_await migrate(db);
    reg.connections_.emplace(std::string(kImplicitMemoryDatabase), db);
    for (Domain d : kAllDomains) reg.routing_[d] = std::string(kImplicitMemoryDatabase);
    co_return reg;
  }
  // Required even when each domain has a route of its own.
  if (!storage.default_database) abort_on_broken_invariant("validated by corvantis_bootstrap::Config::load");
  // Distinct names in order of first use. With default "main" and only Logs routed to "archive" it
  // holds those two names, and a configured entry no domain uses is never opened.
  std::vector<std::string> order;
  for (Domain d : kAllDomains) {
    const auto& routed = storage.routing[d];
    std::string name = routed ? *routed : *storage.default_database;
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    reg.routing_[d] = std::move(name);
  }
  for (const auto& name : order) {
    const auto* entry = storage.find(name);
    if (!entry) abort_on_broken_invariant("routing/default already validated against storage.databases by Config::validate");
    // A copy, so the timeout override below does not alter the configuration that later entries
    // are compared with.
    bootstrap::DatabaseConnConfig effective = *entry;
    if (entry->kind == bootstrap::DbKind::Sqlite && entry->file_path) {
      // One file, one writer: entries naming the same file share its engine, which takes the
      // settings of the first of them, whichever connects first.
      const auto& first = first_naming_file(storage, *entry);
      if (first.sqlite_busy_timeout_secs != entry->sqlite_busy_timeout_secs) {
        CORVANTIS_LOG_WARN("corvantis_db",
                           entry_prefix(entry->name) + "same SQLite file as storage.databases[\"" + first.name + "\"] (" +
                               *entry->file_path + "); one writer serves both, with the settings of \"" + first.name +
                               "\": sqlite_busy_timeout_secs = " + std::to_string(first.sqlite_busy_timeout_secs) +
                               ", not " + std::to_string(entry->sqlite_busy_timeout_secs),
                           field("entry", entry->name), field("first_entry", first.name),
                           field("file_path", *entry->file_path));
        // Only the busy timeout is taken over; the pool size stays the entry's own. If the first
        // entry says 5 and this one 30, this one connects with 5.
        effective.sqlite_busy_timeout_secs = first.sqlite_busy_timeout_secs;
      }
    }
    StorageConnection conn = co_await connect_entry(effective, options);
    // ClickHouse and Cassandra handles skip this block: migration takes a SQL database.
    if (auto* db = std::get_if<Database>(&conn)) {
      co_await migrate(*db);
      // Runs after the migration, because it alters tables that the schema has to contain by then.
      if (db->backend() == Backend::Postgres) co_await timescaledb_step(*db);
    }
    // Moved last, since `db` above points into `conn`.
    reg.connections_.emplace(name, std::move(conn));
  }
  co_return reg;
}

// Returns a copy of the handle. A registry returned by connect has a route for each of kAllDomains
// and a connection for each routed name, so neither lookup misses there.
StorageConnection ConnectionRegistry::for_domain(Domain domain) const {
  auto r = routing_.find(domain);
  if (r == routing_.end()) abort_on_broken_invariant("no entry found for key");
  auto c = connections_.find(r->second);
  if (c == connections_.end()) abort_on_broken_invariant("no entry found for key");
  return c->second;
}

Database ConnectionRegistry::sql_for(Domain domain) const {
  StorageConnection c = for_domain(domain);
  if (auto* db = std::get_if<Database>(&c)) return *db;
  // With Database ruled out two alternatives remain, so one test names the kind. A further
  // alternative in StorageConnection needs its own case here.
  const std::string_view kind = std::holds_alternative<ClickHouseConnection>(c) ? "ClickHouse" : "Cassandra";
  abort_on_broken_invariant("domain " + std::string(domain_display(domain)) + " resolved to a " + std::string(kind) +
                 " connection — Config::validate should already have rejected this configuration");
}

// The view points into the registry's own map, so it must not outlive the registry. A domain
// without a route also yields none.
std::optional<std::string_view> ConnectionRegistry::configured_name_for(Domain domain) const {
  auto r = routing_.find(domain);
  if (r == routing_.end() || r->second == kImplicitMemoryDatabase) return std::nullopt;
  return std::string_view(r->second);
}

// ---- TimescaleDB -----------------------------------------------------------------------------

awaitable<bool> timescaledb_available(Executor& db) {
  // Only the presence of a row counts. A failing query reads as "not available", so callers need
  // no handler of their own.
  try {
    auto row = co_await db.query_optional("SELECT 1 FROM pg_extension WHERE extname = 'timescaledb'");
    co_return row.has_value();
  } catch (...) {
    co_return false;
  }
}

// Names are spliced in both as identifiers and as string literals, so they must contain no quotes.
// Failures of the first two statements reach the caller; the compression settings are optional and
// their failures are dropped.
awaitable<void> convert_to_hypertable(Executor& db, std::string table, std::string time_column) {
  const std::string& t = table;
  const std::string& c = time_column;
  // TimescaleDB requires unique indexes to include the time column, so a key on other columns
  // would block the conversion. The name follows PostgreSQL's default, such as "logs_pkey".
  co_await db.execute("ALTER TABLE \"" + t + "\" DROP CONSTRAINT IF EXISTS \"" + t + "_pkey\"");
  // migrate_data moves rows already present into chunks, and if_not_exists lets every start repeat
  // the call.
  co_await db.execute("SELECT create_hypertable('" + t + "', '" + c + "', if_not_exists => true, migrate_data => true)");
  try {
    co_await db.execute("ALTER TABLE \"" + t + "\" SET (timescaledb.compress, timescaledb.compress_orderby = '" + c +
                        " DESC')");
  } catch (...) {
  }
  try {
    co_await db.execute("SELECT add_compression_policy('" + t + "', INTERVAL '7 days', if_not_exists => true)");
  } catch (...) {
  }
}

awaitable<void> timescaledb_step(Executor& db) {
  bool available = co_await timescaledb_available(db);
  if (!available) {
    try {
      co_await db.execute("CREATE EXTENSION IF NOT EXISTS timescaledb");
    } catch (...) {
    }
    // The second probe decides, not the outcome of CREATE EXTENSION: if the extension is still
    // absent, the tables stay plain.
    available = co_await timescaledb_available(db);
    if (!available) co_return;
  }
  static constexpr std::pair<std::string_view, std::string_view> tables[] = {
      {"device_metric_history", "last_observed_at"}, {"logs", "ts"}};
  // Each table is converted on its own, so a failure on the first is logged and the second is
  // still tried.
  for (const auto& [table, column] : tables) {
    std::optional<std::string> error;
    try {
      co_await convert_to_hypertable(db, std::string(table), std::string(column));
    } catch (const Error& e) {
      error = e.message();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      CORVANTIS_LOG_WARN("corvantis_db", "timescaledb: could not convert table into a hypertable, continuing as plain Postgres",
                         field("table", table), field("error", *error));
    } else {
      CORVANTIS_LOG_INFO("corvantis_db", "timescaledb: table is now a compressed hypertable", field("table", table));
    }
  }
}

// ---- busy test -----------------------------------------------------------------------------

bool is_sqlite_busy(const Error& error) noexcept {
  static constexpr std::string_view markers[] = {"sqlite_busy", "database is locked", "database table is locked"};
  // Searches the text of the whole chain rather than an error code, so a lock failure is still
  // recognised after outer layers have added context.
  for (const auto& message : error.chain()) {
    std::string lower = message;
    for (char& c : lower) {
      // Lowers ASCII letters only, independent of the locale, so "SQLITE_BUSY" matches the
      // lower-case marker.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto m : markers) {
      if (lower.find(m) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace corvantis::db
