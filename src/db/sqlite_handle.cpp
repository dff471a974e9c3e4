// One SQLite connection: statements prepared once and reused, bound without copies, their rows
// read into the access layer's values, and long work stopped at the caller's budget.
#include "db/sqlite_handle.hpp"

#include "db/sqlite_page_cache.hpp"
#include "db/sqlite_wal_writes.hpp"

namespace corvantis::db::detail::sqlite {

namespace {

// Prepared statements kept per connection before the cache starts over.
constexpr std::size_t kMaxCached = 256;

// Takes extended result codes: the plain SQLITE_CONSTRAINT carries no detail about which
// constraint failed and would land in Other.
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

}  // namespace

// Reads the connection's most recent error, so call it before anything else runs on the same
// connection and replaces that error.
DatabaseError error_of(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  return DatabaseError(sqlite3_errmsg(db), std::to_string(code), classify(code));
}

DatabaseError locked_error() {
  return DatabaseError("database is locked", std::to_string(SQLITE_BUSY), DatabaseError::Kind::Other);
}

// Built on first use and kept for the life of the process, so the reference may be held. Its empty
// text is never run: exec takes the SQL from the Prepared and only the parameters from the
// Statement.
const Statement& no_parameters() {
  static const Statement empty("");
  return empty;
}

Handle::Handle(sqlite3* db) : db_(db) {
  sqlite3_extended_result_codes(db_, 1);
  // SQLite keeps this pointer and calls back during long steps, so a Handle must stay at one
  // address while its connection is open.
  sqlite3_progress_handler(db_, 1000, &Handle::over_budget, this);
}

Handle::~Handle() {
  // Statements go before the connection: with any left, sqlite3_close_v2 would only mark the
  // connection for closing and keep it alive.
  for (auto& [_, p] : cache_) sqlite3_finalize(p.stmt);
  sqlite3_close_v2(db_);
}

Prepared* Handle::prepare_unless_busy(const std::string& sql) {
  if (Prepared* p = cached(sql)) return p;
  // The 257th distinct text empties the whole cache rather than evicting one entry. Any Prepared
  // pointer or reference handed out earlier dangles from then on, so don't hold one across a
  // prepare of another text. last_ points into the map and is reset with it.
  if (cache_.size() >= kMaxCached) {
    last_ = {};
    for (auto& [_, p] : cache_) sqlite3_finalize(p.stmt);
    cache_.clear();
  }
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  // Nothing is cached on a busy result, so the next attempt prepares the text afresh.
  if (is_busy(rc)) return nullptr;
  if (rc != SQLITE_OK) throw error_of(db_);
  Prepared p;
  p.stmt = raw;
  p.readonly = !raw || sqlite3_stmt_readonly(raw);
  p.parameters = raw ? sqlite3_bind_parameter_count(raw) : 0;
  // Map nodes keep their address when the table grows, which lets last_ and the callers point
  // straight at the key and the entry.
  auto& entry = *cache_.emplace(sql, std::move(p)).first;
  last_ = {&entry.first, &entry.second};
  return &entry.second;
}

int Handle::exec(Prepared& p, const Statement& statement, QueryResult& out) {
  Answer all(Keep::All);
  const int rc = exec(p, statement, all);
  out = std::move(all.result);
  return rc;
}

int Handle::exec(Prepared& p, const Statement& statement, Answer& out) {
  sqlite3_stmt* raw = p.stmt;
  // Emptied in place: a fresh result would cost a call to destroy the old one's row vector.
  out.result.rows.clear();
  out.result.exec = ExecResult{};
  out.first.reset();
  // Text with only blanks or comments succeeds with an empty result, before any parameter is
  // checked.
  if (!raw) return SQLITE_DONE;
  const int expected = p.parameters;
  // Resetting a statement keeps its old bindings. The exact count makes bind overwrite every one
  // of them, so no pointer into an earlier caller's Statement is read.
  if (expected != static_cast<int>(statement.params().size())) {
    throw Error("statement expects " + std::to_string(expected) + " parameters, " +
                std::to_string(statement.params().size()) + " were bound");
  }
  // Declared before bind so that it also runs when binding or stepping throws. A statement left
  // mid-run would refuse new bindings and could keep its read lock.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() { sqlite3_reset(s); }
  } reset{raw};
  bind(raw, statement);
  std::uint64_t rows = 0;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // Rows gathered so far are dropped, because the caller runs the statement again from the
      // start and would otherwise see them twice.
      if (is_busy(rc) || is_interrupt(rc)) {
        out.result.rows.clear();
        out.first.reset();
        return rc;
      }
      throw error_of(db_);
    }
    // Unwanted rows are still stepped through, so the statement finishes and the count is
    // complete: a read of five rows with Keep::First stores row one and reports five.
    if (++rows > 1 && out.keep != Keep::All) continue;
    if (out.keep == Keep::None) continue;
    // Read after the step: a schema change made elsewhere (a dropped column) prepares the
    // statement again inside the step, and its columns are then the new ones.
    const int ncol = sqlite3_column_count(raw);
    if (rows == 1) {
      // Counts how often SQLite prepared this statement again; the final 0 leaves the counter
      // running. While it stays the same, all rows of all runs share one name list. When it goes
      // from 0 to 1, a new list is built and rows returned earlier keep the old one.
      const int version = sqlite3_stmt_status(raw, SQLITE_STMTSTATUS_REPREPARE, 0);
      if (!p.names || p.names_version != version) {
        auto names = std::make_shared<std::vector<std::string>>();
        for (int c = 0; c < ncol; ++c) names->emplace_back(sqlite3_column_name(raw, c));
        p.names = std::move(names);
        p.names_version = version;
      }
    }
    Row::Values values;
    values.reserve(static_cast<std::size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
      // The column's value is looked up once and read through it: each sqlite3_column_*
      // call would look it up again. It is used on this thread, before the next step.
      sqlite3_value* v = sqlite3_column_value(raw, c);
      switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_value_int64(v))); break;
        case SQLITE_FLOAT: values.emplace_back(sqlite3_value_double(v)); break;
        case SQLITE_TEXT: {
          // Text is fetched before its length, since converting to UTF-8 can change the byte
          // count. Using the length keeps embedded zero bytes.
          auto t = reinterpret_cast<const char*>(sqlite3_value_text(v));
          if (!t) throw std::bad_alloc();  // SQLite ran out of memory converting it
          values.emplace_back(std::string(t, static_cast<std::size_t>(sqlite3_value_bytes(v))));
          break;
        }
        case SQLITE_BLOB: {
          auto b = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
          const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
          // SQLite returns a null pointer for a zero-length blob; it becomes empty Bytes, not
          // Null.
          values.emplace_back(b ? Bytes(b, b + n) : Bytes{});
          break;
        }
        default: values.emplace_back(Null{}); break;
      }
    }
    if (out.keep == Keep::First) {
      out.first.emplace(p.names, std::move(values));
    } else {
      out.result.rows.emplace_back(p.names, std::move(values));
    }
  }
  ExecResult& done = out.result.exec;
  if (p.readonly) {
    done.rows_affected = rows;
  } else {
    done.rows_affected = static_cast<std::uint64_t>(sqlite3_changes64(db_));
    if (done.rows_affected > 0) done.last_insert_id = sqlite3_last_insert_rowid(db_);
  }
  return SQLITE_DONE;
}

// Success is SQLITE_DONE, not SQLITE_OK. Busy and interrupt codes come straight from exec; other
// database errors are caught and turned back into their extended code.
int Handle::control(const std::string& sql) {
  QueryResult ignored;
  try {
    return exec(prepare(sql), no_parameters(), ignored);
  } catch (const DatabaseError&) {
    return sqlite3_extended_errcode(db_);
  }
}

// Runs every statement in the text in turn, bypassing the cache, and stops at the first failure;
// earlier statements are not undone here.
void Handle::script(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    auto e = error_of(db_);
    sqlite3_free(err);
    throw e;
  }
}

// A nonzero return makes the running step end with SQLITE_INTERRUPT. With a budget of 2 ms and a
// first check at 10 ms, a check at 12 ms continues and one at 13 ms stops.
int Handle::over_budget(void* self) {
  auto* h = static_cast<Handle*>(self);
  if (h->budget_ == Clock::duration::zero()) return 0;
  const auto now = Clock::now();
  if (h->budget_start_ == Clock::time_point{}) {
    h->budget_start_ = now;
    return 0;
  }
  return now - h->budget_start_ > h->budget_ ? 1 : 0;
}

void Handle::bind(sqlite3_stmt* raw, const Statement& statement) {
  int idx = 0;
  // Texts and blobs are bound without a copy: the statement outlives the step.
  for (const Value& v : statement.params()) {
    // SQLite numbers parameters from 1.
    ++idx;
    const int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(raw, idx);
          } else if constexpr (std::is_same_v<T, bool>) {
            // Stored as an integer, so it reads back as std::int64_t rather than bool.
            return sqlite3_bind_int(raw, idx, x ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(raw, idx, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(raw, idx, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(raw, idx, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            // A null pointer would bind NULL; an empty blob stays an empty blob.
            if (x.empty()) return sqlite3_bind_zeroblob(raw, idx, 0);
            return sqlite3_bind_blob64(raw, idx, x.data(), x.size(), SQLITE_STATIC);
          } else if constexpr (std::is_same_v<T, Uuid>) {
            return sqlite3_bind_blob(raw, idx, x.data, 16, SQLITE_STATIC);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            auto t = format_timestamp(x);
            // The formatted text is a local that ends with this branch, so SQLite must take its
            // own copy.
            return sqlite3_bind_text(raw, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
          } else {
            return sqlite3_bind_text64(raw, idx, x.text.data(), x.text.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        v);
    if (rc != SQLITE_OK) throw error_of(db_);
  }
}

std::unique_ptr<Handle> open_handle(const SqliteOptions& options, bool create) {
  install_sqlite_page_cache();
  const char* vfs = install_sqlite_wal_writes() ? kSqliteWalWritesVfs : nullptr;
  // SQLite's per-connection mutex is left out, which relies on a Handle being used by one thread
  // at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create && options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(options.filename.c_str(), &raw, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a connection holding the error; it is null when none
    // could be allocated. The message is copied because closing frees it.
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int code = raw ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close_v2(raw);
    throw DatabaseError(message, std::to_string(code), DatabaseError::Kind::Other);
  }
  return std::make_unique<Handle>(raw);
}

}  // namespace corvantis::db::detail::sqlite
