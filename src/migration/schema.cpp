#include "migration/schema.hpp"

namespace corvantis::migration {

std::string column_sql(const db::Dialect& d, const ColumnDef& c) {
  std::string out = d.quote(c.name) + " ";
  if (c.auto_increment) return out + d.auto_increment_primary_key();
  out += d.type_name(c.type, c.length);
  if (c.null == Nullability::NotNull) out += " NOT NULL";
  if (c.null == Nullability::NullDeclared) out += " NULL";
  if (c.default_value) {
    switch (c.default_value->kind) {
      case ColumnDefault::Kind::Integer: out += " DEFAULT " + std::to_string(c.default_value->integer); break;
      case ColumnDefault::Kind::Boolean: out += " DEFAULT " + d.bool_literal(c.default_value->boolean); break;
      case ColumnDefault::Kind::EmptyString: out += " DEFAULT ''"; break;
    }
  }
  if (c.primary_key) out += " PRIMARY KEY";
  return out;
}

std::string create_table_sql(const db::Dialect& d, const TableDef& t) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + d.quote(t.name) + " ( ";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) out += ", ";
    first = false;
    out += column_sql(d, c);
  }
  if (!t.primary_key.empty()) {
    out += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
      if (i) out += ", ";
      out += d.quote(t.primary_key[i]);
    }
    out += ")";
  }
  for (const auto& fk : t.foreign_keys) {
    out += ", FOREIGN KEY (" + d.quote(fk.column) + ") REFERENCES " + d.quote(fk.table) + " (" +
           d.quote(fk.referenced_column) + ") ON DELETE " +
           (fk.on_delete == OnDelete::Cascade ? "CASCADE" : "SET NULL");
  }
  return out + " )";
}

db::awaitable<void> SchemaManager::create_table(TableDef table) {
  co_await ex_.execute(create_table_sql(dialect(), table));
}

db::awaitable<void> SchemaManager::add_column(std::string_view table, ColumnDef column) {
  const auto d = dialect();
  co_await ex_.execute("ALTER TABLE " + d.quote(table) + " ADD COLUMN " + column_sql(d, column));
}

db::awaitable<void> SchemaManager::create_index(std::string_view name, std::string_view table,
                                                std::vector<std::string_view> columns, bool unique) {
  co_await ex_.execute(dialect().create_index(name, table, columns, unique));
}

db::awaitable<void> SchemaManager::drop_index(std::string_view name, std::string_view table) {
  co_await ex_.execute(dialect().drop_index(name, table));
}

db::awaitable<void> SchemaManager::drop_table(std::string_view table) {
  co_await ex_.execute("DROP TABLE IF EXISTS " + dialect().quote(table));
}

db::awaitable<bool> SchemaManager::has_column(std::string_view table, std::string_view column) {
  auto row = co_await ex_.query_optional(dialect().has_column_query(table, column));
  if (!row) throw Error("Failed to check column exists");
  co_return row->get<bool>("has_column");
}

db::awaitable<bool> SchemaManager::has_index(std::string_view table, std::string_view index) {
  auto row = co_await ex_.query_optional(dialect().has_index_query(table, index));
  if (!row) throw Error("Failed to check index exists");
  co_return row->get<bool>("has_index");
}

db::awaitable<bool> SchemaManager::add_column_if_missing(std::string_view table, ColumnDef column) {
  // Awaited into a variable: g++ 12 miscompiles a co_await inside an if condition here.
  const bool exists = co_await has_column(table, column.name);
  if (!exists) co_await add_column(table, std::move(column));
  co_return !exists;
}

}  // namespace corvantis::migration
