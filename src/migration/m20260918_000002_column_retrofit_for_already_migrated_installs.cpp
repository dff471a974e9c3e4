// Brings databases that recorded an earlier initial schema up to the present columns: the same
// 20 guarded additions, with the device sort-key backfill right after `ip_sort_key`.
#include "migration/columns.hpp"
#include "migration/migrator.hpp"

namespace corvantis::migration {

db::awaitable<void> column_retrofit_up(SchemaManager& m) {
  for (const auto& r : cols::retrofit_columns()) {
    const bool added = co_await m.add_column_if_missing(r.table, r.column);
    if (added && r.column.name == "ip_sort_key") co_await cols::backfill_ip_sort_keys(m);
  }
}

}  // namespace corvantis::migration
