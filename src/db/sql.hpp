// The SQL access layer every store is written on: values bound exactly, rows read by position
// or name, pooled connections, transactions and the per-backend dialect, over libpq, libmariadb
// and sqlite3. Every operation is a coroutine, and no I/O thread ever waits inside a driver:
// MariaDB calls run on the blocking threads; SQLite statements run on the calling thread only
// while they neither wait for a lock nor run long, and move to the blocking threads otherwise.
//
//   auto row = co_await db.query_one(Statement("SELECT name FROM devices WHERE device_id = ?").bind(id));
//
// g++ 12 coroutine traps met while building this layer (keep to these forms in callers):
// a brace-initialised aggregate temporary inside a co_await expression is destroyed twice, so
// build such values in a named variable first; await into a variable rather than inside an
// `if` condition.
//
// Public coroutines take their parameters by value, as owning types (std::string, not
// std::string_view; std::vector, not std::span; the record, not a const reference to it):
// a coroutine keeps its parameters until it ends, and a caller that spawns it instead of
// awaiting it at once (`co_spawn(ex, store->save(make_rule()), detached)`) would otherwise
// leave it reading freed memory. Or write a plain function that moves its arguments into the
// coroutine it starts. Only the object a coroutine works on (a store, an executor, a session,
// like `this`) is taken by reference; it must outlive the coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace corvantis::db {

template <class T>
using awaitable = boost::asio::awaitable<T>;

enum class Backend : std::uint8_t { Postgres, MySql, Sqlite };
std::string_view as_str(Backend backend) noexcept;  // "Postgres", "MySql", "Sqlite"

// ---- Values ------------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
using Uuid = boost::uuids::uuid;
// UTC. Databases keep microseconds (MySQL `timestamp` columns whole seconds); binding
// truncates toward the past to whole microseconds.
using Timestamp = std::chrono::system_clock::time_point;

// A JSON document as text; written and read back unchanged (3 and 3.0 stay distinct).
struct Json {
  // Not an aggregate on purpose: g++ 12 destroys a brace-initialised aggregate temporary twice
  // when it appears inside a co_await expression.
  Json() = default;
  explicit Json(std::string t) : text(std::move(t)) {}
  std::string text;
  friend bool operator==(const Json&, const Json&) = default;
};

enum class ValueKind : std::uint8_t { Null, Bool, Int, Float, Text, Bytes, Uuid, Timestamp, Json };
std::string_view as_str(ValueKind kind) noexcept;

// SQL NULL, optionally of a kind so PostgreSQL can type the parameter; SQL NULL is never
// the JSON document `null` (bind Json{"null"} for that).
struct Null {
  ValueKind kind = ValueKind::Null;
  friend bool operator==(const Null&, const Null&) = default;
};

using Value = std::variant<Null, bool, std::int64_t, double, std::string, Bytes, Uuid, Timestamp, Json>;
ValueKind kind_of(const Value& v) noexcept;

// The fixed-width UTC text form stored where a backend has no time type (SQLite):
// "YYYY-MM-DD HH:MM:SS.ffffff+00:00", so text comparison is time comparison.
std::string format_timestamp(Timestamp t);
// Reads that form and the usual variants: "T" or blank, 0–9 fraction digits, "Z", "+00",
// "±hh:mm", or no offset (UTC).
std::optional<Timestamp> parse_timestamp(std::string_view text) noexcept;

// ---- Statements --------------------------------------------------------------------------

// SQL text with `?` for each parameter, in order, on every backend (PostgreSQL receives
// $1..$n; a `?` inside quotes or comments is left alone). Values are always bound, never
// spliced into the text.
class Statement {
 public:
  Statement(std::string sql) : sql_(std::move(sql)) {}  // NOLINT: implicit from text
  Statement(const char* sql) : sql_(sql) {}              // NOLINT

  Statement& bind(Value v) & {
    params_.push_back(std::move(v));
    return *this;
  }
  Statement&& bind(Value v) && { return std::move(bind(std::move(v))); }
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
  Statement& bind(T&& v) & {
    params_.push_back(to_value(std::forward<T>(v)));
    return *this;
  }
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
  Statement&& bind(T&& v) && {
    return std::move(bind(std::forward<T>(v)));
  }

  const std::string& sql() const noexcept { return sql_; }
  const std::vector<Value>& params() const noexcept { return params_; }

  // The value a C++ argument binds as. Unsigned values above INT64_MAX are refused.
  static Value to_value(std::nullopt_t) { return Null{}; }
  static Value to_value(bool v) { return v; }
  static Value to_value(double v) { return v; }
  static Value to_value(float v) { return static_cast<double>(v); }
  static Value to_value(std::string v) { return v; }
  static Value to_value(std::string_view v) { return std::string(v); }
  static Value to_value(const char* v) { return std::string(v); }
  static Value to_value(Bytes v) { return v; }
  static Value to_value(std::span<const std::uint8_t> v) { return Bytes(v.begin(), v.end()); }
  static Value to_value(const Uuid& v) { return v; }
  static Value to_value(Timestamp v) { return v; }
  static Value to_value(Json v) { return v; }
  static Value to_value(Null v) { return v; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  static Value to_value(I v) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (v > static_cast<I>(INT64_MAX)) throw Error("unsigned value " + std::to_string(v) + " does not fit a signed 64-bit column");
    }
    return static_cast<std::int64_t>(v);
  }
  template <class T>
  static Value to_value(const std::optional<T>& v) {
    if (!v) return Null{kind_for<T>()};
    return to_value(*v);
  }

 private:
  template <class T>
  static constexpr ValueKind kind_for() {
    if constexpr (std::is_same_v<T, bool>) return ValueKind::Bool;
    else if constexpr (std::is_integral_v<T>) return ValueKind::Int;
    else if constexpr (std::is_floating_point_v<T>) return ValueKind::Float;
    else if constexpr (std::is_same_v<T, Bytes>) return ValueKind::Bytes;
    else if constexpr (std::is_same_v<T, Uuid>) return ValueKind::Uuid;
    else if constexpr (std::is_same_v<T, Timestamp>) return ValueKind::Timestamp;
    else if constexpr (std::is_same_v<T, Json>) return ValueKind::Json;
    else return ValueKind::Text;
  }

  std::string sql_;
  std::vector<Value> params_;
};

// ---- Errors -------------------------------------------------------------------------------

// A failure the database reported. Its message is the server's or driver's own text (SQLite's
// "database is locked" included), so callers and error chains can recognise it.
class DatabaseError : public Error {
 public:
  enum class Kind : std::uint8_t {
    UniqueViolation,
    ForeignKeyViolation,
    NotNullViolation,
    CheckViolation,
    Other,
  };
  DatabaseError(std::string message, std::string code, Kind kind)
      : Error(std::move(message)), code_(std::move(code)), kind_(kind) {}
  // SQLSTATE on PostgreSQL, the server error number on MySQL, the extended result code on
  // SQLite, as text.
  const std::string& code() const noexcept { return code_; }
  Kind kind() const noexcept { return kind_; }

 private:
  std::string code_;
  Kind kind_;
};

// ---- Rows --------------------------------------------------------------------------------

// One result row. Getters convert what the backend stored into the requested kind (an
// SQLite integer into bool, a 16-byte blob or hyphenated text into Uuid, time text into
// Timestamp, ...) and fail with a corvantis::Error naming the column when the value cannot be
// read: a NULL read as a non-optional kind, a wrong kind, a missing column name.
//
// Supported T: bool, std::int32_t, std::int64_t, double, std::string, Bytes, Uuid, Timestamp,
// Json, and std::optional of each (NULL reads as std::nullopt).
class Row {
 public:
  // A row's values, the first in place: most rows read back hold one column (an id, a count,
  // a setting), and those then need no allocation of their own. Moving a row (into the
  // awaiting caller, out of a result) costs one value's move and three pointers.
  class Values {
   public:
    Values() = default;
    // A moved-from Values is empty, as a moved-from vector is, so it can be filled again.
    Values(Values&& other) noexcept
        : first_(std::move(other.first_)),
          more_(std::move(other.more_)),
          has_first_(std::exchange(other.has_first_, false)) {}
    Values& operator=(Values&& other) noexcept {
      if (this != &other) {
        first_ = std::move(other.first_);
        more_ = std::move(other.more_);
        has_first_ = std::exchange(other.has_first_, false);
      }
      return *this;
    }
    Values(const Values& other)
        : first_(other.first_),
          more_(other.more_ ? std::make_unique<std::vector<Value>>(*other.more_) : nullptr),
          has_first_(other.has_first_) {}
    Values& operator=(const Values& other) {
      if (this != &other) *this = Values(other);
      return *this;
    }
    ~Values() = default;

    void reserve(std::size_t n) {
      if (n > 1) more().reserve(n - 1);
    }
    template <class A>
    Value& emplace_back(A&& a) {
      if (!has_first_) {
        first_ = Value(std::forward<A>(a));
        has_first_ = true;
        return first_;
      }
      return more().emplace_back(std::forward<A>(a));
    }
    std::size_t size() const noexcept { return has_first_ ? 1 + (more_ ? more_->size() : 0) : 0; }
    const Value& operator[](std::size_t i) const noexcept { return i == 0 ? first_ : (*more_)[i - 1]; }

   private:
    std::vector<Value>& more() {
      if (!more_) more_ = std::make_unique<std::vector<Value>>();
      return *more_;
    }
    Value first_;
    // Behind one pointer: an empty one costs nothing to move or destroy.
    std::unique_ptr<std::vector<Value>> more_;
    bool has_first_ = false;
  };

  Row() = default;
  // A template only so that a braced list of values picks the vector form unambiguously.
  // Taken by reference: a row built by a driver moves its values once, not twice.
  template <class V>
    requires std::is_same_v<std::remove_cvref_t<V>, Values>
  Row(std::shared_ptr<const std::vector<std::string>> names, V&& values)
      : names_(std::move(names)), values_(std::forward<V>(values)) {}
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values) : names_(std::move(names)) {
    values_.reserve(values.size());
    for (auto& v : values) values_.emplace_back(std::move(v));
  }

  std::size_t size() const noexcept { return values_.size(); }
  const Value& at(std::size_t i) const;
  const std::string& name(std::size_t i) const;
  // Index of the first column with exactly this name.
  std::optional<std::size_t> find(std::string_view name) const noexcept;
  bool is_null(std::size_t i) const { return std::holds_alternative<Null>(at(i)); }
  bool is_null(std::string_view name) const { return is_null(index_of(name)); }

  template <class T>
  T get(std::size_t i) const;
  template <class T>
  T get(std::string_view name) const {
    return get<T>(index_of(name));
  }
  template <class T>
  T get(const char* name) const {
    return get<T>(std::string_view(name));
  }

 private:
  std::size_t index_of(std::string_view name) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  Values values_;
};

struct ExecResult {
  // Rows the statement matched (MySQL counts found rows, like the other backends, so an
  // update or upsert that changes nothing still counts its row).
  std::uint64_t rows_affected = 0;
  // MySQL and SQLite: the id an auto-increment insert produced; PostgreSQL uses RETURNING.
  std::optional<std::int64_t> last_insert_id;
};

struct QueryResult {
  std::vector<Row> rows;
  ExecResult exec;
};

// ---- Dialect -----------------------------------------------------------------------------

// The abstract column types of the schema.
enum class ColumnType : std::uint8_t {
  Uuid,
  Text,
  String,          // with a length
  StringNoLength,  // varchar without a length (255 on MySQL)
  Json,
  TimestampTz,
  Boolean,
  BigInteger,
  Integer,
  Double,
  Blob,
};

// Every SQL difference between the backends lives here.
class Dialect {
 public:
  constexpr explicit Dialect(Backend b) noexcept : backend_(b) {}
  Backend backend() const noexcept { return backend_; }

  // An identifier between the backend's quote characters, inner quotes doubled.
  std::string quote(std::string_view identifier) const;
  // The SQL type of an abstract column type; `length` is used by String only.
  std::string type_name(ColumnType type, std::uint32_t length = 255) const;
  // The column definition tail of an auto-increment big-integer primary key:
  // "bigserial PRIMARY KEY", "bigint NOT NULL AUTO_INCREMENT PRIMARY KEY",
  // "integer PRIMARY KEY AUTOINCREMENT".
  std::string auto_increment_primary_key() const;
  std::string bool_literal(bool v) const;
  // FOR UPDATE SKIP LOCKED exists on PostgreSQL and MySQL/MariaDB, not on SQLite.
  bool supports_skip_locked() const noexcept { return backend_ != Backend::Sqlite; }
  // " FOR UPDATE SKIP LOCKED" or "" on SQLite (whose writers are serialised anyway).
  std::string_view for_update_skip_locked() const noexcept;
  // The type of CAST(x AS ...) to text: "TEXT", on MySQL "CHAR".
  std::string_view text_cast_type() const noexcept;
  // Statement opening a write transaction (SQLite takes its write lock at once, so two
  // writers never deadlock on a lock upgrade).
  std::string_view begin_write() const noexcept;
  // The tail of INSERT ... VALUES (...) that turns it into an upsert: on conflict with the
  // key columns, overwrite `update_columns` with the new row's values. Empty
  // `update_columns` keeps the existing row. On MySQL any unique key triggers it.
  std::string upsert_clause(std::span<const std::string_view> key_columns,
                            std::span<const std::string_view> update_columns) const;
  // Catalogue queries answering one row with one boolean-like column "has_column" /
  // "has_index" (read it with get<bool>); the names are bound, never spliced.
  Statement has_column_query(std::string_view table, std::string_view column) const;
  Statement has_index_query(std::string_view table, std::string_view index) const;
  // CREATE [UNIQUE] INDEX [IF NOT EXISTS] — MySQL has no IF NOT EXISTS for indexes.
  std::string create_index(std::string_view name, std::string_view table,
                           std::span<const std::string_view> columns, bool unique) const;
  // DROP INDEX name (MySQL: ... ON table), without IF EXISTS.
  std::string drop_index(std::string_view name, std::string_view table) const;

 private:
  Backend backend_;
};

// ---- Executors ---------------------------------------------------------------------------

namespace detail {
// What a call keeps of a statement's rows: all of them (query), the first only (query_one,
// query_optional), or none but their count (execute). Rows not kept are still stepped through,
// so a failure after the first row still fails the call, but they are never built.
enum class Keep : std::uint8_t { All, First, None };
struct Answer {
  explicit Answer(Keep k) noexcept : keep(k) {}
  Keep keep;
  QueryResult result;        // what the statement did; its rows when every row is kept
  std::optional<Row> first;  // the first row, when only that one is kept
};
}  // namespace detail

// What runs statements: a pool handle, one checked-out connection, or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Backend backend() const noexcept = 0;
  Dialect dialect() const noexcept { return Dialect(backend()); }

  awaitable<ExecResult> execute(Statement statement);
  awaitable<std::vector<Row>> query(Statement statement);
  // Fails with "no rows returned by a query that expected to return at least one row".
  awaitable<Row> query_one(Statement statement);
  awaitable<std::optional<Row>> query_optional(Statement statement);
  // Several statements without parameters, separated by ";".
  awaitable<void> execute_script(std::string sql);

  // The primitive every call above goes through.
  virtual awaitable<QueryResult> run(Statement statement) = 0;
  virtual awaitable<void> run_script(std::string sql) = 0;

 protected:
  // A way around a coroutine of the executor's own for statements it can answer at once on the
  // calling thread (an SQLite read that neither waits nor runs long). The calls above ask
  // run_now first: Answered with `out` filled as `out.keep` asks; Run when it did nothing, and
  // run() follows; Rest when it started but could not finish, and run_rest() follows, which
  // neither repeats what run_now did (its log line) nor retries what it found it cannot do here.
  // What run_now left in `out` is then stale: the awaited result replaces it.
  enum class Now : std::uint8_t { Answered, Run, Rest };
  virtual Now run_now(const Statement& statement, detail::Answer& out);
  virtual awaitable<QueryResult> run_rest(Statement statement);

 private:
  // What the calls above await, or none when run_now answered into `out`.
  std::optional<awaitable<QueryResult>> start(Statement& statement, detail::Answer& out);
};

namespace detail {
class Connection;
class Pool;
struct Lease;
}  // namespace detail

class Transaction;

// One connection taken out of a pool; it goes back when this object is destroyed. A connection
// whose transaction was abandoned is closed instead, which rolls the transaction back.
class PooledConnection final : public Executor {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection() override;

  Backend backend() const noexcept override;
  awaitable<QueryResult> run(Statement statement) override;
  awaitable<void> run_script(std::string sql) override;

 private:
  friend class Database;
  friend class Transaction;
  explicit PooledConnection(std::unique_ptr<detail::Lease> lease);
  std::unique_ptr<detail::Lease> lease_;
};

// A transaction on its own pooled connection. Destroyed without commit() or rollback(), its
// connection is closed rather than reused, so the server rolls the work back.
class Transaction final : public Executor {
 public:
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  ~Transaction() override;

  Backend backend() const noexcept override { return conn_.backend(); }
  awaitable<QueryResult> run(Statement statement) override;
  awaitable<void> run_script(std::string sql) override;
  awaitable<void> commit();
  awaitable<void> rollback();

 private:
  friend class Database;
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
  bool open_ = true;
};

struct PoolOptions {
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(10);
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::minutes(30);
  bool test_before_acquire = true;
  // Each statement logged at info under the access layer's target.
  bool log_statements = true;
  // An acquisition slower than this is logged as a warning.
  std::chrono::milliseconds slow_acquire_threshold = std::chrono::seconds(2);
};

struct PoolStats {
  std::uint32_t size = 0;     // open connections, checked out or idle
  std::uint32_t idle = 0;
  std::uint32_t waiters = 0;  // callers waiting in line for a connection
};

// Settings applied to every SQLite connection a pool opens.
struct SqliteOptions {
  // A file path, or an SQLite URI ("file:name?mode=memory&cache=shared") when `uri` is true.
  std::string filename;
  bool uri = false;
  bool create_if_missing = true;
  std::optional<std::string> journal_mode;   // e.g. "WAL"
  std::optional<std::string> synchronous;    // e.g. "NORMAL"
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  bool foreign_keys = true;
};

// A unit of work: the statements of one transaction, run against `tx`. See Database::transact.
using Work = std::function<awaitable<void>(Executor& tx)>;

// A cheap, shared handle of one connection pool (the `Sql` connection of the registry).
// Waiting callers are served in arrival order.
class Database final : public Executor {
 public:
  explicit Database(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  Backend backend() const noexcept override;
  awaitable<QueryResult> run(Statement statement) override;
  awaitable<void> run_script(std::string sql) override;

  // Fails with "pool timed out while waiting for an open connection" after the acquire
  // timeout. Never hold one connection while acquiring another of a one-connection pool.
  awaitable<PooledConnection> acquire();
  awaitable<Transaction> begin();
  // Runs `work` as one transaction: committed when it returns, rolled back when it throws
  // (the exception is rethrown here). On PostgreSQL and MariaDB this is begin(), the work,
  // commit(). On SQLite the work runs within one turn of the database's writer, one statement
  // after the other with no wait between them, and units that queue up meanwhile share one
  // commit; each unit still succeeds or fails alone (a savepoint each), so a failing unit rolls
  // back only itself. Write it so that:
  //  - it runs statements of this database only through `tx` (any other statement of it would
  //    wait behind the unit itself) and awaits nothing slow: it holds the writer while it runs;
  //  - it never commits, rolls back or opens a transaction or savepoint of its own;
  //  - it may run more than once (when another unit's failure undoes the shared transaction
  //    the others run again from the start): keep its results in what it assigns, not appends.
  // Name the work before awaiting (`db::Work w = [&](db::Executor& tx) -> db::awaitable<void>
  // {...}; co_await db.transact(std::move(w));`): see the g++ 12 note at the top.
  awaitable<void> transact(Work work);
  PoolStats stats() const;
  const PoolOptions& options() const noexcept;
  // True when both handles share one pool.
  bool same_pool(const Database& other) const noexcept { return pool_ == other.pool_; }

 protected:
  Now run_now(const Statement& statement, detail::Answer& out) override;
  awaitable<QueryResult> run_rest(Statement statement) override;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// Reads "sqlite:<path>", "sqlite://<path>" or "sqlite:file:<name>?<params>" (an SQLite URI);
// fails with a one-line message for any other text.
SqliteOptions parse_sqlite_url(std::string_view url);

// Opens a pool from "postgres://", "postgresql://", "mysql://", "mariadb://" or "sqlite:" URLs.
// The first connection is opened at once so a wrong address fails here.
awaitable<Database> connect(std::string url, PoolOptions options);
awaitable<Database> connect_sqlite(SqliteOptions sqlite, PoolOptions options);

// One connection outside any pool, e.g. the guard that keeps a shared in-memory database
// alive. Closing it (destroying the object) closes the connection.
class StandaloneConnection final : public Executor {
 public:
  StandaloneConnection(StandaloneConnection&&) noexcept;
  ~StandaloneConnection() override;
  Backend backend() const noexcept override;
  awaitable<QueryResult> run(Statement statement) override;
  awaitable<void> run_script(std::string sql) override;

 private:
  friend awaitable<StandaloneConnection> open_sqlite_connection(SqliteOptions sqlite);
  explicit StandaloneConnection(std::shared_ptr<detail::Connection> c);
  std::shared_ptr<detail::Connection> conn_;
};
awaitable<StandaloneConnection> open_sqlite_connection(SqliteOptions sqlite);

}  // namespace corvantis::db
