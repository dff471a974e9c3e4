// Repeat and escalation columns of alerts and notification rules; cannot be reversed.
#include "migration/columns.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {

// Adds four repeat and escalation columns each to alerts and notification_rules, one awaited call
// per column, and refuses the way back by throwing.
db::awaitable<void> alert_escalation_up(SchemaManager& m) {
  using namespace cols;
  const std::vector<Retrofit> columns{
      {"alerts", dint(nn("repeat_count", T::Integer), 0)},
      {"alerts", dint(nn("escalation_level", T::Integer), 0)},
      {"alerts", nd("repeated_at", T::TimestampTz)},
      {"alerts", nd("escalation_reason", T::StringNoLength)},
      {"notification_rules", dint(nn("repeat_after_seconds", T::BigInteger), 0)},
      {"notification_rules", dint(nn("repeat_interval_seconds", T::BigInteger), 0)},
      {"notification_rules", dint(nn("max_repeats", T::Integer), 0)},
      {"notification_rules", nd("escalation_levels", T::Json)},
  };
  for (const auto& r : columns) co_await m.add_column_if_missing(r.table, r.column);
}

db::awaitable<void> alert_escalation_down(SchemaManager&) {
  throw Error("Migration Error: We Don't Do That Here");
  // Never reached, but its presence makes the function a coroutine. Without it, the error would
  // leave the call itself instead of surfacing when the result is awaited.
  co_return;
}

}  // namespace corvantis::migration
