// The instant a timestamp column keeps of a time: what a store answers for a time it has just
// written must equal what every later read of the row gives, so a store that makes a time (a
// creation time, say) cuts it to this before it writes and answers it.
// Stateless; safe from any thread.
#pragma once

#include <chrono>

#include "db/sql.hpp"

namespace corvantis::db {

// Whole microseconds; whole seconds on MySQL/MariaDB, whose `timestamp` columns keep no fraction.
inline Timestamp kept_time(Backend backend, Timestamp t) {
  if (backend == Backend::MySql) return std::chrono::floor<std::chrono::seconds>(t);
  return std::chrono::floor<std::chrono::microseconds>(t);
}

}  // namespace corvantis::db
