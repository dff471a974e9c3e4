// Activation delay and flap detection of profile alert rules, flapping state of alerts.
#include "migration/columns.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {

db::awaitable<void> alert_hysteresis_and_flapping_up(SchemaManager& m) {
  using namespace cols;
  const std::vector<Retrofit> columns{
      {"profile_alerts", nl("activate_after_seconds", T::BigInteger)},
      {"profile_alerts", nl("flap_window_seconds", T::BigInteger)},
      {"profile_alerts", nl("flap_threshold", T::BigInteger)},
      {"alerts", dbool(nn("flapping", T::Boolean), false)},
      {"alerts", nl("suppression_reason", T::Text)},
  };
  for (const auto& r : columns) co_await m.add_column_if_missing(r.table, r.column);
}

}  // namespace corvantis::migration
