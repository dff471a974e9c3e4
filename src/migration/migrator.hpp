// The ordered schema migrations and the runner that applies the pending ones to a database.
#pragma once

#include <string_view>
#include <vector>

#include "db/registry.hpp"
#include "db/sql.hpp"
#include "migration/schema.hpp"

namespace corvantis::migration {

struct Migration {
  std::string_view name;
  db::awaitable<void> (*up)(SchemaManager&);
  db::awaitable<void> (*down)(SchemaManager&);
};

// The seven migrations in the order they apply.
std::vector<Migration> migrator();

// The bookkeeping table: one row per applied migration (`version`, `applied_at` in whole
// seconds since the epoch).
inline constexpr std::string_view kMigrationsTable = "corvantis_migrations";
// The runner's log target.
inline constexpr std::string_view kLogTarget = "corvantis_migration";

// Applies every pending migration of `migrations` in order. On PostgreSQL everything runs in
// one transaction, so a failure leaves the database as it was; on MySQL and SQLite each
// statement takes effect at once and a failing migration stays unrecorded. A recorded name
// the list does not know fails the run before anything is applied.
db::awaitable<void> run_pending(db::Database& db, std::vector<Migration> migrations);
inline db::awaitable<void> run_pending(db::Database& db) { return run_pending(db, migrator()); }

// What the start-up passes to db::ConnectionRegistry::connect: every SQL database it connects
// gets its pending migrations applied.
db::ConnectOptions connect_options();

// The migrations' steps, exposed for tests of partial and older databases.
db::awaitable<void> initial_schema_up(SchemaManager& m);
db::awaitable<void> initial_schema_down(SchemaManager& m);
db::awaitable<void> column_retrofit_up(SchemaManager& m);

}  // namespace corvantis::migration
