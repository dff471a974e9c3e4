// Test and benchmark helpers: tables built from the row models themselves (same kinds, keys
// and nullability as the migrations make, no foreign keys). Only tests and benchmarks include it.
#pragma once

#include "entities/entity.hpp"

namespace corvantis::entities::testing {

// The fixture's schema, built from the row models themselves: same column kinds, keys and
// nullability as the migrations make. Two columns are added after the table exists so that
// their physical position (last) differs from their list position, as on real databases.
inline bool added_later(std::string_view table, std::string_view column) {
  return (table == "jobs" && column == "result") || (table == "profile_metrics" && column == "command");
}

inline std::string column_type(const db::Dialect& d, ValueKind kind) {
  switch (kind) {
    case ValueKind::Timestamp: return d.type_name(db::ColumnType::TimestampTz);
    case ValueKind::Uuid: return d.type_name(db::ColumnType::Uuid);
    case ValueKind::Json: return d.type_name(db::ColumnType::Json);
    case ValueKind::Text: return d.type_name(db::ColumnType::StringNoLength);
    case ValueKind::Bool: return d.type_name(db::ColumnType::Boolean);
    case ValueKind::F64: return d.type_name(db::ColumnType::Double);
    case ValueKind::I32: return d.type_name(db::ColumnType::Integer);
    case ValueKind::I64: return d.type_name(db::ColumnType::BigInteger);
    case ValueKind::Bytes: return d.type_name(db::ColumnType::Blob);
  }
  return "text";
}

inline std::string column_sql(const db::Dialect& d, std::string_view table, const ColumnInfo& c) {
  std::string s = d.quote(c.name) + " " + column_type(d, c.kind) + (c.nullable ? " NULL" : " NOT NULL");
  // Defaults the schema gives, so inserts that leave these columns out are tested.
  if (table == "jobs" && c.name == "paused") s += " DEFAULT " + d.bool_literal(false);
  if (table == "jobs" && c.name == "attempts") s += " DEFAULT 0";
  return s;
}

template <class E>
inline db::awaitable<void> create_table(db::Database& db) {
  const auto d = db.dialect();
  std::string sql = "CREATE TABLE " + d.quote(E::kTable) + " (";
  bool first = true;
  for (const auto& c : E::kColumns) {
    if (added_later(E::kTable, c.name)) continue;
    if (!first) sql += ", ";
    first = false;
    if (E::kAutoIncrement && c.name == E::kColumns[E::kKey[0]].name) {
      sql += d.quote(c.name) + " " + d.auto_increment_primary_key();
    } else {
      sql += column_sql(d, E::kTable, c);
    }
  }
  if (!E::kAutoIncrement) {
    sql += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < E::kKey.size(); ++i) sql += (i ? ", " : "") + d.quote(E::kColumns[E::kKey[i]].name);
    sql += ")";
  }
  sql += ")";
  co_await db.execute_script(sql);
  for (const auto& c : E::kColumns) {
    if (added_later(E::kTable, c.name)) {
      co_await db.execute_script("ALTER TABLE " + d.quote(E::kTable) + " ADD COLUMN " + column_sql(d, E::kTable, c));
    }
  }
}

}  // namespace corvantis::entities::testing
