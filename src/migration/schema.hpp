// Table and column definitions in the schema's abstract types, and the schema manager the
// migrations run their statements through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql.hpp"

namespace corvantis::migration {

enum class Nullability : std::uint8_t {
  NotNull,       // NOT NULL
  NullDeclared,  // an explicit NULL clause
  Null,          // no clause
};

struct ColumnDefault {
  enum class Kind : std::uint8_t { Integer, Boolean, EmptyString } kind;
  std::int64_t integer = 0;
  bool boolean = false;
};

struct ColumnDef {
  std::string_view name;
  db::ColumnType type;
  std::uint32_t length = 255;  // String only
  Nullability null = Nullability::Null;
  std::optional<ColumnDefault> default_value;
  bool primary_key = false;     // single-column key, a clause of the column
  bool auto_increment = false;  // big-integer primary key
};

enum class OnDelete : std::uint8_t { Cascade, SetNull };

struct ForeignKey {
  std::string_view column;
  std::string_view table;
  std::string_view referenced_column;
  OnDelete on_delete;
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<std::string_view> primary_key;  // composite key, a table clause
  std::vector<ForeignKey> foreign_keys;
};

// The SQL text of one column definition on a backend.
std::string column_sql(const db::Dialect& dialect, const ColumnDef& column);
// CREATE TABLE IF NOT EXISTS with columns, composite key and foreign keys.
std::string create_table_sql(const db::Dialect& dialect, const TableDef& table);

// Runs a migration's statements, one at a time, on one connection (on PostgreSQL the
// runner's transaction).
class SchemaManager {
 public:
  explicit SchemaManager(db::Executor& executor) : ex_(executor) {}
  db::Backend backend() const noexcept { return ex_.backend(); }
  db::Dialect dialect() const noexcept { return ex_.dialect(); }
  db::Executor& executor() noexcept { return ex_; }

  db::awaitable<void> create_table(TableDef table);
  // ALTER TABLE ... ADD COLUMN, without IF NOT EXISTS.
  db::awaitable<void> add_column(std::string_view table, ColumnDef column);
  db::awaitable<void> create_index(std::string_view name, std::string_view table,
                                   std::vector<std::string_view> columns, bool unique);
  db::awaitable<void> drop_index(std::string_view name, std::string_view table);
  db::awaitable<void> drop_table(std::string_view table);
  // Catalogue checks; a query answering no row fails with "Failed to check column exists" /
  // "Failed to check index exists".
  db::awaitable<bool> has_column(std::string_view table, std::string_view column);
  db::awaitable<bool> has_index(std::string_view table, std::string_view index);
  // The guarded addition: check, then add when missing. True when it added the column.
  db::awaitable<bool> add_column_if_missing(std::string_view table, ColumnDef column);

 private:
  db::Executor& ex_;
};

}  // namespace corvantis::migration
