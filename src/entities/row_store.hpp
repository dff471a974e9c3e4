// The generic SQL row store: get, list, remove and save of one table's records, written once
// over the table's description so a store only converts between its domain type and the
// table's Record. Every value is bound to the column it belongs to by the entity machinery; a
// store built on this never writes a column list or binds `?` parameters by position.
//
//   entities::SqlRowStore<group_alert_rules::Entity> rows(db);
//   auto all = co_await rows.list();                       // std::vector<Record>
//   co_await rows.upsert(std::move(active), kUpdated);     // see entities::upsert
//
// Guarantees, on PostgreSQL, MySQL/MariaDB and SQLite alike:
// - Every operation is one statement (save on a MySQL table with other unique keys excepted,
//   see `upsert`), so it is atomic on its own; nothing is cached and nothing is logged.
// - A database failure is thrown as the access layer raised it, with no context added.
// - Reads fail whole: the first row that cannot be read into a Record fails `get` or the
//   whole `list` with its `RowError` (the access layer's text).
// - Lists come back in the database's order (no ORDER BY).
// - `remove` succeeds whether or not the row existed.
//
// A new store: describe its table once in entities, hold one SqlRowStore of it, and write only
// the conversion between the table's Record and the domain type (a save builds a Record and
// hands `ActiveRecord(record)` with its update columns to `upsert`). Pass
// `OtherUniqueKeys::Some` when the table has a unique index besides its primary key (a device's
// address, a user's name), so a save can never overwrite the row holding that value.
//
// The object is a cheap handle over a `db::Database` and holds no other state, so it may be
// used from several coroutines at once. Member coroutines take their arguments by value; the
// object itself must outlive the awaitables it hands out (keep it inside a store that is held
// by a shared pointer).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "entities/entity.hpp"

namespace corvantis::entities {

namespace detail {
std::string select_all(const db::Dialect& d, const KeyInfo& info);
// SELECT ... WHERE <key> = ? LIMIT 1
db::Statement select_one_by_key(const db::Dialect& d, const KeyInfo& info, std::vector<db::Value> key);
// SELECT ... WHERE <column> IN (?, ...); `values` must not be empty.
db::Statement select_where_in(const db::Dialect& d, const KeyInfo& info, std::string_view column,
                              std::vector<db::Value> values);
db::Statement delete_by_key(const db::Dialect& d, const KeyInfo& info, std::vector<db::Value> key);
// DELETE ... WHERE <column> = ? AND ...; `equal` must not be empty.
db::Statement delete_where(const db::Dialect& d, const KeyInfo& info, std::vector<WriteColumn> equal);
// INSERT INTO <table> (<columns>) VALUES (?, ...), ... with `values` row after row.
db::Statement insert_rows(const db::Dialect& d, std::string_view table, std::span<const std::string_view> columns,
                          std::vector<db::Value> values);
[[noreturn]] void wrong_key_size(std::string_view table, std::size_t given, std::size_t wanted);
[[noreturn]] void rows_differ(std::string_view table, std::string_view column);
}  // namespace detail

// The condition of one column of E: it equals the value.
template <class E>
struct Equals {
  typename E::Column column;
  db::Value value;
};

// Deletes the rows whose columns equal every one of the given values (say, the children of one
// parent, or one device's rows under one rule) through any executor, a transaction included;
// answers how many rows went. `equal` must not be empty.
template <class E>
db::awaitable<std::uint64_t> remove_where(db::Executor& ex, std::vector<Equals<E>> equal) {
  std::vector<detail::WriteColumn> where;
  where.reserve(equal.size());
  for (auto& e : equal) where.emplace_back(E::kColumns[static_cast<std::size_t>(e.column)].name, std::move(e.value));
  auto st = detail::delete_where(ex.dialect(), detail::key_info<E>(), std::move(where));
  auto result = co_await ex.execute(std::move(st));
  co_return result.rows_affected;
}

template <class E>
db::awaitable<std::uint64_t> remove_where(db::Executor& ex, typename E::Column column, db::Value value) {
  std::vector<Equals<E>> equal;
  equal.emplace_back(column, std::move(value));
  co_return co_await remove_where<E>(ex, std::move(equal));
}

// Inserts every record with one statement (a VALUES row each), as `insert` would one by one,
// e.g. the rows a writer replaces together in one transaction. Every record must have the same
// slots Set or Unchanged (the columns the statement names); a record that differs is refused
// before any statement. No records, no statement. A generated key is not answered.
template <class E>
db::awaitable<void> insert_all(db::Executor& ex, std::vector<ActiveRecord<E>> records) {
  if (records.empty()) co_return;
  using Column = typename E::Column;
  constexpr std::size_t n = E::kColumns.size();
  std::array<bool, n> named{};
  std::vector<std::string_view> columns;
  for (std::size_t i = 0; i < n; ++i) {
    named[i] = records.front().state(static_cast<Column>(i)) != SlotState::Unset;
    if (named[i]) columns.push_back(E::kColumns[i].name);
  }
  std::vector<db::Value> values;
  values.reserve(records.size() * columns.size());
  for (auto& record : records) {
    for (std::size_t i = 0; i < n; ++i) {
      auto slot = record.take(static_cast<Column>(i));
      if ((slot.state != SlotState::Unset) != named[i]) detail::rows_differ(E::kTable, E::kColumns[i].name);
      if (named[i]) values.push_back(std::move(*slot.value));
    }
  }
  auto st = detail::insert_rows(ex.dialect(), E::kTable, columns, std::move(values));
  co_await ex.execute(std::move(st));
}

template <class E>
class SqlRowStore {
 public:
  using Entity = E;
  using Record = typename E::Record;
  using Column = typename E::Column;

  explicit SqlRowStore(db::Database db) : db_(std::move(db)) {}

  db::Database& database() noexcept { return db_; }

  // Every row, read into records.
  db::awaitable<std::vector<Record>> list() {
    auto rows = co_await list_rows();
    co_return read_rows<E>(rows, std::string_view{});
  }
  // The rows whose `column` equals one of `values`; no values, no statement and no rows.
  db::awaitable<std::vector<Record>> list_where(Column column, std::vector<db::Value> values) {
    if (values.empty()) co_return std::vector<Record>{};
    const auto info = detail::key_info<E>();
    auto st = detail::select_where_in(db_.dialect(), info, info.columns[static_cast<std::size_t>(column)].name,
                                      std::move(values));
    auto rows = co_await db_.query(std::move(st));
    co_return read_rows<E>(rows, std::string_view{});
  }
  // The row of a one-column key, if there is one.
  db::awaitable<std::optional<Record>> get(db::Value key) {
    auto row = co_await get_row(std::move(key));
    std::optional<Record> out;
    if (row) out = read_row<E>(*row, std::string_view{});
    co_return out;
  }
  // The same for a key of several columns, values in key order.
  db::awaitable<std::optional<Record>> get(std::vector<db::Value> key) {
    auto row = co_await get_row(std::move(key));
    std::optional<Record> out;
    if (row) out = read_row<E>(*row, std::string_view{});
    co_return out;
  }
  db::awaitable<void> remove(db::Value key) {
    std::vector<db::Value> k;
    k.push_back(std::move(key));
    co_await remove(std::move(k));
  }
  db::awaitable<void> remove(std::vector<db::Value> key) {
    check_key(key);
    co_await db_.execute(detail::delete_by_key(db_.dialect(), detail::key_info<E>(), std::move(key)));
  }
  // Inserts the record or overwrites `update_columns` of the row with its key: entities::upsert.
  db::awaitable<db::ExecResult> upsert(ActiveRecord<E> record, std::span<const Column> update_columns,
                                       OtherUniqueKeys others = OtherUniqueKeys::None) {
    return entities::upsert(db_, std::move(record), update_columns, others);
  }

  // The raw rows (every column of the table, selected by name), for a store whose conversion
  // reads the stored text of a column itself.
  db::awaitable<std::vector<db::Row>> list_rows() {
    co_return co_await db_.query(db::Statement(detail::select_all(db_.dialect(), detail::key_info<E>())));
  }
  db::awaitable<std::optional<db::Row>> get_row(db::Value key) {
    std::vector<db::Value> k;
    k.push_back(std::move(key));
    co_return co_await get_row(std::move(k));
  }
  db::awaitable<std::optional<db::Row>> get_row(std::vector<db::Value> key) {
    check_key(key);
    co_return co_await db_.query_optional(
        detail::select_one_by_key(db_.dialect(), detail::key_info<E>(), std::move(key)));
  }

 private:
  static void check_key(const std::vector<db::Value>& key) {
    if (key.size() != E::kKey.size()) detail::wrong_key_size(E::kTable, key.size(), E::kKey.size());
  }

  db::Database db_;
};

}  // namespace corvantis::entities
