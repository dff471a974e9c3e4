// Taking replaced content out of the database's files: for a store that replaces a secret kept
// in clear with its sealed form, where the clear text must not stay readable in the file, in
// its freed space or in its write-ahead log. Stateless; the call runs through the transaction
// and database handed in, from any coroutine.
#pragma once

#include <vector>

#include "db/sql.hpp"

namespace corvantis::db {

// Runs `updates` in `tx` and commits it, so that what they replace stays readable nowhere: on
// SQLite the transaction overwrites what it deletes or replaces with zeros (on the pages it
// changes and on those it frees alike, the connection's setting restored before the commit,
// and also when an update fails, which is rethrown), and after the commit the whole log is
// copied into the file and cut to nothing, so older versions of the pages stay in neither. A
// log that readers of another process kept from emptying is emptied by a later checkpoint.
// Elsewhere it runs the updates and commits.
awaitable<void> commit_erasing(Transaction& tx, Database& db, std::vector<Statement> updates);

}  // namespace corvantis::db
