// Several writes sent as one statement, where the backend can run them so: on PostgreSQL each
// becomes a data-modifying query of one WITH. A unit of work whose writes need no answer but
// their counts then costs the server one statement, which is its own transaction, where the
// same writes between BEGIN and COMMIT cost one statement each and two more. The server is
// what bounds a fleet on PostgreSQL (it spends its CPU per statement), so the busiest closing
// writes go this way. Free functions without state: safe from any thread or coroutine.
#pragma once

#include <cstdint>
#include <vector>

#include "db/sql.hpp"

namespace corvantis::db {

// Whether run_joined can send writes of this backend as one statement.
bool joins_writes(Backend backend) noexcept;

// Runs `writes` as one statement, all of them or none, and answers how many rows each
// affected, in order. Each is an INSERT, UPDATE or DELETE without a RETURNING clause of its
// own. All of them see the database as it was before the statement, so none may touch a row
// another one touches, nor read what another one writes. Only where joins_writes(on.backend()).
awaitable<std::vector<std::uint64_t>> run_joined(Executor& on, std::vector<Statement> writes);

}  // namespace corvantis::db
