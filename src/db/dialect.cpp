// The SQL differences between PostgreSQL, MySQL/MariaDB and SQLite.
#include "db/sql.hpp"

namespace corvantis::db {

// Wraps an identifier in the backend's quote character and doubles that character inside it, so it
// can't end the name early. Outside MySQL, a"b becomes "a""b"; on MySQL the double quote is left
// alone and a backtick is doubled.
std::string Dialect::quote(std::string_view identifier) const {
  const char q = backend_ == Backend::MySql ? '`' : '"';
  std::string out;
  out.reserve(identifier.size() + 2);
  out.push_back(q);
  for (char c : identifier) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

// Only String uses length; the other types ignore it. The SQLite names ending in _text matter:
// SQLite derives a column's affinity from its declared name, and one containing TEXT stores the
// value as text.
std::string Dialect::type_name(ColumnType type, std::uint32_t length) const {
  const bool pg = backend_ == Backend::Postgres, my = backend_ == Backend::MySql;
  switch (type) {
    case ColumnType::Uuid: return pg ? "uuid" : my ? "binary(16)" : "uuid_text";
    case ColumnType::Text: return "text";
    case ColumnType::String: return "varchar(" + std::to_string(length) + ")";
    // MySQL doesn't accept varchar without a length, so it gets one here.
    case ColumnType::StringNoLength: return my ? "varchar(255)" : "varchar";
    case ColumnType::Json: return pg || my ? "json" : "json_text";
    case ColumnType::TimestampTz:
      return pg ? "timestamp with time zone" : my ? "timestamp" : "timestamp_with_timezone_text";
    case ColumnType::Boolean: return pg || my ? "bool" : "boolean";
    case ColumnType::BigInteger: return "bigint";
    case ColumnType::Integer: return my ? "int" : "integer";
    case ColumnType::Double: return pg ? "double precision" : "double";
    case ColumnType::Blob: return pg ? "bytea" : "blob";
  }
  // Reached only by a value outside the listed enumerators.
  return "text";
}

std::string Dialect::auto_increment_primary_key() const {
  switch (backend_) {
    case Backend::Postgres: return "bigserial NOT NULL PRIMARY KEY";
    case Backend::MySql: return "bigint NOT NULL AUTO_INCREMENT PRIMARY KEY";
    // SQLite allows AUTOINCREMENT only on a column declared exactly integer, so bigint would be
    // rejected here.
    case Backend::Sqlite: return "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
  }
  return {};
}

std::string Dialect::bool_literal(bool v) const {
  // All three know the keywords (MySQL and SQLite store them as 1 and 0).
  return v ? "TRUE" : "FALSE";
}

// Starts with a space so it can be appended straight to a SELECT. SQLite has no row locks and no
// such syntax, so it gets nothing.
std::string_view Dialect::for_update_skip_locked() const noexcept {
  return backend_ == Backend::Sqlite ? std::string_view{} : std::string_view{" FOR UPDATE SKIP LOCKED"};
}

// MySQL's CAST takes CHAR but not TEXT as a target.
std::string_view Dialect::text_cast_type() const noexcept {
  return backend_ == Backend::MySql ? "CHAR" : "TEXT";
}

// IMMEDIATE takes SQLite's write lock at the start. A plain BEGIN would take it at the first
// write, where a transaction that has already read can fail because another writer got in between.
std::string_view Dialect::begin_write() const noexcept {
  return backend_ == Backend::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
}

// Returns the tail of an INSERT, leading space included. For key id and update column name, MySQL
// gets ON DUPLICATE KEY UPDATE `name` = VALUES(`name`) and the others ON CONFLICT ("id") DO UPDATE
// SET "name" = excluded."name"; both take the value the INSERT proposed. MySQL's form doesn't name
// the key, so a clash on any unique key triggers the update, while ON CONFLICT needs a unique
// constraint or index on the listed columns.
std::string Dialect::upsert_clause(std::span<const std::string_view> key_columns,
                                   std::span<const std::string_view> update_columns) const {
  std::string out;
  if (backend_ == Backend::MySql) {
    out = " ON DUPLICATE KEY UPDATE ";
    if (update_columns.empty()) {
      // A no-op assignment keeps the row; MySQL has no DO NOTHING form.
      const auto k = quote(key_columns.empty() ? std::string_view{"id"} : key_columns.front());
      return out + k + " = " + k;
    }
    for (std::size_t i = 0; i < update_columns.size(); ++i) {
      if (i) out += ", ";
      const auto c = quote(update_columns[i]);
      out += c + " = VALUES(" + c + ")";
    }
    return out;
  }
  out = " ON CONFLICT (";
  for (std::size_t i = 0; i < key_columns.size(); ++i) {
    if (i) out += ", ";
    out += quote(key_columns[i]);
  }
  out += ")";
  if (update_columns.empty()) return out + " DO NOTHING";
  out += " DO UPDATE SET ";
  for (std::size_t i = 0; i < update_columns.size(); ++i) {
    if (i) out += ", ";
    const auto c = quote(update_columns[i]);
    out += c + " = excluded." + c;
  }
  return out;
}

// COUNT without GROUP BY yields exactly one row, so a missing table or column reads as false
// rather than as an empty result. PostgreSQL returns a boolean there, MySQL and SQLite an integer
// 1 or 0. The binds must stay in marker order: table, then column.
Statement Dialect::has_column_query(std::string_view table, std::string_view column) const {
  switch (backend_) {
    case Backend::Postgres:
      return Statement(
                 "SELECT COUNT(*) > 0 AS \"has_column\" FROM \"information_schema\".\"columns\" "
                 "WHERE \"table_schema\" = CURRENT_SCHEMA() AND \"table_name\" = ? AND "
                 "\"column_name\" = ?")
          .bind(table)
          .bind(column);
    case Backend::MySql:
      return Statement(
                 "SELECT COUNT(*) > 0 AS `has_column` FROM `information_schema`.`columns` "
                 "WHERE `table_schema` = DATABASE() AND `table_name` = ? AND `column_name` = ?")
          .bind(table)
          .bind(column);
    case Backend::Sqlite:
      return Statement("SELECT COUNT(*) > 0 AS \"has_column\" FROM pragma_table_info(?) WHERE \"name\" = ?")
          .bind(table)
          .bind(column);
  }
  throw Error("unknown backend");
}

// Both the table and the index name must match. The test is > 0 rather than = 1 because MySQL's
// statistics view has a row per indexed column: an index on two columns counts 2.
Statement Dialect::has_index_query(std::string_view table, std::string_view index) const {
  switch (backend_) {
    case Backend::Postgres:
      return Statement(
                 "SELECT COUNT(*) > 0 AS \"has_index\" FROM \"pg_indexes\" WHERE \"schemaname\" = "
                 "CURRENT_SCHEMA() AND \"tablename\" = ? AND \"indexname\" = ?")
          .bind(table)
          .bind(index);
    case Backend::MySql:
      return Statement(
                 "SELECT COUNT(*) > 0 AS `has_index` FROM `information_schema`.`statistics` WHERE "
                 "`table_schema` = DATABASE() AND `table_name` = ? AND `index_name` = ?")
          .bind(table)
          .bind(index);
    case Backend::Sqlite:
      return Statement(
                 "SELECT COUNT(*) > 0 AS \"has_index\" FROM \"sqlite_master\" WHERE \"type\" = "
                 "'index' AND \"tbl_name\" = ? AND \"name\" = ?")
          .bind(table)
          .bind(index);
  }
  throw Error("unknown backend");
}

std::string Dialect::create_index(std::string_view name, std::string_view table,
                                  std::span<const std::string_view> columns, bool unique) const {
  std::string out = unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  // MySQL has no IF NOT EXISTS for indexes, so repeating the statement there fails;
  // has_index_query can tell beforehand.
  if (backend_ != Backend::MySql) out += "IF NOT EXISTS ";
  out += quote(name) + " ON " + quote(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += quote(columns[i]);
  }
  return out + ")";
}

std::string Dialect::drop_index(std::string_view name, std::string_view table) const {
  // MySQL index names are unique only within a table, so the statement must name it. Neither form
  // has IF EXISTS, so dropping a missing index is an error.
  if (backend_ == Backend::MySql) return "DROP INDEX " + quote(name) + " ON " + quote(table);
  return "DROP INDEX " + quote(name);
}

}  // namespace corvantis::db

namespace corvantis::db::detail {

// Copies the text in one pass, taking quoted parts and comments over whole so that a ? in them
// isn't counted. For example, a = ? AND b = '?' AND c = ? becomes a = $1 AND b = '?' AND c = $2.
std::string rewrite_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // Quoted text or identifier; a doubled quote stays inside.
      const std::size_t end = sql.find(c, i + 1);
      // A doubled quote needs no case of its own: 'a''?' is copied as 'a' and then '?', two quoted
      // pieces in a row. Without a closing quote, the rest of the text is copied unchanged.
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.append(sql.substr(i, stop - i));
      // One short of the next unread character, because the loop's ++i still follows.
      i = stop - 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const std::size_t end = sql.find('\n', i);
      // Stops before the newline, which the next turn copies as an ordinary character.
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
      out.append(sql.substr(i, stop - i));
      i = stop - 1;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Matches the whole code exactly. Other integrity errors, such as 23P01, and an empty code fall
// through to Other.
DatabaseError::Kind classify_sqlstate(std::string_view code) noexcept {
  if (code == "23505") return DatabaseError::Kind::UniqueViolation;
  if (code == "23503") return DatabaseError::Kind::ForeignKeyViolation;
  if (code == "23502") return DatabaseError::Kind::NotNullViolation;
  if (code == "23514") return DatabaseError::Kind::CheckViolation;
  return DatabaseError::Kind::Other;
}

}  // namespace corvantis::db::detail
