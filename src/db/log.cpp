// The access layer's own log records.
#include "db/detail.hpp"
#include "logging/log.hpp"

namespace corvantis::db::detail {

void log_statement(const Statement& statement) {
  // Only the text: bound values may be secrets.
  CORVANTIS_LOG_INFO(logging::kSqlTarget, "executed statement",
                     field("db.statement", std::string_view(statement.sql())),
                     field("params", statement.params().size()));
}

void log_slow_acquire(std::chrono::milliseconds elapsed) {
  CORVANTIS_LOG_WARN(logging::kSqlTarget, "slow connection acquisition",
                     field("elapsed_ms", static_cast<std::int64_t>(elapsed.count())));
}

}  // namespace corvantis::db::detail
