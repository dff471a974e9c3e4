// The JSON result a job handler stores on its job (operator actions).
#include "migration/columns.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {

db::awaitable<void> operator_action_result_up(SchemaManager& m) {
  const ColumnDef result = cols::nl("result", cols::T::Json);
  co_await m.add_column_if_missing("jobs", result);
}

}  // namespace corvantis::migration
