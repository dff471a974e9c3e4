// Who acknowledged or snoozed an alert, for `alerts` tables created without those columns.
#include "migration/columns.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {

db::awaitable<void> alert_operator_states_up(SchemaManager& m) {
  using namespace cols;
  const std::vector<ColumnDef> columns{nl("acknowledged_by", T::Text), nl("acknowledged_at", T::TimestampTz),
                                       nl("snoozed_until", T::TimestampTz), nl("snoozed_by", T::Text)};
  for (const auto& c : columns) co_await m.add_column_if_missing("alerts", c);
}

}  // namespace corvantis::migration
