// SQLite files and shared-cache memory databases.
//
// One engine per database serves every pool, handle and session of it in this process:
//
// - Writes go through the engine's one writer connection. Statements outside a transaction are
//   queued and run in batches, one immediate transaction per batch, so many concurrent writers
//   share one commit. A statement's caller learns its outcome only after the batch commits.
//   A failing statement fails alone: SQLite undoes just that statement, and when a failure
//   undoes the whole transaction the batch runs again without it.
// - Units of work (Database::transact) queued together, and the statements queued among them,
//   run one after another on the writer in one immediate transaction, each inside a savepoint
//   of its own, and share its commit. A unit runs from start to end within the writer's turn,
//   with no hand-off between its statements.
// - A transaction (a session that began one) owns the writer until it ends; its statements run
//   at once on the caller's thread. Others wait for their turn in arrival order without holding
//   a thread, each at most its busy timeout, as they would inside SQLite.
// - On a file in WAL mode, reads outside a transaction run on reader connections of their own
//   and never wait behind the writer.
//
// Statements run on the calling I/O thread while they neither wait nor run long: busy waits
// are switched off there (a lock held by another process answers SQLITE_BUSY at once) and a
// progress budget stops long work. Either moves the work to the blocking threads, where the
// busy timeout applies: a read or a batch starts again there from the beginning (a batch is
// rolled back first, and nobody has been answered yet). A statement inside a transaction has
// no budget, since stopping it would end the whole transaction. WAL checkpoints, which sync the
// file, run on the blocking threads too, and so do commits that wait for the disk (a rollback
// journal, or a WAL at synchronous FULL): while one is on the disk the next batch gathers, so
// concurrent writers share each sync. Statements are prepared once per connection
// (SQLITE_PREPARE_PERSISTENT) and reused.
#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>

#include "db/detail.hpp"
#include "db/sqlite_page_cache.hpp"

namespace corvantis::db::detail {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Inline work longer than this moves to a blocking thread.
constexpr auto kInlineBudget = std::chrono::microseconds(500);
// Statements of one batch at most.
constexpr std::size_t kMaxBatch = 256;
// While writes keep arriving, a batch of fewer items than this waits until this long after the
// last batch ended before it starts, so that the writes arriving meanwhile share its commit.
// Much of a commit's cost is the same for one statement as for dozens (opening and ending the
// transaction, and the pages every write touches: a table's newest leaf, its indexes' upper
// pages, the id counter, the file's header), and under load each writer waits that long for
// its turn anyway. A write on an idle line never waits for it.
constexpr std::size_t kGatherEnough = 16;
constexpr auto kGatherWait = std::chrono::microseconds(500);
// WAL pages after which a passive checkpoint is started.
constexpr int kCheckpointPages = 1000;
// The writer's page cache, in KiB (see where it is set).
constexpr int kWriterCacheKiB = 64 * 1024;
// WAL pages after which the writer checkpoints the whole log itself so that it starts over, and
// the size the log file is cut back to once it has. Passive checkpoints alone never get there
// while readers overlap: some reader always holds a snapshot older than the log's end.
constexpr int kRestartPages = 4 * kCheckpointPages;
// The longest that checkpoint waits for readers of older snapshots (at most half the busy
// timeout, so that writers queued behind it keep their own wait).
constexpr auto kRestartWait = std::chrono::milliseconds(250);
// Prepared statements kept per connection before the cache starts over.
constexpr std::size_t kMaxCached = 256;
constexpr std::size_t kMaxIdleReaders = 16;
// Threads that keep a reader connection of each database parked for themselves.
constexpr int kThreadSlots = 64;

// A small number naming the calling thread while it runs, taken back when it ends and then given
// to a later thread; -1 once kThreadSlots threads hold one. A thread's own number indexes things
// only that thread touches, so they need neither a lock nor an atomic operation.
constexpr int kUnasked = -2;
thread_local int t_slot = kUnasked;  // a plain value: reading it needs no guard

[[gnu::noinline]] int claim_thread_slot() noexcept {
  struct Slots {
    std::mutex mu;
    std::vector<int> free;
    int next = 0;
  };
  // Never destroyed: threads may still end (and give their number back) during exit.
  static Slots& slots = *new Slots;
  struct Mine {
    int index = -1;
    ~Mine() {
      t_slot = -1;  // whatever still runs on this thread parks nothing from here on
      if (index < 0) return;
      std::lock_guard lock(slots.mu);
      slots.free.push_back(index);
    }
  };
  thread_local Mine mine;  // built here, on the thread's first call, so that it is given back
  std::lock_guard lock(slots.mu);
  if (!slots.free.empty()) {
    mine.index = slots.free.back();
    slots.free.pop_back();
  } else if (slots.next < kThreadSlots) {
    mine.index = slots.next++;
  }
  return mine.index;
}

[[gnu::always_inline]] inline int thread_slot() noexcept {
  if (t_slot == kUnasked) [[unlikely]] t_slot = claim_thread_slot();
  return t_slot;
}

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

DatabaseError locked_error() {
  return DatabaseError("database is locked", std::to_string(SQLITE_BUSY), DatabaseError::Kind::Other);
}

bool is_busy(int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY; }
bool is_interrupt(int rc) noexcept { return (rc & 0xff) == SQLITE_INTERRUPT; }

enum class Kind : std::uint8_t { Read, Write, Control, Other };

// White space as the C locale's isspace() has it, without a call into the C library: the first
// word of every statement is looked at on the hottest path.
constexpr bool blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool letter(char c) noexcept {
  const char u = static_cast<char>(c & ~0x20);  // ASCII upper case
  return u >= 'A' && u <= 'Z';
}

// Whether the text starts with this word (given in upper case), in any case, and the word ends
// there. Unrolled for the word's known length: it runs for every statement.
template <std::size_t N>
[[gnu::always_inline]] inline bool starts_with_word(std::string_view text, const char (&word)[N]) noexcept {
  constexpr std::size_t n = N - 1;
  if (text.size() < n) return false;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<char>(text[i] & ~0x20) != word[i]) return false;
  }
  return text.size() == n || !letter(text[n]);
}

// The statement from its first word on.
std::string_view from_first_word(std::string_view sql) noexcept {
  std::size_t i = 0;
  while (i < sql.size() && blank(sql[i])) ++i;
  return sql.substr(i);
}

// Whether the text opens with SELECT, in any case, followed by something other than a letter:
// two loads and two comparisons, for the statement met most often.
inline bool opens_with_select(std::string_view sql) noexcept {
  constexpr std::uint32_t kHead = std::bit_cast<std::uint32_t>(std::array<char, 4>{'S', 'E', 'L', 'E'});
  constexpr std::uint16_t kTail = std::bit_cast<std::uint16_t>(std::array<char, 2>{'C', 'T'});
  if (sql.size() < 7) return false;
  std::uint32_t head;
  std::uint16_t tail;
  std::memcpy(&head, sql.data(), sizeof head);
  std::memcpy(&tail, sql.data() + 4, sizeof tail);
  // Clearing bit 5 of each byte is ASCII upper case, and maps no other byte onto these letters.
  return (head & 0xDFDFDFDFu) == kHead && (tail & 0xDFDFu) == kTail && !letter(sql[6]);
}

// What the first word of a statement says it does. BEGIN, COMMIT and the like count as
// read-only to SQLite, yet BEGIN IMMEDIATE takes the write lock: they are transaction control.
Kind kind_of(std::string_view sql) noexcept {
  if (opens_with_select(sql)) return Kind::Read;
  const std::string_view w = from_first_word(sql);
  if (w.empty()) return Kind::Other;
  switch (static_cast<char>(w[0] & ~0x20)) {
    case 'S':
      if (starts_with_word(w, "SELECT")) return Kind::Read;
      if (starts_with_word(w, "SAVEPOINT")) return Kind::Control;
      break;
    case 'W':
      if (starts_with_word(w, "WITH")) return Kind::Read;
      break;
    case 'V':
      if (starts_with_word(w, "VALUES")) return Kind::Read;
      break;
    case 'I':
      if (starts_with_word(w, "INSERT")) return Kind::Write;
      break;
    case 'U':
      if (starts_with_word(w, "UPDATE")) return Kind::Write;
      break;
    case 'D':
      if (starts_with_word(w, "DELETE")) return Kind::Write;
      break;
    case 'R':
      if (starts_with_word(w, "REPLACE")) return Kind::Write;
      if (starts_with_word(w, "ROLLBACK") || starts_with_word(w, "RELEASE")) return Kind::Control;
      break;
    case 'B':
      if (starts_with_word(w, "BEGIN")) return Kind::Control;
      break;
    case 'C':
      if (starts_with_word(w, "COMMIT")) return Kind::Control;
      break;
    case 'E':
      if (starts_with_word(w, "END")) return Kind::Control;
      break;
    default: break;
  }
  return Kind::Other;
}

// COMMIT, END or RELEASE: the statements that may write a transaction out.
bool ends_transaction(std::string_view sql) noexcept {
  const std::string_view w = from_first_word(sql);
  return starts_with_word(w, "COMMIT") || starts_with_word(w, "END") || starts_with_word(w, "RELEASE");
}

// A script of one statement (trailing ";" and blanks allowed) can use the prepared-statement path.
bool single_statement(std::string_view sql) noexcept {
  auto semi = sql.find(';');
  if (semi == std::string_view::npos) return true;
  for (std::size_t i = semi; i < sql.size(); ++i) {
    if (sql[i] != ';' && !blank(sql[i])) return false;
  }
  return true;
}

int clamp_ms(std::chrono::milliseconds ms) noexcept {
  const auto c = ms.count();
  return c > INT_MAX ? INT_MAX : c < 0 ? 0 : static_cast<int>(c);
}

struct Prepared {
  sqlite3_stmt* stmt = nullptr;  // none for text with only white space or comments
  // Whether it only reads, and how many parameters it takes: both as SQLite tells from its text,
  // so preparing it again after a schema change leaves them as they were.
  bool readonly = true;
  int parameters = 0;
  std::shared_ptr<const std::vector<std::string>> names;
  int names_version = -1;
  // Its last read here ran past the inline budget: the next goes to a blocking thread at once
  // rather than being stopped half-way and run again from the start.
  bool slow = false;
};

const Statement& no_parameters() {
  static const Statement empty("");
  return empty;
}

// One open connection with its prepared statements. Used by one thread at a time.
class Handle {
 public:
  explicit Handle(sqlite3* db) : db_(db) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_progress_handler(db_, 1000, &Handle::over_budget, this);
  }
  ~Handle() {
    for (auto& [_, p] : cache_) sqlite3_finalize(p.stmt);
    sqlite3_close_v2(db_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  sqlite3* get() const noexcept { return db_; }

  void set_busy_timeout(int ms) {
    if (ms == busy_ms_) return;
    sqlite3_busy_timeout(db_, ms);
    busy_ms_ = ms;
  }
  // Work running longer than `budget` is interrupted (SQLITE_INTERRUPT); zero for no limit.
  // The clock starts at the first progress check (a thousand steps in), so short statements
  // never read it.
  void set_budget(Clock::duration budget) noexcept {
    budget_ = budget;
    budget_start_ = Clock::time_point{};
  }

  Prepared& prepare(const std::string& sql) {
    if (Prepared* p = prepare_unless_busy(sql)) return *p;
    throw error_of(db_);
  }
  // As prepare, but none when preparing met a lock it would have to wait for: a connection's
  // first statement reads the schema, and another connection closing holds the file's pending
  // lock for a moment, during which no new reader can take its shared one.
  Prepared* prepare_unless_busy(const std::string& sql) {
    if (Prepared* p = cached(sql)) return p;
    if (cache_.size() >= kMaxCached) {
      last_ = {};
      for (auto& [_, p] : cache_) sqlite3_finalize(p.stmt);
      cache_.clear();
    }
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (is_busy(rc)) return nullptr;
    if (rc != SQLITE_OK) throw error_of(db_);
    Prepared p;
    p.stmt = raw;
    p.readonly = !raw || sqlite3_stmt_readonly(raw);
    p.parameters = raw ? sqlite3_bind_parameter_count(raw) : 0;
    auto& entry = *cache_.emplace(sql, std::move(p)).first;
    last_ = {&entry.first, &entry.second};
    return &entry.second;
  }
  // The statement as prepared here before, if it was.
  Prepared* cached(const std::string& sql) {
    // The statement met last is compared first: a caller repeating one statement finds it
    // without hashing its whole text and dividing by the table's size. The cache's entries
    // stay where they are until it is cleared.
    if (last_.key && last_.key->size() == sql.size() &&
        std::memcmp(last_.key->data(), sql.data(), sql.size()) == 0) [[likely]] {
      return last_.prepared;
    }
    auto it = cache_.find(sql);
    if (it == cache_.end()) return nullptr;
    last_ = {&it->first, &it->second};
    return &it->second;
  }

  // Runs one statement. Answers SQLITE_DONE with `out` filled, or SQLITE_BUSY or SQLITE_INTERRUPT
  // for a statement to run again elsewhere; other failures throw.
  int exec(Prepared& p, const Statement& statement, QueryResult& out) {
    Answer all(Keep::All);
    const int rc = exec(p, statement, all);
    out = std::move(all.result);
    return rc;
  }

  // The same, keeping of the rows what `out.keep` asks for.
  int exec(Prepared& p, const Statement& statement, Answer& out) {
    sqlite3_stmt* raw = p.stmt;
    // Emptied in place: a fresh result would cost a call to destroy the old one's row vector.
    out.result.rows.clear();
    out.result.exec = ExecResult{};
    out.first.reset();
    if (!raw) return SQLITE_DONE;
    const int expected = p.parameters;
    if (expected != static_cast<int>(statement.params().size())) {
      throw Error("statement expects " + std::to_string(expected) + " parameters, " +
                  std::to_string(statement.params().size()) + " were bound");
    }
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
        if (is_busy(rc) || is_interrupt(rc)) {
          out.result.rows.clear();
          out.first.reset();
          return rc;
        }
        throw error_of(db_);
      }
      if (++rows > 1 && out.keep != Keep::All) continue;
      if (out.keep == Keep::None) continue;
      // Read after the step: a schema change made elsewhere (a dropped column) prepares the
      // statement again inside the step, and its columns are then the new ones.
      const int ncol = sqlite3_column_count(raw);
      if (rows == 1) {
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
            auto t = reinterpret_cast<const char*>(sqlite3_value_text(v));
            if (!t) throw std::bad_alloc();  // SQLite ran out of memory converting it
            values.emplace_back(std::string(t, static_cast<std::size_t>(sqlite3_value_bytes(v))));
            break;
          }
          case SQLITE_BLOB: {
            auto b = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
            const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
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

  // A statement without parameters or rows (BEGIN, COMMIT): its result code.
  int control(const std::string& sql) {
    QueryResult ignored;
    try {
      return exec(prepare(sql), no_parameters(), ignored);
    } catch (const DatabaseError&) {
      return sqlite3_extended_errcode(db_);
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

  bool in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }
  void rollback_if_open() noexcept {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  static int over_budget(void* self) {
    auto* h = static_cast<Handle*>(self);
    if (h->budget_ == Clock::duration::zero()) return 0;
    const auto now = Clock::now();
    if (h->budget_start_ == Clock::time_point{}) {
      h->budget_start_ = now;
      return 0;
    }
    return now - h->budget_start_ > h->budget_ ? 1 : 0;
  }

  void bind(sqlite3_stmt* raw, const Statement& statement) {
    int idx = 0;
    // Texts and blobs are bound without a copy: the statement outlives the step.
    for (const Value& v : statement.params()) {
      ++idx;
      const int rc = std::visit(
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
              return sqlite3_bind_text64(raw, idx, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else if constexpr (std::is_same_v<T, Bytes>) {
              // A null pointer would bind NULL; an empty blob stays an empty blob.
              if (x.empty()) return sqlite3_bind_zeroblob(raw, idx, 0);
              return sqlite3_bind_blob64(raw, idx, x.data(), x.size(), SQLITE_STATIC);
            } else if constexpr (std::is_same_v<T, Uuid>) {
              return sqlite3_bind_blob(raw, idx, x.data, 16, SQLITE_STATIC);
            } else if constexpr (std::is_same_v<T, Timestamp>) {
              auto t = format_timestamp(x);
              return sqlite3_bind_text(raw, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            } else {
              return sqlite3_bind_text64(raw, idx, x.text.data(), x.text.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
          },
          v);
      if (rc != SQLITE_OK) throw error_of(db_);
    }
  }

  sqlite3* db_;
  std::unordered_map<std::string, Prepared> cache_;
  struct Last {
    const std::string* key = nullptr;
    Prepared* prepared = nullptr;
  } last_;
  Clock::duration budget_ = Clock::duration::zero();
  Clock::time_point budget_start_{};
  int busy_ms_ = -1;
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

std::unique_ptr<Handle> open_handle(const SqliteOptions& options, bool create) {
  install_sqlite_page_cache();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create && options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(options.filename.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int code = raw ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close_v2(raw);
    throw DatabaseError(message, std::to_string(code), DatabaseError::Kind::Other);
  }
  return std::make_unique<Handle>(raw);
}

class Session;

// A caller's place in the line for the writer.
struct Item {
  enum class Type : std::uint8_t { Write, Alone, Begin, Unit };
  Item(asio::any_io_executor ex, Type t, Clock::time_point d) : type(t), deadline(d), signal(std::move(ex), 1) {}
  Type type;
  Clock::time_point deadline;
  const Statement* statement = nullptr;  // Write, Alone (lives in the waiting caller's frame)
  const std::string* script = nullptr;    // Alone
  Work* work = nullptr;                   // Unit (lives in the waiting caller's frame)
  bool log_statements = false;            // Unit
  // A Write that ran past the inline budget in a group: it runs on a blocking thread from then on.
  bool slow = false;
  // Guarded by the engine's mutex until `taken`, then by whoever took it.
  bool taken = false;
  bool settled = false;
  QueryResult result;
  std::exception_ptr error;
  // Set (after the outcome, before the signal) once the item is served: the writer granted to
  // a Begin, the outcome of a Write or Alone. The waiter reads it instead of trusting which of
  // its waits finished first.
  std::atomic<bool> served{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;

  void serve() {
    served.store(true, std::memory_order_release);
    signal.try_send(boost::system::error_code{});
  }
};

// The items of a batch not yet settled, each with its error of an earlier attempt cleared:
// what a (re)started transaction of the batch runs.
std::vector<Item*> unsettled(std::vector<std::shared_ptr<Item>>& batch) {
  std::vector<Item*> live;
  for (auto& i : batch) {
    if (i->settled) continue;
    i->error = nullptr;
    live.push_back(i.get());
  }
  return live;
}

class Engine final : public DirectRunner, public std::enable_shared_from_this<Engine> {
 public:
  Engine(SqliteOptions options, std::unique_ptr<Handle> writer, bool wal, bool commits_sync)
      : options_(std::move(options)),
        // The longest wait SQLite itself can be given: a longer one ("for ever") would overflow
        // the clock when added to it, giving a deadline in the past.
        busy_(clamp_ms(options_.busy_timeout)),
        writer_(std::move(writer)),
        wal_(wal),
        commits_sync_(commits_sync) {
    if (wal_) {
      sqlite3_wal_autocheckpoint(writer_->get(), 0);
      sqlite3_wal_hook(writer_->get(), &Engine::on_wal, this);
    }
    restart_wait_ = std::min(kRestartWait, busy_ / 2);
  }
  ~Engine() override {
    // Closing the last connection of a WAL file checkpoints it: done on a blocking thread.
    auto handles = std::make_shared<std::vector<std::unique_ptr<Handle>>>(std::move(readers_));
    if (Handle* spare = spare_reader_.exchange(nullptr)) handles->emplace_back(spare);
    // Nobody reads any more: the threads' parked readers are idle too.
    for (Handle*& parked : parked_) {
      if (parked) handles->emplace_back(std::exchange(parked, nullptr));
    }
    handles->push_back(std::move(writer_));
    if (checkpointer_) handles->push_back(std::move(checkpointer_));
    post_blocking([handles]() mutable { handles.reset(); });
  }

  static std::shared_ptr<Engine> open(const SqliteOptions& options) {
    auto writer = open_handle(options, true);
    writer->set_busy_timeout(clamp_ms(options.busy_timeout));
    std::string setup;
    if (options.journal_mode) setup += "PRAGMA journal_mode = " + pragma_word(*options.journal_mode) + ";";
    if (options.synchronous) setup += "PRAGMA synchronous = " + pragma_word(*options.synchronous) + ";";
    if (options.foreign_keys) setup += "PRAGMA foreign_keys = ON;";
    if (!setup.empty()) writer->script(setup);
    // What undoes a statement or a savepoint of the writer's transactions (the pages it changed,
    // as they were) is kept in memory. SQLite would otherwise move it to a temporary file once
    // it passes 64 kB: at 10,000 devices that was a file created, written and unlinked for every
    // few units, some 8 % of the process's time in writes. It holds no more than the pages one
    // statement or unit changes, which the log receives anyway.
    writer->script("PRAGMA temp_store = MEMORY");
    // The writer keeps up to 64 MiB of the file's pages in memory (SQLite's own default is
    // 2 MB). Every poll's writes seek through the same history indexes and tables; at 10,000
    // devices those outgrow 2 MB many times over, and the writer read most of their pages back
    // from the file within its statements, over and over. Only the writer's cache pays off: in
    // WAL mode a connection's cache lasts from one transaction to the next only while nobody
    // else wrote, which holds for the one writer and never for the readers, so theirs keep the
    // default. The cache grows only as pages are read; 64 MiB is a sixteenth of the 1 GiB the
    // whole agent is meant to stay under at 10,000 devices, and room for the hot part of the
    // history at that size.
    writer->script("PRAGMA cache_size = " + std::to_string(-kWriterCacheKiB));
    QueryResult mode;
    writer->exec(writer->prepare("PRAGMA journal_mode"), no_parameters(), mode);
    const bool wal = !mode.rows.empty() && mode.rows.front().get<std::string>(std::size_t{0}) == "wal";
    if (wal) {
      // A log that grew past this (one large transaction, or readers holding on) is cut back to
      // it once it starts over, instead of keeping its largest size on disk.
      QueryResult page;
      writer->exec(writer->prepare("PRAGMA page_size"), no_parameters(), page);
      const auto page_size = page.rows.empty() ? 4096 : page.rows.front().get<std::int64_t>(std::size_t{0});
      writer->script("PRAGMA journal_size_limit = " + std::to_string(page_size * kRestartPages));
    }
    QueryResult sync;
    writer->exec(writer->prepare("PRAGMA synchronous"), no_parameters(), sync);
    const auto level = sync.rows.empty() ? 2 : sync.rows.front().get<std::int64_t>(std::size_t{0});
    // Whether a commit waits for the disk (fsync): a rollback journal syncs unless sync is off,
    // a WAL from FULL on (NORMAL syncs at checkpoints only); a memory database never does.
    const char* file = sqlite3_db_filename(writer->get(), "main");
    const bool on_disk = file && *file;
    const bool commits_sync = on_disk && (wal ? level >= 2 : level >= 1);
    return std::make_shared<Engine>(options, std::move(writer), wal, commits_sync);
  }

  // ---- outside a transaction ----

  awaitable<QueryResult> run(Statement statement) override {
    // The common read answers without further coroutine frames.
    if (wal_ && kind_of(statement.sql()) == Kind::Read) {
      Reader reader = take_reader();
      Answer out(Keep::All);
      const Inline done = read_inline(*reader.handle, statement, out);
      if (done == Inline::Answered) co_return std::move(out.result);
      if (done == Inline::Elsewhere) co_return co_await read_blocking(std::move(reader), statement);
    }
    co_return co_await run_statement(statement);
  }
  awaitable<void> run_script(std::string sql) override { co_await script(sql); }

  // The common read without a coroutine frame of its own.
  bool run_now(const Statement& statement, Answer& out, bool& started, bool log) override {
    started = false;
    const std::string& sql = statement.sql();
    if (!wal_ || (!opens_with_select(sql) && kind_of(sql) != Kind::Read)) return false;
    started = true;
    if (log) log_statement(statement);
    // The reader this thread parked after its last read is used where it lies: nothing a read
    // runs here comes back into the engine on this thread, so nobody takes it meanwhile.
    const int slot = thread_slot();
    if (slot >= 0) {
      if (Handle* parked = parked_[slot]) [[likely]] return read_inline(*parked, statement, out) == Inline::Answered;
    }
    Reader reader = take_reader();
    return read_inline(*reader.handle, statement, out) == Inline::Answered;
  }

  // After run_now found it could not answer: a read that would wait or run long starts again
  // from the beginning on a blocking thread; a statement that writes after all takes its turn
  // on the writer.
  awaitable<QueryResult> run_rest(Statement statement) override {
    std::optional<Reader> reader(take_reader());
    // Known to write: straight to the writer, without a trip to a blocking thread.
    const Prepared* p = reader->handle->cached(statement.sql());
    if (p && !p->readonly) {
      reader.reset();
      co_return co_await submit(Item::Type::Write, &statement, nullptr);
    }
    co_return co_await read_blocking(std::move(*reader), statement);
  }

  awaitable<QueryResult> run_statement(const Statement& statement) {
    const Kind kind = kind_of(statement.sql());
    if (wal_ && kind == Kind::Read) {
      auto read = co_await try_read(statement);
      if (read) co_return std::move(*read);
    }
    const bool batchable = kind == Kind::Read || kind == Kind::Write;
    co_return co_await submit(batchable ? Item::Type::Write : Item::Type::Alone, &statement, nullptr);
  }

  awaitable<void> script(const std::string& sql) {
    co_await submit(Item::Type::Alone, nullptr, &sql);
  }

  awaitable<void> run_unit(Work& work, bool log_statements) override {
    bool alone = false;
    {
      std::lock_guard lock(mu_);
      if (!busy_writer_) {
        busy_writer_ = true;
        owned_ = true;
        alone = true;
      }
    }
    if (!alone) {
      co_await submit(Item::Type::Unit, nullptr, nullptr, &work, log_statements);
      co_return;
    }
    // The writer is idle: the unit runs at once on this thread as a transaction of its own, with
    // no hand-off at all. Should its caller be cancelled while the unit's own code waits, the
    // unit is rolled back and its caller told so.
    auto ex = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    try {
      const Statement opening("BEGIN IMMEDIATE");
      co_await owner_statement(opening);
      UnitExecutor tx(*this);
      tx.log_ = log_statements;
      co_await work(tx);
      if (!writer_->in_transaction()) throw Error("a unit of work ended its transaction");
      // A deferred foreign key still unresolved fails here, with SQLite's own message.
      const Statement commit("COMMIT");
      co_await owner_statement(commit);
    } catch (...) {
      failure = std::current_exception();
    }
    writer_->rollback_if_open();
    release_owner(ex);
    if (failure) std::rethrow_exception(failure);
  }

  // ---- a session's transaction ----

  // Waits for the writer (at most the busy timeout), then runs the statement that opens the
  // transaction. The caller owns the writer until in_transaction() turns false and it calls
  // release_owner().
  awaitable<void> begin(const std::string& sql) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Item> item;
    {
      std::lock_guard lock(mu_);
      if (!busy_writer_) {
        busy_writer_ = true;
        owned_ = true;
      } else {
        item = std::make_shared<Item>(ex, Item::Type::Begin, Clock::now() + busy_);
        queue_.push_back(item);
        ++begins_waiting_;
      }
    }
    if (item) co_await await_item(item, true);
    std::exception_ptr failure;
    try {
      const Statement opening(sql);
      co_await owner_statement(opening);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !writer_->in_transaction()) {
      // An opening that failed half-way must not leave its transaction to the next in line.
      if (failure) writer_->rollback_if_open();
      release_owner(ex);
      if (failure) std::rethrow_exception(failure);
    }
  }

  awaitable<QueryResult> owner_statement(const Statement& statement) {
    QueryResult out;
    // A commit that waits for the disk never holds an I/O thread.
    int rc = SQLITE_BUSY;
    if (!commits_sync_ || !ends_transaction(statement.sql())) {
      writer_->set_busy_timeout(0);
      rc = writer_->exec(writer_->prepare(statement.sql()), statement, out);
    }
    if (rc == SQLITE_DONE) co_return out;
    // Another process holds the lock this transaction still has to take: wait on a blocking
    // thread. The statement changed nothing, so it simply runs again there.
    auto again = [this, &statement]() {
      writer_->set_busy_timeout(clamp_ms(busy_));
      QueryResult o;
      int rc2 = SQLITE_DONE;
      try {
        rc2 = writer_->exec(writer_->prepare(statement.sql()), statement, o);
      } catch (...) {
        writer_->set_busy_timeout(0);
        throw;
      }
      writer_->set_busy_timeout(0);
      if (rc2 != SQLITE_DONE) throw error_of(writer_->get());
      return o;
    };
    co_return co_await run_blocking(std::move(again));
  }

  awaitable<void> owner_script(const std::string& sql) {
    if (single_statement(sql)) {
      const Statement only(sql);
      co_await owner_statement(only);
      co_return;
    }
    auto whole = [this, &sql]() {
      writer_->set_busy_timeout(clamp_ms(busy_));
      std::exception_ptr failure;
      try {
        writer_->script(sql);
      } catch (...) {
        failure = std::current_exception();
      }
      writer_->set_busy_timeout(0);
      if (failure) std::rethrow_exception(failure);
    };
    co_await run_blocking(std::move(whole));
  }

  bool in_transaction() const noexcept { return writer_->in_transaction(); }

  // Ends the owner's turn: the next in line gets the writer.
  void release_owner(const asio::any_io_executor& ex) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      owned_ = false;
      if (queue_.empty() && !restart_due_.load(std::memory_order_acquire)) {
        busy_writer_ = false;
      } else {
        start = true;
      }
    }
    if (start) asio::co_spawn(ex, drain(shared_from_this()), asio::detached);
  }

  // The owner went away inside its transaction: roll it back and pass the turn on.
  void abandon(const asio::any_io_executor& ex) {
    writer_->rollback_if_open();
    release_owner(ex);
  }

 private:
  // ---- reads on their own connections ----

  // A reader connection taken from the idle ones; it goes back when this is destroyed.
  struct Reader {
    Reader(Engine* e, std::unique_ptr<Handle> h) : engine(e), handle(std::move(h)) {}
    Reader(Reader&&) noexcept = default;
    Engine* engine;
    std::unique_ptr<Handle> handle;
    ~Reader() {
      if (!handle) return;
      const int slot = thread_slot();
      if (slot >= 0 && !engine->parked_[slot]) {
        engine->parked_[slot] = handle.release();
        return;
      }
      Handle* none = nullptr;
      if (engine->spare_reader_.compare_exchange_strong(none, handle.get(), std::memory_order_release,
                                                        std::memory_order_relaxed)) {
        handle.release();
        return;
      }
      std::lock_guard lock(engine->readers_mu_);
      if (engine->readers_.size() < kMaxIdleReaders) engine->readers_.push_back(std::move(handle));
    }
  };

  Reader take_reader() {
    // The common case: the reader this thread parked after its last read.
    const int slot = thread_slot();
    if (slot >= 0) {
      if (Handle* parked = std::exchange(parked_[slot], nullptr)) return Reader{this, std::unique_ptr<Handle>(parked)};
    }
    // Reads moving between threads pass one connection back and forth without a lock.
    if (Handle* spare = spare_reader_.exchange(nullptr, std::memory_order_acquire)) {
      return Reader{this, std::unique_ptr<Handle>(spare)};
    }
    {
      std::lock_guard lock(readers_mu_);
      if (!readers_.empty()) {
        auto idle = std::move(readers_.back());
        readers_.pop_back();
        return Reader{this, std::move(idle)};
      }
    }
    auto h = open_handle(options_, false);
    h->set_busy_timeout(0);
    h->script("PRAGMA query_only = ON");
    return Reader{this, std::move(h)};
  }

  enum class Inline : std::uint8_t { Answered, Elsewhere, Writes };

  // Runs a statement that reads on a reader connection, on this thread; Elsewhere when it would
  // wait for a lock or run past the budget, Writes when it is no read after all.
  Inline read_inline(Handle& h, const Statement& statement, Answer& out) {
    Prepared* found = h.prepare_unless_busy(statement.sql());
    if (!found) return Inline::Elsewhere;
    Prepared& p = *found;
    if (!p.readonly) return Inline::Writes;
    if (p.slow) return Inline::Elsewhere;
    h.set_budget(kInlineBudget);
    int rc = SQLITE_DONE;
    try {
      rc = h.exec(p, statement, out);
    } catch (...) {
      h.set_budget(Clock::duration::zero());
      throw;
    }
    h.set_budget(Clock::duration::zero());
    if (rc == SQLITE_DONE) return Inline::Answered;
    if (is_interrupt(rc)) p.slow = true;
    return Inline::Elsewhere;
  }

  // The read again from the start on a blocking thread, where it may wait and run long (for a
  // lock its preparation met too). A statement found to write after all takes its turn on the
  // writer.
  awaitable<QueryResult> read_blocking(Reader reader, const Statement& statement) {
    Handle& h = *reader.handle;
    bool writes = false;
    auto again = [this, &h, &statement, &writes]() {
      h.set_busy_timeout(clamp_ms(busy_));
      QueryResult o;
      int rc = SQLITE_DONE;
      try {
        Prepared& p = h.prepare(statement.sql());
        if (!p.readonly) {
          writes = true;
        } else {
          const auto started = Clock::now();
          rc = h.exec(p, statement, o);
          // Quick this time (smaller arguments, a warmer cache): inline again next time.
          if (rc == SQLITE_DONE && Clock::now() - started < kInlineBudget) p.slow = false;
        }
      } catch (...) {
        h.set_busy_timeout(0);
        throw;
      }
      h.set_busy_timeout(0);
      if (rc != SQLITE_DONE) throw error_of(h.get());
      return o;
    };
    auto out = co_await run_blocking(std::move(again));
    if (!writes) co_return out;
    {
      const Reader done(std::move(reader));
    }
    co_return co_await submit(Item::Type::Write, &statement, nullptr);
  }

  // Runs a statement that reads on a reader connection; none when it would write.
  awaitable<std::optional<QueryResult>> try_read(const Statement& statement) {
    Reader reader = take_reader();
    Answer out(Keep::All);
    const Inline done = read_inline(*reader.handle, statement, out);
    if (done == Inline::Writes) co_return std::nullopt;
    if (done == Inline::Answered) co_return std::move(out.result);
    co_return co_await read_blocking(std::move(reader), statement);
  }

  // ---- the line for the writer ----

  awaitable<QueryResult> submit(Item::Type type, const Statement* statement, const std::string* sql,
                                Work* work = nullptr, bool log_statements = false) {
    auto ex = co_await asio::this_coro::executor;
    auto item = std::make_shared<Item>(ex, type, Clock::now() + busy_);
    item->statement = statement;
    item->script = sql;
    item->work = work;
    item->log_statements = log_statements;
    bool start = false;
    bool behind_transaction = false;
    {
      std::lock_guard lock(mu_);
      // Units hold the writer while their own code runs, as a transaction does: a statement
      // queued meanwhile (perhaps by a unit that ran one outside its executor) waits at most
      // the busy timeout.
      behind_transaction = owned_ || begins_waiting_ > 0 || running_units_;
      queue_.push_back(item);
      if (!busy_writer_) {
        busy_writer_ = true;
        start = true;
      }
    }
    if (start) asio::co_spawn(ex, drain(shared_from_this()), asio::detached);
    co_await await_item(item, behind_transaction);
    if (item->error) std::rethrow_exception(item->error);
    co_return std::move(item->result);
  }

  // Waits until the item has been served. Waiting behind a transaction is bounded by the busy
  // timeout. A caller that gives up (the timeout, or its own cancellation) leaves the line,
  // unless its item is already running: then its outcome is awaited, as it cannot be undone.
  // An item served just as the wait gave up counts as served: when the timer and the signal
  // complete in one turn, the race reports the timer even though the signal was consumed, and
  // waiting for it again would never end (a Begin would keep the writer for ever).
  awaitable<void> await_item(std::shared_ptr<Item> item, bool bounded) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    bool timed_out = false;
    if (bounded) {
      asio::steady_timer timer(co_await asio::this_coro::executor, item->deadline);
      auto outcome = co_await (item->signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 0) {
        ec = std::get<0>(std::get<0>(outcome));
      } else {
        ec = std::get<0>(std::get<1>(outcome));
        timed_out = !ec;
      }
    } else {
      auto [e] = co_await item->signal.async_receive(asio::as_tuple(asio::use_awaitable));
      ec = e;
    }
    if (!timed_out && !ec) co_return;
    if (item->served.load(std::memory_order_acquire)) co_return;
    {
      std::lock_guard lock(mu_);
      if (!item->taken) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), item));
        if (item->type == Item::Type::Begin) --begins_waiting_;
        if (timed_out) throw locked_error();
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    // Taken but not served when looked at: its signal is still to be sent, so it is still there
    // to receive.
    co_await asio::this_coro::reset_cancellation_state();
    co_await item->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  static awaitable<void> drain(std::shared_ptr<Engine> self) {
    // After the rest of this turn of the loop: what else is queued in it joins the first batch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await self->drain_loop();
  }

  // Whether the line holds a batch worth gathering for: single statements or units at its head,
  // fewer of them than make a batch worth its commit.
  bool few_queued() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& i : queue_) {
      if (i->type != Item::Type::Write && i->type != Item::Type::Unit) break;
      if (++n >= kGatherEnough) return false;
    }
    return n > 0;
  }

  // Writes were queued while the last batch ran, so more are arriving: the next batch waits for
  // the writes of this turn of the loop (among them the answered writers' next ones), and then,
  // still small, until kGatherWait after the last batch ended.
  awaitable<void> gather(Clock::time_point last_ended) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    if (!few_queued()) co_return;
    const auto until = last_ended + kGatherWait;
    if (until <= Clock::now()) co_return;
    asio::steady_timer timer(ex, until);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  awaitable<void> drain_loop() {
    std::optional<Clock::time_point> last_ended;
    for (;;) {
      // Between batches the writer is nobody's: the log can start over here.
      if (restart_due_.exchange(false, std::memory_order_acq_rel)) co_await restart_log();
      if (last_ended && few_queued()) co_await gather(*last_ended);
      std::vector<std::shared_ptr<Item>> batch;
      std::shared_ptr<Item> granted;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          busy_writer_ = false;
          co_return;
        }
        auto head = queue_.front();
        if (head->type == Item::Type::Begin) {
          queue_.pop_front();
          --begins_waiting_;
          head->taken = true;
          owned_ = true;
          granted = std::move(head);
        } else if (head->type == Item::Type::Alone) {
          queue_.pop_front();
          head->taken = true;
          batch.push_back(std::move(head));
        } else {
          // Units and single statements queued together share one transaction and its commit;
          // a batch with a unit in it runs as a group.
          bool units = false;
          while (!queue_.empty() && batch.size() < kMaxBatch &&
                 (queue_.front()->type == Item::Type::Unit || queue_.front()->type == Item::Type::Write)) {
            units = units || queue_.front()->type == Item::Type::Unit;
            queue_.front()->taken = true;
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
          if (units) running_units_ = true;
        }
      }
      if (granted) {
        granted->serve();
        co_return;  // the writer is the transaction's until it ends
      }
      co_await serve_batch(batch);
      last_ended = Clock::now();
    }
  }

  // Runs a batch taken from the line and tells each of its waiters the outcome.
  awaitable<void> serve_batch(std::vector<std::shared_ptr<Item>>& batch) {
    {
      const bool group = std::any_of(batch.begin(), batch.end(), [](const auto& i) { return i->type == Item::Type::Unit; });
      std::exception_ptr failure;
      try {
        if (batch.front()->type == Item::Type::Alone) {
          auto alone = [this, &batch]() { run_alone(*batch.front()); };
          co_await run_blocking(std::move(alone));
        } else if (group) {
          co_await run_units(batch);
        } else if (commits_sync_ && !reads_only(batch)) {
          // Its commit waits for the disk: on a blocking thread, while the next batch gathers.
          auto synced = [this, &batch]() { write_batch(batch, true); };
          co_await run_blocking(std::move(synced));
        } else if (!write_batch(batch, false)) {
          auto again = [this, &batch]() { write_batch(batch, true); };
          co_await run_blocking(std::move(again));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (group) {
        // Nothing of a group that failed this way has been reported committed.
        if (failure) writer_->rollback_if_open();
        std::lock_guard lock(mu_);
        running_units_ = false;
      }
      for (auto& i : batch) {
        if (failure && !i->settled) i->error = failure;
        i->serve();
      }
    }
  }

  // ---- units of work ----

  // What a unit's statements run on: the writer, inside the group's transaction. A statement
  // runs at once on this thread; one that would wait for another process's lock (or a commit
  // that waits for the disk) moves to a blocking thread, as a transaction's statements do.
  class UnitExecutor final : public Executor {
   public:
    explicit UnitExecutor(Engine& engine) : engine_(engine) {}
    Backend backend() const noexcept override { return Backend::Sqlite; }
    awaitable<QueryResult> run(Statement statement) override {
      refuse_control(statement.sql());
      if (log_) log_statement(statement);
      co_return co_await engine_.owner_statement(statement);
    }
    awaitable<void> run_script(std::string sql) override {
      refuse_control(sql);
      if (log_) log_statement(Statement(sql));
      co_await engine_.owner_script(sql);
    }
    // Set for each unit before it runs: whether its pool logs statements.
    bool log_ = false;

   private:
    static void refuse_control(std::string_view sql) {
      if (kind_of(sql) == Kind::Control) {
        throw Error("a unit of work runs inside its transaction and cannot begin, end or mark one");
      }
    }
    Engine& engine_;
  };

  // Opens the group's immediate transaction. At once when nobody else holds the lock; otherwise
  // on a blocking thread, waiting until the earliest deadline of the units still waiting: those
  // whose wait is over fail with "database is locked", the rest wait on. False when none is left.
  awaitable<bool> begin_group(std::vector<Item*>& live) {
    for (;;) {
      if (live.empty()) co_return false;
      writer_->set_busy_timeout(0);
      int rc = writer_->control("BEGIN IMMEDIATE");
      if (is_busy(rc)) {
        auto earliest = Clock::time_point::max();
        for (auto* i : live) earliest = std::min(earliest, i->deadline);
        const int wait_ms =
            clamp_ms(std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest - Clock::now(), Clock::duration{})));
        auto wait = [this, wait_ms]() {
          writer_->set_busy_timeout(wait_ms);
          const int r = writer_->control("BEGIN IMMEDIATE");
          writer_->set_busy_timeout(0);
          return r;
        };
        rc = co_await run_blocking(std::move(wait));
      }
      if (rc == SQLITE_DONE) co_return true;
      const bool busy = is_busy(rc);
      auto e = std::make_exception_ptr(busy ? locked_error() : error_of(writer_->get()));
      const auto now = Clock::now();
      std::erase_if(live, [&](Item* i) {
        if (busy && i->deadline > now + std::chrono::milliseconds(1)) return false;
        i->error = e;
        i->settled = true;
        return true;
      });
    }
  }

  // Deferred foreign-key violations not yet resolved in the writer's transaction (undone with
  // the savepoint that made them).
  bool deferred_violations() const noexcept {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(writer_->get(), SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0);
    return current > 0;
  }

  // Runs a group of units, and the single statements queued among them, in one immediate
  // transaction, in arrival order, each inside a savepoint of its own: one that fails (a
  // deferred foreign key it leaves unresolved included) is rolled back to its savepoint and
  // fails alone. A failure that undoes the whole transaction (RAISE(ROLLBACK), a full disk)
  // fails its own item, and the others run again from the start without it; so does a
  // statement that ran past the inline budget (SQLite ends the transaction of an interrupted
  // write), which then runs on a blocking thread. The group commits once; a failed commit fails
  // every item of the group, as nothing of it was kept.
  awaitable<void> run_units(std::vector<std::shared_ptr<Item>>& batch) {
    UnitExecutor tx(*this);
    for (;;) {
      std::vector<Item*> live = unsettled(batch);
      const bool open = co_await begin_group(live);
      if (!open) co_return;
      bool again = false;
      for (auto* i : live) {
        writer_->control("SAVEPOINT corvantis_unit");
        std::exception_ptr failure;
        bool interrupted = false;
        tx.log_ = i->log_statements;
        try {
          if (i->work) co_await (*i->work)(tx);
          else interrupted = !co_await group_statement(*i);
        } catch (...) {
          failure = std::current_exception();
        }
        if (interrupted) {
          again = true;
          break;
        }
        if (!failure && writer_->in_transaction() && deferred_violations()) {
          // Its own transaction would fail at its commit; the shared one must not.
          failure = std::make_exception_ptr(DatabaseError("FOREIGN KEY constraint failed",
                                                          std::to_string(SQLITE_CONSTRAINT_FOREIGNKEY),
                                                          DatabaseError::Kind::ForeignKeyViolation));
        }
        if (!writer_->in_transaction()) {
          // The whole transaction is gone, this unit's work and its group's with it.
          i->error = failure ? failure
                             : std::make_exception_ptr(Error("a unit of work ended its transaction"));
          i->settled = true;
          again = true;
          break;
        }
        if (failure) {
          writer_->control("ROLLBACK TO corvantis_unit");
          i->error = failure;
          i->settled = true;
        }
        writer_->control("RELEASE corvantis_unit");
      }
      if (again) continue;
      std::exception_ptr commit_failure;
      try {
        const Statement commit("COMMIT");
        co_await owner_statement(commit);
      } catch (...) {
        commit_failure = std::current_exception();
      }
      if (commit_failure) {
        writer_->rollback_if_open();
        for (auto* i : live) {
          if (!i->error) i->error = commit_failure;
          i->settled = true;
        }
        co_return;
      }
      for (auto* i : live) i->settled = true;
      co_return;
    }
  }

  // A single statement of a group: on this thread within the inline budget, otherwise on a
  // blocking thread, where it may wait and run long. False when running past the budget ended
  // the group's transaction: the statement is marked to start on a blocking thread next time.
  awaitable<bool> group_statement(Item& item) {
    Handle& w = *writer_;
    if (!item.slow) {
      w.set_busy_timeout(0);
      w.set_budget(kInlineBudget);
      int rc = SQLITE_DONE;
      try {
        rc = w.exec(w.prepare(item.statement->sql()), *item.statement, item.result);
      } catch (...) {
        w.set_budget(Clock::duration::zero());
        throw;
      }
      w.set_budget(Clock::duration::zero());
      if (rc == SQLITE_DONE) co_return true;
      if (is_interrupt(rc)) item.slow = true;
      if (!w.in_transaction()) co_return false;
    }
    // Only what the statement did itself was undone: it runs again there.
    auto blocking = [this, &item]() {
      Handle& h = *writer_;
      h.set_busy_timeout(clamp_ms(busy_));
      int rc = SQLITE_DONE;
      try {
        rc = h.exec(h.prepare(item.statement->sql()), *item.statement, item.result);
      } catch (...) {
        h.set_busy_timeout(0);
        throw;
      }
      h.set_busy_timeout(0);
      if (rc != SQLITE_DONE) throw error_of(h.get());
    };
    co_await run_blocking(std::move(blocking));
    co_return true;
  }

  static bool reads_only(const std::vector<std::shared_ptr<Item>>& batch) noexcept {
    return std::all_of(batch.begin(), batch.end(),
                       [](const auto& i) { return kind_of(i->statement->sql()) == Kind::Read; });
  }

  // A script or a statement that runs by itself, outside any batch.
  void run_alone(Item& item) noexcept {
    Handle& w = *writer_;
    w.set_busy_timeout(clamp_ms(busy_));
    try {
      if (item.statement) {
        const int rc = w.exec(w.prepare(item.statement->sql()), *item.statement, item.result);
        if (rc != SQLITE_DONE) throw error_of(w.get());
      } else {
        w.script(*item.script);
      }
    } catch (...) {
      item.error = std::current_exception();
    }
    if (w.in_transaction()) {
      // Transactions belong to sessions (Database::begin); one left open here would hold the
      // writer for ever.
      w.rollback_if_open();
      if (!item.error) item.error = std::make_exception_ptr(Error("a transaction must be opened with begin()"));
    }
    w.set_busy_timeout(0);
  }

  // Runs the batch in one immediate transaction. Inline (on an I/O thread) it gives up with
  // false, leaving nothing changed, as soon as it would wait or runs past the budget; on a
  // blocking thread it waits, each item at most until its own deadline.
  bool write_batch(std::vector<std::shared_ptr<Item>>& batch, bool blocking) {
    Handle& w = *writer_;
    for (;;) {
      std::vector<Item*> live = unsettled(batch);
      if (live.empty()) return true;
      if (blocking) {
        auto earliest = Clock::time_point::max();
        for (auto* i : live) earliest = std::min(earliest, i->deadline);
        w.set_busy_timeout(
            clamp_ms(std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest - Clock::now(), Clock::duration{}))));
        w.set_budget(Clock::duration::zero());
      } else {
        w.set_busy_timeout(0);
        w.set_budget(kInlineBudget);
      }
      struct Unbudget {
        Handle& h;
        ~Unbudget() {
          h.set_budget(Clock::duration::zero());
          h.set_busy_timeout(0);
        }
      } unbudget{w};

      int rc = w.control("BEGIN IMMEDIATE");
      if (rc != SQLITE_DONE) {
        if (!blocking && (is_busy(rc) || is_interrupt(rc))) return false;
        auto e = std::make_exception_ptr(is_busy(rc) ? locked_error() : error_of(w.get()));
        if (is_busy(rc)) {
          // The other process kept its lock: the items whose wait is over fail, the rest wait on.
          const auto now = Clock::now();
          for (auto* i : live) {
            if (i->deadline <= now + std::chrono::milliseconds(1)) {
              i->error = e;
              i->settled = true;
            }
          }
          continue;
        }
        for (auto* i : live) {
          i->error = e;
          i->settled = true;
        }
        return true;
      }
      bool again = false;
      for (auto* i : live) {
        try {
          rc = w.exec(w.prepare(i->statement->sql()), *i->statement, i->result);
          if (rc != SQLITE_DONE) {
            if (!blocking) {
              w.rollback_if_open();
              return false;
            }
            throw error_of(w.get());
          }
        } catch (...) {
          i->error = std::current_exception();
          if (!w.in_transaction()) {
            // This failure undid the whole transaction: the others run again without it.
            i->settled = true;
            again = true;
            break;
          }
        }
      }
      if (again) continue;
      // SQLite calls the progress handler once more after a statement's last step, when a
      // COMMIT has already committed: stopped there, the batch would look undone and run a
      // second time. The commit itself is short; only waiting moves it elsewhere.
      w.set_budget(Clock::duration::zero());
      rc = w.control("COMMIT");
      if (rc != SQLITE_DONE) {
        if (!blocking && (is_busy(rc) || is_interrupt(rc))) {
          w.rollback_if_open();
          return false;
        }
        auto e = std::make_exception_ptr(error_of(w.get()));
        w.rollback_if_open();
        for (auto* i : live) {
          if (!i->error) i->error = e;
          i->settled = true;
        }
        return true;
      }
      for (auto* i : live) i->settled = true;
      return true;
    }
  }

  // ---- checkpoints ----

  static int on_wal(void* self, sqlite3*, const char*, int pages) {
    auto* engine = static_cast<Engine*>(self);
    // The log is made to start over once the passive checkpoint of its last stretch before
    // restart_at_ has ended (see checkpoint()); should that one not have come back by then,
    // the writer's own checkpoint copies what is left.
    if (pages >= engine->restart_at_.load(std::memory_order_relaxed))
      engine->restart_due_.store(true, std::memory_order_release);
    else
      engine->maybe_checkpoint(pages);
    return SQLITE_OK;
  }

  // Copies the whole log into the file in the writer's turn, so that the next commit starts the
  // log over. With no writer, readers arriving meanwhile read the newest snapshot, and once the
  // log is copied they read the file alone; those still on older snapshots are waited for, at
  // most restart_wait_, and nobody else is ever made to wait or fail. Writes queue meanwhile
  // and go in one batch afterwards. Syncs the file: on a blocking thread.
  awaitable<void> restart_log() {
    auto whole = [this]() {
      // A passive checkpoint still copying holds the checkpoint lock, which SQLite never waits
      // for: take the turn from it once it is done (it waits for nobody), or try again after
      // the next commit should it not even have started yet.
      const auto give_up = Clock::now() + restart_wait_;
      while (checkpointing_.exchange(true, std::memory_order_acquire)) {
        if (Clock::now() >= give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // A passive checkpoint that ended meanwhile asked for this very restart.
      restart_due_.store(false, std::memory_order_relaxed);
      Handle& w = *writer_;
      w.set_busy_timeout(clamp_ms(restart_wait_));
      int log = 0;
      int copied = 0;
      const int rc = sqlite3_wal_checkpoint_v2(w.get(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &copied);
      w.set_busy_timeout(0);
      checkpointing_.store(false, std::memory_order_release);
      // A reader held on past the wait: what it allowed was copied; try again once the log
      // has grown by as much as a passive checkpoint's worth, not at every commit.
      restart_at_.store(rc == SQLITE_OK ? kRestartPages : std::max(log, kRestartPages) + kCheckpointPages,
                        std::memory_order_relaxed);
    };
    co_await run_blocking(std::move(whole));
  }

  // Past the threshold the log keeps its length until it starts over, so the length alone would
  // start a checkpoint after every commit, each copying (and syncing) the few pages just added
  // and the same hot pages again. A checkpoint starts once the log has grown by the threshold
  // since the last one started.
  void maybe_checkpoint(int pages) {
    // Only the writer's commits call this, one after another.
    if (pages < checkpoint_from_) checkpoint_from_ = 0;  // the log started over
    if (pages - checkpoint_from_ < kCheckpointPages || checkpointing_.exchange(true)) return;
    checkpoint_from_ = pages;
    post_blocking([weak = weak_from_this(), pages] {
      if (auto self = weak.lock()) self->checkpoint(pages);
    });
  }

  // A passive checkpoint of the log as it was at `pages`. One started within the last stretch
  // before restart_at_ makes the log start over in the writer's next turn: the writer's own
  // checkpoint then copies only what was written while this one ran, instead of a whole stretch
  // of the log (and syncs the file after that much less), so the turn it takes is shorter.
  void checkpoint(int pages) noexcept {
    try {
      if (!checkpointer_) {
        checkpointer_ = open_handle(options_, false);
        checkpointer_->set_busy_timeout(0);
        // A connection learns the file is in WAL mode only once it reads it; before that a
        // checkpoint reports success and copies nothing, and the WAL grows without end.
        checkpointer_->script("SELECT 1 FROM sqlite_master LIMIT 1");
      }
      // Passive: copies what no reader still needs, and never waits for anyone.
      sqlite3_wal_checkpoint_v2(checkpointer_->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (...) {
      // The next commit past the threshold tries again.
    }
    if (pages >= restart_at_.load(std::memory_order_relaxed) - kCheckpointPages)
      restart_due_.store(true, std::memory_order_release);
    checkpointing_ = false;
  }

  SqliteOptions options_;
  std::chrono::milliseconds busy_;
  std::unique_ptr<Handle> writer_;
  bool wal_;
  bool commits_sync_;

  std::mutex mu_;
  bool busy_writer_ = false;  // a drain or a transaction has the writer
  bool owned_ = false;        // ... a transaction
  int begins_waiting_ = 0;
  bool running_units_ = false;  // ... a group of units, whose own code is running
  std::deque<std::shared_ptr<Item>> queue_;

  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Handle>> readers_;
  std::atomic<Handle*> spare_reader_{nullptr};  // one more idle reader, outside the mutex
  // The reader each thread parked, by thread_slot(): touched by that thread only, and by the
  // destructor once nobody reads.
  std::array<Handle*, kThreadSlots> parked_{};

  std::atomic<bool> checkpointing_{false};
  int checkpoint_from_ = 0;  // the log's length when the last checkpoint started (writer's commits only)
  std::unique_ptr<Handle> checkpointer_;  // used by the one running checkpoint only

  std::chrono::milliseconds restart_wait_{0};
  std::atomic<int> restart_at_{kRestartPages};  // log pages at which the log is made to start over
  std::atomic<bool> restart_due_{false};
};

// A connection handed out by a pool: a view of the engine that can own its writer for a
// transaction.
class Session final : public Connection {
 public:
  explicit Session(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~Session() override {
    if (owning_) engine_->abandon(executor_);
  }

  Backend backend() const noexcept override { return Backend::Sqlite; }
  bool close_blocks() const noexcept override { return false; }
  bool in_transaction() const noexcept override { return owning_; }

  awaitable<QueryResult> run(const Statement& statement) override {
    if (owning_) {
      std::exception_ptr failure;
      QueryResult out;
      try {
        out = co_await engine_->owner_statement(statement);
      } catch (...) {
        failure = std::current_exception();
      }
      settle();
      if (failure) std::rethrow_exception(failure);
      co_return out;
    }
    if (kind_of(statement.sql()) == Kind::Control) {
      co_await start(statement.sql());
      co_return QueryResult{};
    }
    co_return co_await engine_->run_statement(statement);
  }

  awaitable<void> run_script(const std::string& sql) override {
    if (owning_) {
      std::exception_ptr failure;
      try {
        co_await engine_->owner_script(sql);
      } catch (...) {
        failure = std::current_exception();
      }
      settle();
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    if (kind_of(sql) == Kind::Control) {
      co_await start(sql);
      co_return;
    }
    co_await engine_->script(sql);
  }

  awaitable<bool> ping() override { co_return true; }

 private:
  awaitable<void> start(const std::string& sql) {
    executor_ = co_await asio::this_coro::executor;
    co_await engine_->begin(sql);
    owning_ = engine_->in_transaction();
  }

  // The transaction ended (commit, rollback, or a failure that undid it): the turn passes on.
  void settle() {
    if (owning_ && !engine_->in_transaction()) {
      owning_ = false;
      engine_->release_owner(executor_);
    }
  }

  std::shared_ptr<Engine> engine_;
  asio::any_io_executor executor_;
  bool owning_ = false;
};

// One engine per database, found by its canonical path (or its URI) and settings, alive while
// a pool, session or handle of it is.
std::shared_ptr<Engine> engine_for(const SqliteOptions& options) {
  if (options.filename.empty()) {
    // SQLite would open a private temporary database per connection: every connection would
    // see a different, empty database.
    throw Error("the SQLite database path is empty");
  }
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<Engine>> engines;
  std::string key = options.filename;
  if (!options.uri) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(options.filename, ec);
    if (!ec) key = canonical.string();
  }
  key += '\n' + std::to_string(options.uri) + std::to_string(options.create_if_missing) +
         std::to_string(options.foreign_keys) + '\n' + options.journal_mode.value_or("") + '\n' +
         options.synchronous.value_or("") + '\n' + std::to_string(options.busy_timeout.count());
  std::lock_guard lock(mu);
  for (auto it = engines.begin(); it != engines.end();) {
    it = it->second.expired() ? engines.erase(it) : std::next(it);
  }
  auto& slot = engines[key];
  auto engine = slot.lock();
  if (!engine) {
    engine = Engine::open(options);
    slot = engine;
  }
  return engine;
}

awaitable<std::shared_ptr<Engine>> open_engine(SqliteOptions options) {
  // A named callable: g++ 12 destroys a temporary passed into a co_await expression twice.
  auto open = [options]() { return engine_for(options); };
  co_return co_await run_blocking(std::move(open));
}

awaitable<std::shared_ptr<Connection>> new_session(std::shared_ptr<Engine> engine) {
  co_return std::make_shared<Session>(std::move(engine));
}

}  // namespace

awaitable<std::shared_ptr<Connection>> open_sqlite(SqliteOptions options) {
  auto engine = co_await open_engine(std::move(options));
  co_return std::make_shared<Session>(std::move(engine));
}

awaitable<std::shared_ptr<Pool>> open_sqlite_pool(SqliteOptions options, PoolOptions pool_options) {
  auto engine = co_await open_engine(std::move(options));
  auto pool = std::make_shared<Pool>(
      Backend::Sqlite, [engine]() { return new_session(engine); }, pool_options);
  pool->set_direct(engine);
  co_return pool;
}

}  // namespace corvantis::db::detail
