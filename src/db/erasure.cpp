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

}  // namespace

awaitable<void> commit_erasing(Transaction& tx, Database& db, std::vector<Statement> updates) {
  std::string before = co_await erase_deleted_content(tx);
  std::exception_ptr failure;
  try {
    for (auto& update : updates) co_await tx.execute(std::move(update));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await keep_deleted_content(tx, std::move(before));
  if (failure) std::rethrow_exception(failure);
  co_await tx.commit();
  // The replaced content is still in the log's older frames until it starts over. (The
  // checkpoint's one row: whether it was kept from finishing, the log's frames, those copied.)
  if (db.backend() == Backend::Sqlite) (void)co_await db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace corvantis::db
