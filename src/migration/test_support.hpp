// A migrated SQLite database for the tests of code above the SQL layer: a file in a test's
// temporary directory, connected with the quiet test options and brought to the newest schema.
// Only test binaries include this header, and they link the migration library.
#pragma once

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "db/sql.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration::testing {

// Connects to the SQLite file `file` (a new one is an empty database) and runs every migration.
inline db::awaitable<db::Database> connect_migrated_sqlite(std::filesystem::path file) {
  auto database = co_await db::connect("sqlite:" + file.string(), db::testing::quiet());
  co_await migration::run_pending(database);
  co_return database;
}

// The same, run to its end on `io`: for a fixture's members.
inline db::Database migrated_sqlite(boost::asio::io_context& io, std::filesystem::path file) {
  return db::testing::run(io, [&] { return connect_migrated_sqlite(file); });
}

}  // namespace corvantis::migration::testing
