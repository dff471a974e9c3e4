// The statements of the generic row store.

#include "entities/row_store.hpp"

namespace corvantis::entities::detail {

namespace {

// `info.key` holds indexes into `info.columns`, and the placeholders follow its order, so callers
// must bind key values in that same order. The key of `role_permissions` gives ` WHERE role_id = ?
// AND domain = ?`, with the names quoted.
std::string where_key(const db::Dialect& d, const KeyInfo& info) {
  std::string out = " WHERE ";
  for (std::size_t i = 0; i < info.key.size(); ++i) {
    if (i) out += " AND ";
    out += d.quote(info.columns[info.key[i]].name) + " = ?";
  }
  return out;
}

}  // namespace

std::string select_all(const db::Dialect& d, const KeyInfo& info) {
  return "SELECT " + select_list(d, info.columns) + " FROM " + d.quote(info.table);
}

// The number of values is not checked here: `SqlRowStore::check_key` does that before it calls.
db::Statement select_one_by_key(const db::Dialect& d, const KeyInfo& info, std::vector<db::Value> key) {
  db::Statement st(select_all(d, info) + where_key(d, info) + " LIMIT 1");
  for (auto& v : key) st.bind(std::move(v));
  return st;
}

db::Statement select_where_in(const db::Dialect& d, const KeyInfo& info, std::string_view column,
                              std::vector<db::Value> values) {
  std::string sql = select_all(d, info) + " WHERE " + d.quote(column) + " IN (";
  // Three values give `?, ?, ?`. None would leave `IN ()`, so `list_where` returns early on an
  // empty list.
  for (std::size_t i = 0; i < values.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  db::Statement st(std::move(sql));
  for (auto& v : values) st.bind(std::move(v));
  return st;
}

db::Statement delete_by_key(const db::Dialect& d, const KeyInfo& info, std::vector<db::Value> key) {
  db::Statement st("DELETE FROM " + d.quote(info.table) + where_key(d, info));
  for (auto& v : key) st.bind(std::move(v));
  return st;
}

db::Statement delete_where(const db::Dialect& d, const KeyInfo& info, std::vector<WriteColumn> equal) {
  std::string sql = "DELETE FROM " + d.quote(info.table) + " WHERE ";
  for (std::size_t i = 0; i < equal.size(); ++i) {
    if (i) sql += " AND ";
    sql += d.quote(equal[i].name) + " = ?";
  }
  db::Statement st(std::move(sql));
  // Walks `equal` in the order the conditions were written, so each value meets its own column.
  for (auto& e : equal) st.bind(std::move(e.value));
  return st;
}

db::Statement insert_rows(const db::Dialect& d, std::string_view table, std::span<const std::string_view> columns,
                          std::vector<db::Value> values) {
  // Also keeps the division by `columns.size()` below from dividing by zero.
  if (columns.empty()) throw Error("cannot insert rows of " + std::string(table) + " that name no column");
  std::string row = "(";
  std::string sql = "INSERT INTO " + d.quote(table) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      sql += ", ";
      row += ", ";
    }
    sql += d.quote(columns[i]);
    row += "?";
  }
  row += ")";
  sql += ") VALUES ";
  // `values` must hold whole rows: 6 values over 3 columns give 2 rows of `(?, ?, ?)`.
  const std::size_t rows = values.size() / columns.size();
  // The 2 extra characters per row are the `, ` between rows.
  sql.reserve(sql.size() + rows * (row.size() + 2));
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += row;
  }
  db::Statement st(std::move(sql));
  for (auto& v : values) st.bind(std::move(v));
  return st;
}

// `insert_all` calls this while still collecting values, so nothing has been sent when it throws.
void rows_differ(std::string_view table, std::string_view column) {
  throw Error("cannot insert rows of " + std::string(table) + " together: not every row sets " + std::string(column));
}

void wrong_key_size(std::string_view table, std::size_t given, std::size_t wanted) {
  throw Error("a key of " + std::string(table) + " has " + std::to_string(wanted) + " values, not " +
              std::to_string(given));
}

}  // namespace corvantis::entities::detail
