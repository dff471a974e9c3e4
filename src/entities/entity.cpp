// Value decoding with the access layer's error texts, and the statements of active records.

#include "entities/entity.hpp"

#include <cstring>

#include "core/text.hpp"

namespace corvantis::entities {

// column_def calls this to describe a column without asking the database. The switch has no
// default, so a compiler that checks enum coverage can point at a newly added kind.
DeclaredType declared_type(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Timestamp: return DeclaredType::TimestampWithTimeZone;
    case ValueKind::Uuid: return DeclaredType::Uuid;
    case ValueKind::Json: return DeclaredType::Json;
    case ValueKind::Text: return DeclaredType::String;
    case ValueKind::Bool: return DeclaredType::Boolean;
    case ValueKind::F64: return DeclaredType::Double;
    case ValueKind::I32: return DeclaredType::Integer;
    case ValueKind::I64: return DeclaredType::BigInteger;
    case ValueKind::Bytes: return DeclaredType::VarBinary;
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return DeclaredType::String;
}

// mismatch puts "a " in front of these phrases, so each must read well after that article.
std::string_view as_str(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Timestamp: return "UTC timestamp";
    case ValueKind::Uuid: return "UUID";
    case ValueKind::Json: return "JSON value";
    case ValueKind::Text: return "text";
    case ValueKind::Bool: return "boolean";
    case ValueKind::F64: return "64-bit float";
    case ValueKind::I32: return "32-bit integer";
    case ValueKind::I64: return "64-bit integer";
    case ValueKind::Bytes: return "byte array";
  }
  return "?";
}

namespace {

// The SQL type each kind is read as on PostgreSQL, MySQL and SQLite.
struct SqlTypes {
  // sql_types fills these by position, so reordering them would swap the backends in the error
  // text.
  std::string_view postgres, mysql, sqlite;
};

// Feeds the error text of mismatch only; what a column may really hold is decided by the decode
// overloads.
SqlTypes sql_types(ValueKind kind) {
  switch (kind) {
    case ValueKind::Timestamp: return {"TIMESTAMPTZ", "TIMESTAMP", "DATETIME"};
    case ValueKind::Uuid: return {"UUID", "BLOB", "BLOB"};
    case ValueKind::Json: return {"JSONB", "BINARY", "TEXT"};
    case ValueKind::Text: return {"TEXT", "VARCHAR", "TEXT"};
    case ValueKind::Bool: return {"BOOL", "BOOLEAN", "BOOLEAN"};
    case ValueKind::F64: return {"FLOAT8", "DOUBLE", "REAL"};
    case ValueKind::I32: return {"INT4", "INT", "INTEGER"};
    case ValueKind::I64: return {"INT8", "BIGINT", "INTEGER"};
    case ValueKind::Bytes: return {"BYTEA", "BLOB", "BLOB"};
  }
  return {};
}

// These phrases bring their own article where they need one, because they end the sentence "but
// the column holds ...".
std::string_view found_type(const db::Value& v) {
  switch (db::kind_of(v)) {
    case db::ValueKind::Null: return "NULL";
    case db::ValueKind::Bool: return "a boolean";
    case db::ValueKind::Int: return "an integer";
    case db::ValueKind::Float: return "a floating-point number";
    case db::ValueKind::Text: return "text";
    case db::ValueKind::Bytes: return "binary data";
    case db::ValueKind::Uuid: return "a UUID";
    case db::ValueKind::Timestamp: return "a timestamp";
    case db::ValueKind::Json: return "JSON";
  }
  return "?";
}

// The name goes in twice: inside the message, and on its own so that a caller can get it from
// RowError::column() without parsing text.
[[noreturn]] void decode_failure(std::string_view name, std::string_view why) {
  throw RowError(RowError::Kind::Decode, std::string(name),
                 "Query Error: error occurred while decoding column \"" + std::string(name) + "\": " +
                     std::string(why));
}

// An integer found in a UUID field gives: mismatched types; a UUID is read as UUID on PostgreSQL,
// BLOB on MySQL and BLOB on SQLite, but the column holds an integer.
[[noreturn]] void mismatch(std::string_view name, ValueKind kind, const db::Value& found) {
  const auto t = sql_types(kind);
  decode_failure(name, "mismatched types; a " + std::string(as_str(kind)) + " is read as " +
                           std::string(t.postgres) + " on PostgreSQL, " + std::string(t.mysql) +
                           " on MySQL and " + std::string(t.sqlite) + " on SQLite, but the column holds " +
                           std::string(found_type(found)));
}

// Answers 0 to 15, or -1 for any other character, which uuid_from_text tests as a negative value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hyphenated text form of a UUID (8-4-4-4-12 hex digits, either case).
std::optional<Uuid> uuid_from_text(std::string_view t) {
  // The exact length also keeps the t[j + 1] below in bounds: the last pair read is 34 and 35.
  if (t.size() != 36) return std::nullopt;
  Uuid u{};
  std::size_t k = 0;
  // The step depends on what is found: one character for a hyphen, two for a byte. The groups have
  // even lengths, so a pair cannot straddle a hyphen, and the 32 digits fill exactly the 16 bytes
  // of the UUID.
  for (std::size_t j = 0; j < 36;) {
    if (j == 8 || j == 13 || j == 18 || j == 23) {
      if (t[j] != '-') return std::nullopt;
      ++j;
      continue;
    }
    const int hi = hex_digit(t[j]), lo = hex_digit(t[j + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "7f" gives 7 * 16 + 15 = 127.
    u.data[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
    j += 2;
  }
  return u;
}

// The view borrows the bytes, so it may be used only while the database value behind it is alive.
std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

namespace detail {

// read_value calls this for required fields only; an optional field reads a missing column as
// nullopt.
void missing_column(std::string_view name) {
  throw RowError(RowError::Kind::MissingColumn, std::string(name),
                 "Query Error: no column found for name: " + std::string(name));
}

// read_value tests for NULL before it decodes, which is why the decoders below have no case for
// it.
void unexpected_null(std::string_view name) {
  throw RowError(RowError::Kind::UnexpectedNull, std::string(name),
                 "Type Error: A null value was encountered while decoding \"" + std::string(name) + "\"");
}

void decode(const db::Value& v, std::string_view name, Timestamp& out) {
  if (auto p = std::get_if<Timestamp>(&v)) {
    out = *p;
    return;
  }
  // SQLite keeps times as text.
  if (auto p = std::get_if<std::string>(&v)) {
    if (auto t = db::parse_timestamp(*p)) {
      out = *t;
      return;
    }
    // Text that does not parse gets its own message, since its type was acceptable and only the
    // content was wrong.
    decode_failure(name, "invalid timestamp text '" + *p + "'");
  }
  mismatch(name, ValueKind::Timestamp, v);
}

// Accepts a native UUID, 16 raw bytes, or the hyphenated text held as text or as bytes. The first
// two return directly, while both text forms share the parsing at the end.
void decode(const db::Value& v, std::string_view name, Uuid& out) {
  if (auto p = std::get_if<Uuid>(&v)) {
    out = *p;
    return;
  }
  std::string_view text;
  if (auto p = std::get_if<Bytes>(&v)) {
    // The length alone tells the two byte forms apart: raw is 16 bytes, hyphenated text is 36. Any
    // other length falls through to the text parser, which refuses it.
    if (p->size() == 16) {
      std::memcpy(out.data, p->data(), 16);
      return;
    }
    // MySQL columns written by older tools may hold the hyphenated text instead.
    text = as_text(*p);
  } else if (auto s = std::get_if<std::string>(&v)) {
    text = *s;
  } else {
    mismatch(name, ValueKind::Uuid, v);
  }
  // Checked before parsing because the failure message below quotes the text, and invalid bytes
  // would end up in it.
  if (!text::is_valid_utf8(text)) decode_failure(name, "UUID text is not valid UTF-8");
  if (auto u = uuid_from_text(text)) {
    out = *u;
    return;
  }
  decode_failure(name, "'" + std::string(text) + "' is neither 16 bytes nor the text of a UUID");
}

// Takes the driver's JSON type, text or bytes, and parses all three the same way. The JSON text
// null is a value and is parsed here; an SQL NULL is handled earlier by read_value.
void decode(const db::Value& v, std::string_view name, json::Value& out) {
  std::string_view text;
  if (auto p = std::get_if<db::Json>(&v)) {
    text = p->text;
  } else if (auto s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (auto b = std::get_if<Bytes>(&v)) {
    text = as_text(*b);
  } else {
    mismatch(name, ValueKind::Json, v);
  }
  auto parsed = json::parse(text);
  if (!parsed) decode_failure(name, "invalid JSON: " + parsed.error().to_string());
  // Assigned only after a successful parse, so a failure leaves out as it was.
  out = std::move(*parsed);
}

void decode(const db::Value& v, std::string_view name, std::string& out) {
  if (auto p = std::get_if<std::string>(&v)) {
    out = *p;
    return;
  }
  // A MySQL column with a binary collation arrives as bytes.
  if (auto b = std::get_if<Bytes>(&v)) {
    const auto t = as_text(*b);
    // Only the bytes form is checked here; a value that arrives as a string is copied as it is.
    if (!text::is_valid_utf8(t)) decode_failure(name, "text is not valid UTF-8");
    out.assign(t);
    return;
  }
  mismatch(name, ValueKind::Text, v);
}

void decode(const db::Value& v, std::string_view name, bool& out) {
  if (auto p = std::get_if<bool>(&v)) {
    out = *p;
    return;
  }
  // MySQL and SQLite keep booleans as integers.
  if (auto p = std::get_if<std::int64_t>(&v)) {
    // Any nonzero integer counts as true, so 2 and -1 read the same as 1.
    out = *p != 0;
    return;
  }
  mismatch(name, ValueKind::Bool, v);
}

void decode(const db::Value& v, std::string_view name, double& out) {
  if (auto p = std::get_if<double>(&v)) {
    out = *p;
    return;
  }
  // A whole number may arrive as an integer. The conversion is exact up to 2^53 in magnitude;
  // larger integers may be rounded to the nearest double.
  if (auto p = std::get_if<std::int64_t>(&v)) {
    out = static_cast<double>(*p);
    return;
  }
  mismatch(name, ValueKind::F64, v);
}

// Integers only: a float, a boolean or numeric text is a mismatch and is not converted.
void decode(const db::Value& v, std::string_view name, std::int64_t& out) {
  if (auto p = std::get_if<std::int64_t>(&v)) {
    out = *p;
    return;
  }
  mismatch(name, ValueKind::I64, v);
}

void decode(const db::Value& v, std::string_view name, std::int32_t& out) {
  if (auto p = std::get_if<std::int64_t>(&v)) {
    // The range is tested on the 64-bit value, before narrowing could wrap it: 2147483647 passes,
    // 2147483648 is refused.
    if (*p < INT32_MIN || *p > INT32_MAX) {
      decode_failure(name, std::to_string(*p) + " is out of range for a 32-bit integer");
    }
    out = static_cast<std::int32_t>(*p);
    return;
  }
  mismatch(name, ValueKind::I32, v);
}

// Text is not accepted as bytes, although the text decoder does accept bytes.
void decode(const db::Value& v, std::string_view name, Bytes& out) {
  if (auto p = std::get_if<Bytes>(&v)) {
    out = *p;
    return;
  }
  mismatch(name, ValueKind::Bytes, v);
}

db::Value to_sql(const Timestamp& v) { return v; }
db::Value to_sql(const Uuid& v) { return v; }
// Serialized and wrapped in db::Json, so the value stays distinct from ordinary text when it is
// bound.
db::Value to_sql(const json::Value& v) { return db::Json(json::write(v)); }
db::Value to_sql(const std::string& v) { return v; }
db::Value to_sql(bool v) { return v; }
db::Value to_sql(double v) { return v; }
// Widened because integers of both sizes travel as 64-bit values; decode narrows them again with a
// range check.
db::Value to_sql(std::int32_t v) { return static_cast<std::int64_t>(v); }
db::Value to_sql(std::int64_t v) { return v; }
db::Value to_sql(const Bytes& v) { return v; }

// The NULL carries the kind of its column, so an absent optional is still bound with a type. Both
// integer kinds map to Int, matching the widening in to_sql.
db::Value null_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::Timestamp: return db::Null{db::ValueKind::Timestamp};
    case ValueKind::Uuid: return db::Null{db::ValueKind::Uuid};
    case ValueKind::Json: return db::Null{db::ValueKind::Json};
    case ValueKind::Text: return db::Null{db::ValueKind::Text};
    case ValueKind::Bool: return db::Null{db::ValueKind::Bool};
    case ValueKind::F64: return db::Null{db::ValueKind::Float};
    case ValueKind::I32:
    case ValueKind::I64: return db::Null{db::ValueKind::Int};
    case ValueKind::Bytes: return db::Null{db::ValueKind::Bytes};
  }
  return db::Null{};
}

// update raises this while it collects the key, before any statement runs.
void key_not_set(std::string_view table, std::string_view column) {
  throw Error("cannot update a " + std::string(table) + " row: its key column " + std::string(column) +
              " holds no value");
}

// update raises this in two cases: no row matched the key, or the row was gone when it was read
// back after the write.
void no_row_updated(std::string_view table) {
  throw Error("no " + std::string(table) + " row matches the key of the update");
}

// upsert is not a coroutine, so this error and the next two are thrown by the call itself and not
// when its result is awaited.
void upsert_key_not_set(std::string_view table, std::string_view column) {
  throw Error("cannot save a " + std::string(table) + " row: its key column " + std::string(column) +
              " holds no value");
}

void upsert_column_not_set(std::string_view table, std::string_view column) {
  throw Error("cannot save a " + std::string(table) + " row: its update column " + std::string(column) +
              " holds no value");
}

// upsert makes this check before it looks at the slot's state, so a key column named for update
// gives this error even if its slot is Unset.
void upsert_updates_key(std::string_view table, std::string_view column) {
  throw Error("cannot save a " + std::string(table) + " row: its key column " + std::string(column) +
              " cannot be an update column");
}

namespace {

// Writes one mark per key column in the order of info.key, so callers must bind the key values in
// that same order. For device_metrics this is the quoted device_id = ? AND the quoted name = ?.
std::string key_condition(const db::Dialect& d, const KeyInfo& info) {
  std::string out;
  for (std::size_t i = 0; i < info.key.size(); ++i) {
    if (i) out += " AND ";
    out += d.quote(info.columns[info.key[i]].name);
    out += " = ?";
  }
  return out;
}

}  // namespace

// key must hold one value per key column, in key order; a different count would not match the
// marks.
db::Statement select_by_key(const db::Dialect& d, const KeyInfo& info, std::vector<db::Value> key) {
  db::Statement st("SELECT " + select_list(d, info.columns) + " FROM " + d.quote(info.table) + " WHERE " +
                   key_condition(d, info));
  for (auto& v : key) st.bind(std::move(v));
  return st;
}

// info and columns are taken by value so that they live in the coroutine frame across suspensions.
// ex is a reference and must outlive the awaited work.
db::awaitable<std::optional<std::int64_t>> run_insert(db::Executor& ex, KeyInfo info,
                                                      std::vector<WriteColumn> columns) {
  const auto d = ex.dialect();
  std::string sql = "INSERT INTO " + d.quote(info.table);
  // An empty list means every slot was Unset. MySQL has no DEFAULT VALUES form and takes a pair of
  // empty lists instead.
  if (columns.empty()) {
    sql += d.backend() == db::Backend::MySql ? " () VALUES ()" : " DEFAULT VALUES";
  } else {
    std::string names, marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) {
        names += ", ";
        marks += ", ";
      }
      names += d.quote(columns[i].name);
      marks += "?";
    }
    sql += " (" + names + ") VALUES (" + marks + ")";
  }
  // The generated key is the value of the auto-increment column when the insert left it out.
  bool generated = false;
  std::string_view key_name;
  // A generated key is a single integer, so a composite key is left out even if the table were
  // flagged auto-increment.
  if (info.auto_increment && info.key.size() == 1) {
    key_name = info.columns[info.key[0]].name;
    generated = true;
    // One written column with the key's name is enough to turn this off: the caller chose the key,
    // and the insert then answers nullopt.
    for (const auto& c : columns) generated = generated && c.name != key_name;
  }
  // PostgreSQL hands the key back as a result row; the other backends report it through
  // last_insert_id below.
  if (generated && d.backend() == db::Backend::Postgres) sql += " RETURNING " + d.quote(key_name);
  db::Statement st(std::move(sql));
  for (auto& c : columns) st.bind(std::move(c.value));
  if (!generated) {
    co_await ex.execute(std::move(st));
    co_return std::nullopt;
  }
  if (d.backend() == db::Backend::Postgres) {
    // RETURNING names a single column, so the key is at position 0 of the one row.
    auto row = co_await ex.query_one(std::move(st));
    co_return row.get<std::int64_t>(std::size_t{0});
  }
  auto result = co_await ex.execute(std::move(st));
  // A missing id is an error here because nullopt would tell the caller that no key was generated.
  if (!result.last_insert_id) throw Error("the database did not report the generated key of the insert");
  co_return result.last_insert_id;
}

namespace {

// Needs at least one column. run_upsert meets this because upsert refuses a record whose key slots
// hold no value.
std::string insert_sql(const db::Dialect& d, std::string_view table, const std::vector<WriteColumn>& columns) {
  std::string names, marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      names += ", ";
      marks += ", ";
    }
    names += d.quote(columns[i].name);
    marks += "?";
  }
  return "INSERT INTO " + d.quote(table) + " (" + names + ") VALUES (" + marks + ")";
}

// UPDATE of the update columns, with the values the insert would write, in the row of the key.
db::Statement update_by_key(const db::Dialect& d, const KeyInfo& info, const UpsertColumns& cols) {
  std::string sql = "UPDATE " + d.quote(info.table) + " SET ";
  std::vector<db::Value> values;
  if (cols.update.empty()) {
    // Nothing to overwrite: a no-op assignment still reports the row as found.
    const auto k = d.quote(info.columns[info.key.front()].name);
    sql += k + " = " + k;
  }
  // SET follows the order of cols.update, while the values are looked up by name in cols.insert.
  // upsert has checked that each update column holds a value, so every mark gets exactly one.
  for (std::size_t i = 0; i < cols.update.size(); ++i) {
    if (i) sql += ", ";
    sql += d.quote(cols.update[i]) + " = ?";
    for (const auto& c : cols.insert) {
      // Copied and not moved, because run_upsert may still insert the same values and then build
      // this update again.
      if (c.name == cols.update[i]) values.push_back(c.value);
    }
  }
  sql += " WHERE " + key_condition(d, info);
  db::Statement st(std::move(sql));
  // Binding follows the marks in the text: the SET values first, then the key of the WHERE clause.
  for (auto& v : values) st.bind(std::move(v));
  for (const auto& v : cols.key) st.bind(v);
  return st;
}

}  // namespace

db::awaitable<db::ExecResult> run_upsert(db::Executor& ex, KeyInfo info, UpsertColumns cols, OtherUniqueKeys others) {
  const auto d = ex.dialect();
  // A single statement is enough unless MySQL meets a table with further unique keys; PostgreSQL
  // and SQLite name the conflicting key in the statement.
  if (d.backend() != db::Backend::MySql || others == OtherUniqueKeys::None) {
    std::vector<std::string_view> key_names;
    for (std::size_t k : info.key) key_names.push_back(info.columns[k].name);
    db::Statement st(insert_sql(d, info.table, cols.insert) + d.upsert_clause(key_names, cols.update));
    // Only the inserted values are bound, so the upsert clause must not bring marks of its own.
    for (auto& c : cols.insert) st.bind(std::move(c.value));
    co_return co_await ex.execute(std::move(st));
  }
  // MySQL's duplicate-key update would also fire on the other unique keys and overwrite the row
  // that holds them: update by key, and insert only when no row has the key. Found rows are
  // counted, so an update that changes nothing still reports its row.
  auto updated = co_await ex.execute(update_by_key(d, info, cols));
  // A positive count means that the row exists and now holds the new values, so no insert is
  // needed.
  if (updated.rows_affected > 0) co_return updated;
  db::Statement insert(insert_sql(d, info.table, cols.insert));
  for (const auto& c : cols.insert) insert.bind(c.value);
  // C++ does not allow co_await inside a catch handler, so the error is copied out here and the
  // retry runs after the handler has ended.
  std::optional<db::DatabaseError> refused;
  try {
    co_return co_await ex.execute(std::move(insert));
  } catch (const db::DatabaseError& e) {
    // Any other failure, such as a lost connection, goes straight to the caller without a retry.
    if (e.kind() != db::DatabaseError::Kind::UniqueViolation) throw;
    refused = e;
  }
  // A concurrent save of the same key may have inserted the row in between: then this save is
  // the later one and updates it; otherwise another unique key was taken and the refusal stands.
  auto retried = co_await ex.execute(update_by_key(d, info, cols));
  // Still no row with this key, so the insert collided with a different unique key and the caller
  // gets that first error.
  if (retried.rows_affected == 0) throw *refused;
  co_return retried;
}

db::awaitable<bool> run_update(db::Executor& ex, KeyInfo info, std::vector<WriteColumn> set,
                               std::vector<db::Value> key) {
  const auto d = ex.dialect();
  // Happens when no non-key slot of the record is Set. An UPDATE with an empty SET list would be
  // invalid SQL, so a select by key answers whether the row exists.
  if (set.empty()) {
    // Nothing to write: the update still fails when the row does not exist.
    auto row = co_await ex.query_optional(select_by_key(d, info, std::move(key)));
    co_return row.has_value();
  }
  std::string sql = "UPDATE " + d.quote(info.table) + " SET ";
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i) sql += ", ";
    sql += d.quote(set[i].name) + " = ?";
  }
  sql += " WHERE " + key_condition(d, info);
  db::Statement st(std::move(sql));
  // The new values come before the key, as their marks do in the statement; swapping the loops
  // would put key values into the written columns.
  for (auto& c : set) st.bind(std::move(c.value));
  for (auto& v : key) st.bind(std::move(v));
  auto result = co_await ex.execute(std::move(st));
  // Relies on the count covering matched rows. If only changed rows counted, writing equal values
  // would look like a missing row and update would throw.
  co_return result.rows_affected > 0;
}

}  // namespace detail

// Looks each column up once per result set, so read_rows need not search by name in every row. The
// rows read with these positions must share the column layout of this one. Prefix "d_" and column
// ip look up "d_ip".
Positions resolve_positions(const db::Row& row, std::string_view prefix, std::span<const ColumnInfo> columns) {
  Positions at;
  at.names.reserve(columns.size());
  at.index.reserve(columns.size());
  for (const auto& c : columns) {
    std::string name(prefix);
    name += c.name;
    // An absent column is stored as nullopt and not refused here; read_value decides later, by
    // whether the field is optional. The lookup must come before the move of name below. Both
    // vectors grow together, so entry k of each belongs to column k.
    at.index.push_back(row.find(name));
    at.names.push_back(std::move(name));
  }
  return at;
}

// Adds no aliases, so a joined query that reads with a prefix has to name its result columns
// itself.
std::string select_list(const db::Dialect& dialect, std::span<const ColumnInfo> columns,
                        std::string_view qualifier) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    // Qualifier and column are quoted separately, which keeps the dot outside the quotes:
    // qualifier d and column ip give the quoted d, a dot and the quoted ip.
    if (!qualifier.empty()) out += dialect.quote(qualifier) + ".";
    out += dialect.quote(columns[i].name);
  }
  return out;
}

}  // namespace corvantis::entities
