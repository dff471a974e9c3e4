// SQLite files and shared-cache memory databases; every call runs on the blocking threads.
//
// SQLite lets one connection write at a time and makes the others wait inside the driver
// call, each holding one of the blocking threads. With more connections waiting than there
// are threads, the connection that holds the write lock cannot get a thread to finish its
// transaction, and everyone waits out the busy timeout. So the connections of one database
// in this process take turns through an asynchronous write gate before they write: waiting
// costs no thread, and at most one of them ever waits inside SQLite (for another process).
#include <sqlite3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <map>

#include "db/detail.hpp"

namespace corvantis::db::detail {

namespace {

DatabaseError::Kind classify(int extended) noexcept {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return DatabaseError::Kind::UniqueViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY: return DatabaseError::Kind::ForeignKeyViolation;
    case SQLITE_CONSTRAINT_NOTNULL: return DatabaseError::Kind::NotNullViolation;
    case SQLITE_CONSTRAINT_CHECK: return DatabaseError::Kind::CheckViolation;
    default: return DatabaseError::Kind::Other;
  }
}

DatabaseError error_of(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  return DatabaseError(sqlite3_errmsg(db), std::to_string(code), classify(code));
}

// Turns to write one database, in arrival order, shared by every connection to it.
class WriteGate {
 public:
  // False when the turn did not come within `timeout` (the connection's busy timeout): a
  // writer that waits for itself (a second write while its own transaction is open) then
  // fails as SQLite would, instead of waiting for ever.
  awaitable<bool> acquire(std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        co_return true;
      }
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
    // The gate is handed over still held: release() passes it straight to the first waiter.
    boost::asio::steady_timer timer(executor, timeout);
    auto outcome = co_await (waiter->signal.async_receive(boost::asio::use_awaitable) ||
                             timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 0) co_return true;
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) co_return true;  // handed over just as the wait ended
    waiters_.erase(it);
    co_return false;
  }

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->signal.try_send(boost::system::error_code{});
  }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : signal(std::move(ex), 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  };
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// One gate per database, found by its canonical path (or its URI), alive while a connection
// to it is open.
std::shared_ptr<WriteGate> gate_for(const SqliteOptions& options) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<WriteGate>> gates;
  std::string key = options.filename;
  if (!options.uri) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(options.filename, ec);
    if (!ec) key = canonical.string();
  }
  std::lock_guard lock(mu);
  for (auto it = gates.begin(); it != gates.end();) {
    it = it->second.expired() ? gates.erase(it) : std::next(it);
  }
  auto& slot = gates[key];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriteGate>();
    slot = gate;
  }
  return gate;
}

std::string first_word(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

// BEGIN, COMMIT and the like count as read-only to SQLite, yet BEGIN IMMEDIATE takes the write
// lock: transaction control always goes through the gate.
bool is_transaction_control(const std::string& word) {
  return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" || word == "SAVEPOINT" ||
         word == "RELEASE";
}

// Statements whose first word says they write take their turn at once, saving the trial
// preparation that finds out.
bool plainly_writes(const std::string& word) {
  return is_transaction_control(word) || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
         word == "REPLACE" || word == "CREATE" || word == "DROP" || word == "ALTER";
}

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(sqlite3* db, std::shared_ptr<WriteGate> gate, std::chrono::milliseconds busy_timeout)
      : db_(db), gate_(std::move(gate)), busy_timeout_(busy_timeout) {}
  ~SqliteConnection() override {
    sqlite3_close_v2(db_);
    // A connection dropped inside its transaction (closing rolled it back) gives its turn on.
    if (holding_) gate_->release();
  }

  Backend backend() const noexcept override { return Backend::Sqlite; }

  awaitable<QueryResult> run(const Statement& statement) override {
    if (!holding_ && !plainly_writes(first_word(statement.sql()))) {
      // Reads need no turn; a statement found to write is given back unrun and retried below.
      auto read = co_await run_blocking([this, &statement] { return exec(statement, false); });
      if (read) co_return std::move(*read);
    }
    co_await take_turn();
    std::exception_ptr failure;
    std::optional<QueryResult> out;
    try {
      out = co_await run_blocking([this, &statement] { return exec(statement, true); });
    } catch (...) {
      failure = std::current_exception();
    }
    settle_turn();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }

  awaitable<void> run_script(const std::string& sql) override {
    co_await take_turn();
    std::exception_ptr failure;
    try {
      co_await run_blocking([this, &sql] { script(sql); });
    } catch (...) {
      failure = std::current_exception();
    }
    settle_turn();
    if (failure) std::rethrow_exception(failure);
  }

  awaitable<bool> ping() override {
    try {
      co_await run_blocking([this] { script("SELECT 1"); });
      co_return true;
    } catch (...) {
      co_return false;
    }
  }

  void script(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      auto e = error_of(db_);
      sqlite3_free(err);
      throw e;
    }
  }

 private:
  awaitable<void> take_turn() {
    if (holding_) co_return;
    const auto timeout = busy_timeout_ < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero()
                                                                            : busy_timeout_;
    const bool turn = co_await gate_->acquire(timeout);
    if (!turn) {
      throw DatabaseError("database is locked", std::to_string(SQLITE_BUSY), DatabaseError::Kind::Other);
    }
    holding_ = true;
  }

  // The turn lasts while a transaction is open on this connection, and ends with it.
  void settle_turn() {
    if (holding_ && sqlite3_get_autocommit(db_)) {
      holding_ = false;
      gate_->release();
    }
  }

  // Runs the statement; without `may_write`, a statement that would write is not run and
  // nothing is answered.
  std::optional<QueryResult> exec(const Statement& statement, bool may_write) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const std::string& sql = statement.sql();
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
      throw error_of(db_);
    }
    if (!raw) return QueryResult{};  // only white space or comments
    Stmt st(raw);
    if (!may_write && (!sqlite3_stmt_readonly(raw) || is_transaction_control(first_word(sql)))) {
      return std::nullopt;
    }
    const int expected = sqlite3_bind_parameter_count(raw);
    if (expected != static_cast<int>(statement.params().size())) {
      throw Error("statement expects " + std::to_string(expected) + " parameters, " +
                  std::to_string(statement.params().size()) + " were bound");
    }
    int idx = 0;
    for (const Value& v : statement.params()) {
      ++idx;
      int rc = std::visit(
          [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
              return sqlite3_bind_null(raw, idx);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int(raw, idx, x ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              return sqlite3_bind_int64(raw, idx, x);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(raw, idx, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text64(raw, idx, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else if constexpr (std::is_same_v<T, Bytes>) {
              // A null pointer would bind NULL; an empty blob stays an empty blob.
              if (x.empty()) return sqlite3_bind_zeroblob(raw, idx, 0);
              return sqlite3_bind_blob64(raw, idx, x.data(), x.size(), SQLITE_TRANSIENT);
            } else if constexpr (std::is_same_v<T, Uuid>) {
              return sqlite3_bind_blob(raw, idx, x.data, 16, SQLITE_TRANSIENT);
            } else if constexpr (std::is_same_v<T, Timestamp>) {
              auto t = format_timestamp(x);
              return sqlite3_bind_text(raw, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            } else {
              return sqlite3_bind_text64(raw, idx, x.text.data(), x.text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            }
          },
          v);
      if (rc != SQLITE_OK) throw error_of(db_);
    }
    QueryResult out;
    std::shared_ptr<std::vector<std::string>> names;
    const int ncol = sqlite3_column_count(raw);
    for (;;) {
      const int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw error_of(db_);
      if (!names) {
        names = std::make_shared<std::vector<std::string>>();
        for (int c = 0; c < ncol; ++c) names->emplace_back(sqlite3_column_name(raw, c));
      }
      std::vector<Value> values;
      values.reserve(static_cast<std::size_t>(ncol));
      for (int c = 0; c < ncol; ++c) {
        switch (sqlite3_column_type(raw, c)) {
          case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(raw, c))); break;
          case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(raw, c)); break;
          case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
            values.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(raw, c))));
            break;
          }
          case SQLITE_BLOB: {
            auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, c));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(raw, c));
            values.emplace_back(p ? Bytes(p, p + n) : Bytes{});
            break;
          }
          default: values.emplace_back(Null{}); break;
        }
      }
      out.rows.emplace_back(names, std::move(values));
    }
    if (sqlite3_stmt_readonly(raw)) {
      out.exec.rows_affected = out.rows.size();
    } else {
      out.exec.rows_affected = static_cast<std::uint64_t>(sqlite3_changes64(db_));
      if (out.exec.rows_affected > 0) out.exec.last_insert_id = sqlite3_last_insert_rowid(db_);
    }
    return out;
  }

  sqlite3* db_;
  std::shared_ptr<WriteGate> gate_;
  std::chrono::milliseconds busy_timeout_;
  bool holding_ = false;
};

std::string pragma_word(const std::string& w) {
  // Pragma values cannot be bound; only plain words are accepted.
  for (char c : w) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      throw Error("invalid SQLite pragma value \"" + w + "\"");
    }
  }
  return w;
}

}  // namespace

awaitable<std::shared_ptr<Connection>> open_sqlite(SqliteOptions options) {
  // A named callable: g++ 12 destroys a temporary passed into a co_await expression twice.
  auto open = [options]() -> std::shared_ptr<Connection> {
    if (options.filename.empty()) {
      // SQLite would open a private temporary database per connection: every pooled
      // connection would see a different, empty database.
      throw Error("the SQLite database path is empty");
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(options.filename.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      const int code = raw ? sqlite3_extended_errcode(raw) : rc;
      sqlite3_close_v2(raw);
      throw DatabaseError(message, std::to_string(code), DatabaseError::Kind::Other);
    }
    auto conn = std::make_shared<SqliteConnection>(raw, gate_for(options), options.busy_timeout);
    sqlite3_extended_result_codes(raw, 1);
    const auto ms = options.busy_timeout.count();
    sqlite3_busy_timeout(raw, ms > INT_MAX ? INT_MAX : ms < 0 ? 0 : static_cast<int>(ms));
    std::string setup;
    if (options.journal_mode) setup += "PRAGMA journal_mode = " + pragma_word(*options.journal_mode) + ";";
    if (options.synchronous) setup += "PRAGMA synchronous = " + pragma_word(*options.synchronous) + ";";
    if (options.foreign_keys) setup += "PRAGMA foreign_keys = ON;";
    if (!setup.empty()) conn->script(setup);
    return conn;
  };
  co_return co_await run_blocking(std::move(open));
}

}  // namespace corvantis::db::detail
