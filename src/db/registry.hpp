// The databases of the process: connects each configured database that a data domain uses
// (or one implicit in-memory database), brings its schema up to date, and answers which
// connection serves each domain.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bootstrap/config.hpp"
#include "core/types.hpp"
#include "db/cassandra_session.hpp"
#include "db/sql.hpp"

namespace corvantis::db {

// A ClickHouse server as its HTTP client needs it; connecting sends no request.
struct ClickHouseConnection {
  std::string url;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// A Cassandra session (owned by the CQL client) with its keyspace.
struct CassandraConnection {
  std::string contact_point;
  std::string keyspace;
  std::optional<std::string> username;  // set only when both credentials are non-empty
  std::optional<std::string> password;
  std::shared_ptr<CassandraSession> session;
};

// One database handle; copies share the pool, client or session.
using StorageConnection = std::variant<Database, ClickHouseConnection, CassandraConnection>;

struct ConnectOptions {
  // Brings a newly connected SQL database's schema up to date (the migration runner). Its
  // failure fails `connect`.
  std::function<awaitable<void>(Database&)> migrate;
  // Opens the CQL session of a Cassandra entry; without it a Cassandra entry cannot connect.
  std::function<awaitable<std::shared_ptr<CassandraSession>>(CassandraConnection)> open_cassandra;
};

using bootstrap::kImplicitMemoryDatabase;

class ConnectionRegistry {
 public:
  static awaitable<ConnectionRegistry> connect(bootstrap::StorageConfig storage, ConnectOptions options);

  // The connection routed to a domain. The three queries stop the process with an internal
  // error when the registry contradicts the validated configuration.
  StorageConnection for_domain(Domain domain) const;
  Database sql_for(Domain domain) const;
  // The configured database serving a domain; none for the implicit database.
  std::optional<std::string_view> configured_name_for(Domain domain) const;

  const std::map<std::string, StorageConnection, std::less<>>& connections() const noexcept { return connections_; }

 private:
  std::map<std::string, StorageConnection, std::less<>> connections_;
  std::map<Domain, std::string> routing_;
};

// "sqlite:file:corvantis-memory-db-{N}?mode=memory&cache=shared" with the next value of a
// process-wide counter starting at 0: each call names a new, separate database.
std::string memory_database_url();
// Opens a connection to a shared-cache memory database that is never closed, so the database
// outlives its pool's connections.
awaitable<void> open_memory_keepalive(std::string url);
// The settings an SQLite file of the configuration is opened with: WAL with synchronous NORMAL
// (a commit does not wait for the disk; a power loss may lose the last commits, never the
// file), foreign keys, created when missing, and the given busy timeout.
SqliteOptions sqlite_file_options(std::string path, std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
// "PRAGMA foreign_keys = ON;" once through the pool on SQLite; nothing elsewhere.
awaitable<void> sqlite_after_connect(Database& db);

// On PostgreSQL: turns `device_metric_history` and `logs` into compressed TimescaleDB
// hypertables when the extension is installed or can be created. Never fails.
awaitable<void> timescaledb_step(Executor& db);
awaitable<bool> timescaledb_available(Executor& db);
awaitable<void> convert_to_hypertable(Executor& db, std::string table, std::string time_column);

// True when any message of the error's chain names an SQLite busy or locked failure.
bool is_sqlite_busy(const Error& error) noexcept;

// Prints "internal error: {message}" to standard error and aborts: for states that
// configuration validation already excludes.
[[noreturn]] void abort_on_broken_invariant(std::string_view message);

}  // namespace corvantis::db
