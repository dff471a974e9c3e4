// Column-definition shorthands shared by the migrations (internal).
#pragma once

#include "migration/schema.hpp"

namespace corvantis::migration::cols {

using T = db::ColumnType;

inline ColumnDef nn(std::string_view n, T t, std::uint32_t len = 255) {
  return ColumnDef{n, t, len, Nullability::NotNull};
}
inline ColumnDef nl(std::string_view n, T t, std::uint32_t len = 255) {
  return ColumnDef{n, t, len, Nullability::Null};
}
inline ColumnDef nd(std::string_view n, T t, std::uint32_t len = 255) {
  return ColumnDef{n, t, len, Nullability::NullDeclared};
}
inline ColumnDef key(std::string_view n, T t) {
  auto c = nn(n, t);
  c.primary_key = true;
  return c;
}
inline ColumnDef serial(std::string_view n) {
  auto c = nn(n, T::BigInteger);
  c.primary_key = true;
  c.auto_increment = true;
  return c;
}
inline ColumnDef dint(ColumnDef c, std::int64_t v) {
  c.default_value = ColumnDefault{ColumnDefault::Kind::Integer, v, false};
  return c;
}
inline ColumnDef dbool(ColumnDef c, bool v) {
  c.default_value = ColumnDefault{ColumnDefault::Kind::Boolean, 0, v};
  return c;
}
inline ColumnDef dempty(ColumnDef c) {
  c.default_value = ColumnDefault{ColumnDefault::Kind::EmptyString, 0, false};
  return c;
}

// The 20 columns that later layouts added to tables of the initial schema, in the order the
// guarded additions handle them (table, definition).
struct Retrofit {
  std::string_view table;
  ColumnDef column;
};
const std::vector<Retrofit>& retrofit_columns();

// Fills `ip_sort_key` of every device from its address.
db::awaitable<void> backfill_ip_sort_keys(SchemaManager& m);

}  // namespace corvantis::migration::cols
