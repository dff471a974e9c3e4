// Row model of the `profile_syslog` table: one row per syslog binding of a profile. It has the
// columns, key and record of `profile_traps`, and rows of both tables are read by one reader,
// so the profile store handles trap and syslog bindings alike; only the table name differs.
#pragma once

#include "entities/profile_traps.hpp"

namespace corvantis::entities::profile_syslog {

using Record = profile_traps::Record;
using Column = profile_traps::Column;
struct Entity : profile_traps::Entity {
  static constexpr std::string_view kTable = "profile_syslog";
};
using ActiveRecord = ::corvantis::entities::ActiveRecord<Entity>;

inline constexpr std::size_t column_count = profile_traps::column_count;
using profile_traps::all_columns;
using profile_traps::column_def;
using profile_traps::column_name;
using profile_traps::key_column_name;
using profile_traps::name_of;
using profile_traps::read_row;
using profile_traps::read_rows;
inline void table_name(std::string& out) { out += Entity::kTable; }
inline std::string select_list(const ::corvantis::db::Dialect& d, std::string_view qualifier = {}) {
  return ::corvantis::entities::select_list(d, Entity::kColumns, qualifier);
}

}  // namespace corvantis::entities::profile_syslog
