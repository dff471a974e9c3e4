// The row models of the SQL tables: each table is described once (its columns in record order
// with value kinds, its key) and one mechanism reads result rows into records, writes names
// into statements and builds inserts and updates from active records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "db/sql.hpp"
#include "json/value.hpp"

namespace corvantis::entities {

using Uuid = db::Uuid;
using Timestamp = db::Timestamp;
using Bytes = db::Bytes;

// The value kinds a record field can hold (each required or optional).
enum class ValueKind : std::uint8_t { Timestamp, Uuid, Json, Text, Bool, F64, I32, I64, Bytes };

// The column types the entities declare; text is always a string without a length.
enum class DeclaredType : std::uint8_t {
  TimestampWithTimeZone,
  Uuid,
  Json,
  String,
  Boolean,
  Double,
  Integer,
  BigInteger,
  VarBinary,
};

struct ColumnDef {
  DeclaredType type;
  bool nullable;
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct ColumnInfo {
  std::string_view name;
  ValueKind kind;
  bool nullable;
};

DeclaredType declared_type(ValueKind kind) noexcept;
std::string_view as_str(ValueKind kind) noexcept;

template <class T>
struct KindOf;
template <> struct KindOf<Timestamp> { static constexpr ValueKind value = ValueKind::Timestamp; };
template <> struct KindOf<Uuid> { static constexpr ValueKind value = ValueKind::Uuid; };
template <> struct KindOf<json::Value> { static constexpr ValueKind value = ValueKind::Json; };
template <> struct KindOf<std::string> { static constexpr ValueKind value = ValueKind::Text; };
template <> struct KindOf<bool> { static constexpr ValueKind value = ValueKind::Bool; };
template <> struct KindOf<double> { static constexpr ValueKind value = ValueKind::F64; };
template <> struct KindOf<std::int32_t> { static constexpr ValueKind value = ValueKind::I32; };
template <> struct KindOf<std::int64_t> { static constexpr ValueKind value = ValueKind::I64; };
template <> struct KindOf<Bytes> { static constexpr ValueKind value = ValueKind::Bytes; };
template <class T> struct KindOf<std::optional<T>> : KindOf<T> {};

template <class T> inline constexpr bool kNullable = false;
template <class T> inline constexpr bool kNullable<std::optional<T>> = true;

// ---- Reading -------------------------------------------------------------------------------

// A row that cannot be read into a record. The message is the access layer's text:
// "Query Error: no column found for name: X",
// "Type Error: A null value was encountered while decoding \"X\"",
// "Query Error: error occurred while decoding column \"X\": <why>".
class RowError : public Error {
 public:
  enum class Kind : std::uint8_t { MissingColumn, UnexpectedNull, Decode };
  RowError(Kind kind, std::string column, std::string message)
      : Error(std::move(message)), kind_(kind), column_(std::move(column)) {}
  Kind kind() const noexcept { return kind_; }
  // The looked-up name, prefix included.
  const std::string& column() const noexcept { return column_; }

 private:
  Kind kind_;
  std::string column_;
};

namespace detail {
[[noreturn]] void missing_column(std::string_view name);
[[noreturn]] void unexpected_null(std::string_view name);

// Decoders of one non-NULL value as a kind; `name` is the looked-up name for errors.
void decode(const db::Value& v, std::string_view name, Timestamp& out);
void decode(const db::Value& v, std::string_view name, Uuid& out);
void decode(const db::Value& v, std::string_view name, json::Value& out);
void decode(const db::Value& v, std::string_view name, std::string& out);
void decode(const db::Value& v, std::string_view name, bool& out);
void decode(const db::Value& v, std::string_view name, double& out);
void decode(const db::Value& v, std::string_view name, std::int32_t& out);
void decode(const db::Value& v, std::string_view name, std::int64_t& out);
void decode(const db::Value& v, std::string_view name, Bytes& out);

// Reads column `index` (none: missing from the row) under the looked-up `name` into `out`.
template <class T>
void read_value(const db::Row& row, std::optional<std::size_t> index, std::string_view name, T& out) {
  if constexpr (kNullable<T>) {
    if (!index || row.is_null(*index)) {
      out.reset();
      return;
    }
    typename T::value_type v{};
    decode(row.at(*index), name, v);
    out = std::move(v);
  } else {
    if (!index) missing_column(name);
    if (row.is_null(*index)) unexpected_null(name);
    decode(row.at(*index), name, out);
  }
}

// Writers of a field as the SQL value of its kind; an absent optional is the NULL of its kind.
db::Value to_sql(const Timestamp& v);
db::Value to_sql(const Uuid& v);
db::Value to_sql(const json::Value& v);
db::Value to_sql(const std::string& v);
db::Value to_sql(bool v);
db::Value to_sql(double v);
db::Value to_sql(std::int32_t v);
db::Value to_sql(std::int64_t v);
db::Value to_sql(const Bytes& v);
db::Value null_of(ValueKind kind);
template <class T>
db::Value to_sql(const std::optional<T>& v) {
  return v ? to_sql(*v) : null_of(KindOf<T>::value);
}
}  // namespace detail

// Typed getter of one column: the name looked up is `prefix` followed directly by `column`.
// T is a field type (std::optional<...> for the optional form).
template <class T>
T get(const db::Row& row, std::string_view prefix, std::string_view column) {
  std::string name;
  name.reserve(prefix.size() + column.size());
  name.append(prefix).append(column);
  T out{};
  detail::read_value(row, row.find(name), name, out);
  return out;
}

// Column positions of one result set, resolved once from its first row.
struct Positions {
  std::vector<std::string> names;  // looked-up names, prefix included
  std::vector<std::optional<std::size_t>> index;
};
Positions resolve_positions(const db::Row& row, std::string_view prefix,
                            std::span<const ColumnInfo> columns);

// ---- Active records ------------------------------------------------------------------------

enum class SlotState : std::uint8_t { Set, Unchanged, Unset };

struct Slot {
  SlotState state = SlotState::Unset;
  // The slot's value as the SQL value of its column's kind; none when Unset.
  std::optional<db::Value> value;
};

// One slot per column. Made empty (every slot Unset) for a new row, or from a record (every
// slot Unchanged); `set` marks the slots to write.
template <class E>
class ActiveRecord {
 public:
  using Entity = E;
  using Record = typename E::Record;
  using Column = typename E::Column;
  static constexpr std::size_t kSize = E::kColumns.size();

  ActiveRecord() { state_.fill(SlotState::Unset); }
  explicit ActiveRecord(Record record) : values_(std::move(record)) { state_.fill(SlotState::Unchanged); }

  // Puts `value` into the slot of `member` in state Set.
  template <class T, class V>
  ActiveRecord& set(T Record::*member, V&& value) {
    values_.*member = std::forward<V>(value);
    state_[index_of(member)] = SlotState::Set;
    return *this;
  }
  template <class T>
  ActiveRecord& set(T Record::*member, std::nullopt_t) {
    values_.*member = std::nullopt;
    state_[index_of(member)] = SlotState::Set;
    return *this;
  }
  // Marks a slot Unset (left out of inserts, not written by updates).
  template <class T>
  ActiveRecord& unset(T Record::*member) {
    state_[index_of(member)] = SlotState::Unset;
    return *this;
  }
  // Changes the state of a slot by column, keeping its value (a slot made Set writes the
  // value it holds).
  ActiveRecord& mark(Column c, SlotState s) {
    state_.at(static_cast<std::size_t>(c)) = s;
    return *this;
  }
  // The values, for editing before `mark`.
  Record& values() noexcept { return values_; }

  SlotState state(Column c) const { return state_.at(static_cast<std::size_t>(c)); }
  // The slot's state and, unless Unset, a copy of its value as an SQL value.
  Slot get(Column c) const {
    const auto i = static_cast<std::size_t>(c);
    Slot out{state_.at(i), std::nullopt};
    if (out.state == SlotState::Unset) return out;
    E::for_each_field(values_, [&](std::size_t k, const auto& f) {
      if (k == i) out.value = detail::to_sql(f);
    });
    return out;
  }
  // Like get, then leaves the slot Unset.
  Slot take(Column c) {
    Slot out = get(c);
    const auto i = static_cast<std::size_t>(c);
    if (out.state != SlotState::Unset) {
      E::for_each_field(values_, [&](std::size_t k, auto& f) {
        if (k == i) f = std::remove_cvref_t<decltype(f)>{};
      });
      state_[i] = SlotState::Unset;
    }
    return out;
  }

  // The values as they stand (Unset slots hold whatever they held before).
  const Record& values() const noexcept { return values_; }

 private:
  template <class T>
  std::size_t index_of(T Record::*member) const {
    const void* target = &(values_.*member);
    std::size_t found = kSize;
    E::for_each_field(values_, [&](std::size_t k, const auto& f) {
      if (static_cast<const void*>(&f) == target) found = k;
    });
    return found;
  }

  Record values_{};
  std::array<SlotState, kSize> state_{};
};

// ---- Generic entity operations (E is a table's Entity) -------------------------------------

template <class E>
typename E::Record read_row(const db::Row& row, std::string_view prefix) {
  typename E::Record r{};
  std::string name;
  E::for_each_field(r, [&](std::size_t k, auto& f) {
    name.assign(prefix).append(E::kColumns[k].name);
    detail::read_value(row, row.find(name), name, f);
  });
  return r;
}

template <class E>
typename E::Record read_row(const db::Row& row, const Positions& at) {
  typename E::Record r{};
  E::for_each_field(r, [&](std::size_t k, auto& f) { detail::read_value(row, at.index[k], at.names[k], f); });
  return r;
}

// All rows of one result set; the column names are resolved once, from the first row.
template <class E>
std::vector<typename E::Record> read_rows(const std::vector<db::Row>& rows, std::string_view prefix) {
  std::vector<typename E::Record> out;
  if (rows.empty()) return out;
  const Positions at = resolve_positions(rows.front(), prefix, E::kColumns);
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(read_row<E>(row, at));
  return out;
}

// Every column, quoted, in list order, each qualified by `qualifier` when one is given.
std::string select_list(const db::Dialect& dialect, std::span<const ColumnInfo> columns,
                        std::string_view qualifier = {});

// Whether a table has unique keys besides its primary key (a unique name index, say).
enum class OtherUniqueKeys : std::uint8_t { None, Some };

namespace detail {
struct WriteColumn {
  std::string_view name;
  db::Value value;
};
struct KeyInfo {
  std::string_view table;
  std::span<const ColumnInfo> columns;
  std::span<const std::size_t> key;
  bool auto_increment;
};
db::awaitable<std::optional<std::int64_t>> run_insert(db::Executor& ex, KeyInfo info,
                                                      std::vector<WriteColumn> columns);
// Runs the update (an empty `set` only checks the row) and answers whether a row matched.
db::awaitable<bool> run_update(db::Executor& ex, KeyInfo info, std::vector<WriteColumn> set,
                               std::vector<db::Value> key);
db::Statement select_by_key(const db::Dialect& dialect, const KeyInfo& info, std::vector<db::Value> key);
// What an upsert writes: every inserted column in list order, the names of the columns a
// conflict on the key overwrites, and the key's values in key order.
struct UpsertColumns {
  std::vector<WriteColumn> insert;
  std::vector<std::string_view> update;
  std::vector<db::Value> key;
};
db::awaitable<db::ExecResult> run_upsert(db::Executor& ex, KeyInfo info, UpsertColumns columns,
                                         OtherUniqueKeys others);
[[noreturn]] void key_not_set(std::string_view table, std::string_view column);
[[noreturn]] void no_row_updated(std::string_view table);
[[noreturn]] void upsert_key_not_set(std::string_view table, std::string_view column);
[[noreturn]] void upsert_column_not_set(std::string_view table, std::string_view column);
[[noreturn]] void upsert_updates_key(std::string_view table, std::string_view column);

template <class E>
KeyInfo key_info() {
  return KeyInfo{E::kTable, E::kColumns, E::kKey, E::kAutoIncrement};
}
}  // namespace detail

// Inserts the Set and Unchanged slots in list order (Unset columns are left out, so defaults
// and the auto-increment apply). Answers the key the database generated, if any.
template <class E>
db::awaitable<std::optional<std::int64_t>> insert(db::Executor& ex, ActiveRecord<E> record) {
  std::vector<detail::WriteColumn> cols;
  for (std::size_t i = 0; i < E::kColumns.size(); ++i) {
    auto slot = record.take(static_cast<typename E::Column>(i));
    if (slot.state != SlotState::Unset) cols.push_back({E::kColumns[i].name, std::move(*slot.value)});
  }
  co_return co_await detail::run_insert(ex, detail::key_info<E>(), std::move(cols));
}

// Inserts the record, or, when a row with its key exists, overwrites that row's
// `update_columns` with the record's values and leaves every other column as it was (a creation
// time, say). No positional binding happens outside this function: each value is bound to the
// column it was set for, whatever order the table lists its columns in.
//
// Guarantees:
// - One statement (INSERT ... ON CONFLICT (key) DO UPDATE on PostgreSQL and SQLite, INSERT ...
//   ON DUPLICATE KEY UPDATE on MySQL/MariaDB), so the insert-or-update is atomic.
// - Only a conflict on the primary key updates. MySQL's duplicate-key update fires on every
//   unique key, so for a table with `OtherUniqueKeys::Some` it is not used there: the row is
//   updated by key, and inserted only when no row has that key; an insert that then meets
//   another unique key fails with the unique-violation error, as on the other backends, and an
//   insert that lost a race with a concurrent save of the same key updates instead.
// - The answer's rows_affected counts the row even when nothing changed (MariaDB counts found
//   rows), so zero means nothing was written.
// - Database failures are thrown as the access layer raised them, without added context.
// Every key slot and every update column must hold a value (Set or Unchanged) and key columns
// cannot be update columns; a call that breaks this throws at once, before any statement.
// `record` and `update_columns` are consumed before this returns, so they may be temporaries;
// `ex` must outlive the returned awaitable.
template <class E>
db::awaitable<db::ExecResult> upsert(db::Executor& ex, ActiveRecord<E> record,
                                     std::span<const typename E::Column> update_columns,
                                     OtherUniqueKeys others = OtherUniqueKeys::None) {
  detail::UpsertColumns cols;
  for (std::size_t k : E::kKey) {
    const auto slot = record.get(static_cast<typename E::Column>(k));
    if (slot.state == SlotState::Unset) detail::upsert_key_not_set(E::kTable, E::kColumns[k].name);
    cols.key.push_back(*slot.value);
  }
  for (auto c : update_columns) {
    const auto i = static_cast<std::size_t>(c);
    for (std::size_t k : E::kKey) {
      if (k == i) detail::upsert_updates_key(E::kTable, E::kColumns[i].name);
    }
    if (record.state(c) == SlotState::Unset) detail::upsert_column_not_set(E::kTable, E::kColumns[i].name);
    cols.update.push_back(E::kColumns[i].name);
  }
  for (std::size_t i = 0; i < E::kColumns.size(); ++i) {
    auto slot = record.take(static_cast<typename E::Column>(i));
    if (slot.state != SlotState::Unset) cols.insert.push_back({E::kColumns[i].name, std::move(*slot.value)});
  }
  return detail::run_upsert(ex, detail::key_info<E>(), std::move(cols), others);
}

// The row of the given key values (in key order), if there is one.
template <class E>
db::awaitable<std::optional<typename E::Record>> find(db::Executor& ex, std::vector<db::Value> key) {
  auto row = co_await ex.query_optional(detail::select_by_key(ex.dialect(), detail::key_info<E>(), std::move(key)));
  if (!row) co_return std::nullopt;
  co_return read_row<E>(*row, std::string_view{});
}

// Writes the Set slots of the non-key columns into the row of the record's key and answers the
// row as it now stands. Every key slot must hold a value; no matching row is an error.
template <class E>
db::awaitable<typename E::Record> update(db::Executor& ex, ActiveRecord<E> record) {
  std::vector<db::Value> key;
  for (std::size_t k : E::kKey) {
    auto slot = record.get(static_cast<typename E::Column>(k));
    if (slot.state == SlotState::Unset) detail::key_not_set(E::kTable, E::kColumns[k].name);
    key.push_back(std::move(*slot.value));
  }
  std::vector<detail::WriteColumn> set;
  for (std::size_t i = 0; i < E::kColumns.size(); ++i) {
    bool is_key = false;
    for (std::size_t k : E::kKey) is_key = is_key || k == i;
    if (is_key || record.state(static_cast<typename E::Column>(i)) != SlotState::Set) continue;
    set.push_back({E::kColumns[i].name, std::move(*record.take(static_cast<typename E::Column>(i)).value)});
  }
  const auto info = detail::key_info<E>();
  if (!co_await detail::run_update(ex, info, std::move(set), key)) detail::no_row_updated(E::kTable);
  auto row = co_await ex.query_optional(detail::select_by_key(ex.dialect(), info, std::move(key)));
  if (!row) detail::no_row_updated(E::kTable);
  co_return read_row<E>(*row, std::string_view{});
}

}  // namespace corvantis::entities

// ---- Table description ---------------------------------------------------------------------
// A table's header lists its columns once, as X(name, FieldType), then:
//   CORVANTIS_ENTITY(table, COLUMNS, auto_increment, key columns...)
// inside `namespace corvantis::entities::<table>`. It defines Record, Column, Entity,
// ActiveRecord and the name writers, and declares read_row / read_rows, which the table's
// source file defines with CORVANTIS_ENTITY_READER(table).

#define CORVANTIS_ENTITY_FIELD_(name, T) T name{};
#define CORVANTIS_ENTITY_ENUM_(name, T) name,
#define CORVANTIS_ENTITY_INFO_(name, T)                                                   \
  ::corvantis::entities::ColumnInfo{#name, ::corvantis::entities::KindOf<T>::value,        \
                                    ::corvantis::entities::kNullable<T>},
#define CORVANTIS_ENTITY_VISIT_(name, T) f(i++, r.name);
#define CORVANTIS_ENTITY_COUNT_(name, T) +1

#define CORVANTIS_ENTITY_KEY_(c) static_cast<std::size_t>(Column::c)
#define CORVANTIS_ENTITY_KEYS_1_(a) CORVANTIS_ENTITY_KEY_(a)
#define CORVANTIS_ENTITY_KEYS_2_(a, b) CORVANTIS_ENTITY_KEY_(a), CORVANTIS_ENTITY_KEY_(b)
#define CORVANTIS_ENTITY_KEYS_3_(a, b, c) \
  CORVANTIS_ENTITY_KEY_(a), CORVANTIS_ENTITY_KEY_(b), CORVANTIS_ENTITY_KEY_(c)
#define CORVANTIS_ENTITY_PICK_(_1, _2, _3, NAME, ...) NAME
#define CORVANTIS_ENTITY_KEYS_(...)                                                          \
  CORVANTIS_ENTITY_PICK_(__VA_ARGS__, CORVANTIS_ENTITY_KEYS_3_, CORVANTIS_ENTITY_KEYS_2_, \
                         CORVANTIS_ENTITY_KEYS_1_, )(__VA_ARGS__)

#define CORVANTIS_ENTITY(TABLE, COLUMNS, AUTO_INCREMENT, ...)                                       \
  struct Record {                                                                                   \
    COLUMNS(CORVANTIS_ENTITY_FIELD_)                                                                \
    friend bool operator==(const Record&, const Record&) = default;                                 \
  };                                                                                                \
  enum class Column : std::size_t { COLUMNS(CORVANTIS_ENTITY_ENUM_) };                              \
  struct Entity {                                                                                   \
    using Record = TABLE::Record;                                                                   \
    using Column = TABLE::Column;                                                                   \
    static constexpr std::string_view kTable = #TABLE;                                              \
    static constexpr std::array<::corvantis::entities::ColumnInfo, 0 COLUMNS(CORVANTIS_ENTITY_COUNT_)> \
        kColumns{{COLUMNS(CORVANTIS_ENTITY_INFO_)}};                                                \
    static constexpr auto kKey = std::to_array<std::size_t>({CORVANTIS_ENTITY_KEYS_(__VA_ARGS__)}); \
    static constexpr bool kAutoIncrement = AUTO_INCREMENT;                                          \
    template <class R, class F>                                                                     \
    static void for_each_field(R& r, F&& f) {                                                       \
      std::size_t i = 0;                                                                            \
      COLUMNS(CORVANTIS_ENTITY_VISIT_)                                                              \
    }                                                                                               \
  };                                                                                                \
  using ActiveRecord = ::corvantis::entities::ActiveRecord<Entity>;                                 \
  inline constexpr std::size_t column_count = Entity::kColumns.size();                              \
  inline constexpr std::array<Column, column_count> all_columns() {                                 \
    std::array<Column, column_count> out{};                                                         \
    for (std::size_t i = 0; i < column_count; ++i) out[i] = static_cast<Column>(i);                 \
    return out;                                                                                     \
  }                                                                                                 \
  inline void table_name(std::string& out) { out += Entity::kTable; }                               \
  inline void column_name(Column c, std::string& out) {                                             \
    out += Entity::kColumns.at(static_cast<std::size_t>(c)).name;                                   \
  }                                                                                                 \
  inline void key_column_name(std::size_t position, std::string& out) {                             \
    out += Entity::kColumns.at(Entity::kKey.at(position)).name;                                     \
  }                                                                                                 \
  inline constexpr std::string_view name_of(Column c) {                                             \
    return Entity::kColumns[static_cast<std::size_t>(c)].name;                                      \
  }                                                                                                 \
  inline ::corvantis::entities::ColumnDef column_def(Column c) {                                    \
    const auto& info = Entity::kColumns.at(static_cast<std::size_t>(c));                            \
    return {::corvantis::entities::declared_type(info.kind), info.nullable};                        \
  }                                                                                                 \
  inline std::string select_list(const ::corvantis::db::Dialect& d, std::string_view qualifier = {}) { \
    return ::corvantis::entities::select_list(d, Entity::kColumns, qualifier);                      \
  }

// Declares the reader of a table (every table but `logs` has one).
#define CORVANTIS_ENTITY_READER_DECL(TABLE)                                              \
  Record read_row(const ::corvantis::db::Row& row, std::string_view prefix = {});        \
  std::vector<Record> read_rows(const std::vector<::corvantis::db::Row>& rows,           \
                                std::string_view prefix = {});

#define CORVANTIS_ENTITY_READER(TABLE)                                                       \
  namespace corvantis::entities::TABLE {                                                     \
  Record read_row(const ::corvantis::db::Row& row, std::string_view prefix) {               \
    return ::corvantis::entities::read_row<Entity>(row, prefix);                             \
  }                                                                                          \
  std::vector<Record> read_rows(const std::vector<::corvantis::db::Row>& rows,              \
                                std::string_view prefix) {                                   \
    return ::corvantis::entities::read_rows<Entity>(rows, prefix);                           \
  }                                                                                          \
  }
