#include "db/erasure.hpp"

namespace corvantis::db {

namespace {

// The pragma's words for the values it answers (0, 1, 2).
std::string secure_delete_word(std::int64_t value) {
  switch (value) {
    case 0: return "OFF";
    case 2: return "FAST";
    default: return "ON";
  }
}

}  // namespace

awaitable<std::string> erase_deleted_content(Executor& tx) {
  if (tx.backend() != Backend::Sqlite) co_return std::string();
  auto current = co_await tx.query_one("PRAGMA secure_delete");
  const std::string before = secure_delete_word(current.get<std::int64_t>(std::size_t{0}));
  co_await tx.execute("PRAGMA secure_delete = ON");
  co_return before;
}

awaitable<void> keep_deleted_content(Executor& tx, std::string before) {
  if (tx.backend() != Backend::Sqlite || before.empty()) co_return;
  co_await tx.execute("PRAGMA secure_delete = " + before);
}

awaitable<bool> empty_log(Database& db) {
  if (db.backend() != Backend::Sqlite) co_return true;
  // One row: whether it was kept from finishing, the log's frames, the frames copied.
  auto row = co_await db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  co_return row.get<std::int64_t>(std::size_t{0}) == 0;
}

}  // namespace corvantis::db
