// Taking replaced content out of the database's files: for a store that replaces a secret kept
// in clear with its sealed form, where the clear text must not stay readable in the file, in
// its freed space or in its write-ahead log. Stateless; the calls run through the executor or
// database handed in, from any coroutine.
//
//   auto erasing = co_await db::erase_deleted_content(tx);   // inside the transaction, first
//   ... the updates ...
//   co_await db::keep_deleted_content(tx, erasing);          // before the commit
//   co_await tx.commit();
//   co_await db::empty_log(db);
#pragma once

#include <string>

#include "db/sql.hpp"

namespace corvantis::db {

// On SQLite, from here on what the connection's transaction deletes or replaces is overwritten
// with zeros, on the pages it changes and on those it frees alike, instead of being left in
// freed space. Answers the setting to go back to (empty elsewhere). Run it inside the
// transaction, before its changes.
awaitable<std::string> erase_deleted_content(Executor& tx);
// Back to the setting erase_deleted_content found: later writes keep their usual cost. Run it
// before the commit, and also when the transaction failed.
awaitable<void> keep_deleted_content(Executor& tx, std::string before);

// On an SQLite file in write-ahead-log mode, copies the whole log into the file and cuts the
// log to nothing, so that older versions of the pages (the replaced content among them) stay
// in neither. False when readers of another process kept it from finishing; a later checkpoint
// then empties it. True at once for other databases.
awaitable<bool> empty_log(Database& db);

}  // namespace corvantis::db
