// The SQLite path: writers of one file taking turns, waits bounded by the busy timeout, and
// cancellation of a waiting writer, batches of writes, units of work run in groups, and a lock
// held by another process.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>


#include "db/registry.hpp"
#include "db/sqlite_page_cache.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"

namespace corvantis::db {
namespace sqlite_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A vector of integers (g++ 12 cannot keep an initializer list's array in a coroutine frame).
template <class... I>
std::vector<std::int64_t> ints(I... values) {
  return {static_cast<std::int64_t>(values)...};
}

awaitable<std::int64_t> count_rows(Executor& db) {
  auto row = co_await db.query_one("SELECT count(*) FROM t");
  co_return row.get<std::int64_t>(std::size_t{0});
}

// Texts recorded by coroutines that may run on any of the test context's threads (the
// ThreadSanitizer run gives it four) and read by the test's own coroutine.
class Outcomes {
 public:
  void add(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  std::vector<std::string> sorted() const {
    std::lock_guard lock(mu_);
    auto out = texts_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// How a file keeps its journal: a WAL whose commits do not wait for the disk, and a rollback
// journal whose commits do.
struct Journal {
  const char* mode;
  const char* synchronous;
};
const Journal kWal{"WAL", "NORMAL"};
const Journal kRollback{"DELETE", "FULL"};

// Counts 10 ms ticks on the test's I/O thread until stopped: a thread held by a wait would not
// tick at all. `on_tick` runs after each tick with its count.
class Ticker {
 public:
  explicit Ticker(asio::any_io_executor ex, std::function<void(int)> on_tick = {}) {
    asio::co_spawn(ex, run(this, std::move(on_tick)), asio::detached);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  int ticks() const { return ticks_; }
  void count_again() { ticks_ = 0; }
  // The ticker reads this object: it must be gone before the object is.
  awaitable<void> stop() {
    waiting_ = false;
    while (ticking_) co_await sleep_for(1ms);
  }

 private:
  static awaitable<void> run(Ticker* self, std::function<void(int)> on_tick) {
    while (self->waiting_) {
      co_await sleep_for(10ms);
      const int n = ++self->ticks_;
      if (on_tick) on_tick(n);
    }
    self->ticking_ = false;
  }
  std::atomic<int> ticks_{0};
  std::atomic<bool> waiting_{true};
  std::atomic<bool> ticking_{true};
};

// A file database with table t(n), statements not logged, a one-second busy timeout.
awaitable<Database> open_file(const testing::TempDir& dir, std::uint32_t connections = 4, Journal journal = kWal,
                              std::chrono::milliseconds busy_timeout = 1s) {
  SqliteOptions s;
  s.filename = (dir.path / "w.db").string();
  s.journal_mode = journal.mode;
  s.synchronous = journal.synchronous;
  s.busy_timeout = busy_timeout;
  auto db = co_await connect_sqlite(s, testing::quiet(connections));
  co_await db.execute_script("CREATE TABLE IF NOT EXISTS t (n INTEGER NOT NULL)");
  co_return db;
}

// A VFS over the default one that counts what reaches the disk: pages written to the database
// file (by checkpoints, in WAL mode) and frames and commits written to the log. A file opened as
// "file:<path>?vfs=corvantis_counting" uses it, and so does every connection the engine opens
// to that file.
class CountingVfs {
 public:
  static CountingVfs& get() {
    static CountingVfs vfs;
    return vfs;
  }
  std::atomic<int> database_writes{0};
  std::atomic<int> log_frames{0};
  std::atomic<int> log_commits{0};
  // Files opened to keep what undoes a statement or a savepoint (SQLite keeps it in memory
  // until it grows past a small size, unless told to keep it there).
  std::atomic<int> undo_files{0};
  // Pages read from the database file or the log, outside checkpoints: what a connection's page
  // cache missed (a checkpoint reads the log's pages to copy them, whatever is cached).
  std::atomic<int> page_reads{0};
  // Pages written to the database file while the writing connection held the log's write lock,
  // for each hold that wrote any: what each checkpoint that makes the log start over copied (a
  // passive one never takes that lock, and commits in WAL mode write only to the log).
  std::vector<int> locked_copies() {
    std::lock_guard lock(mu_);
    return locked_copies_;
  }
  void reset() {
    database_writes = 0;
    log_frames = 0;
    log_commits = 0;
    undo_files = 0;
    page_reads = 0;
    std::lock_guard lock(mu_);
    locked_copies_.clear();
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
    bool wal;
    bool write_locked;
    int copied_locked;  // database pages written during this hold of the write lock
  };

  CountingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "corvantis_counting";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &CountingVfs::open;
    sqlite3_vfs_register(&vfs_, 0);
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      auto* real = of(f);
      const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      auto* file = reinterpret_cast<File*>(f);
      // Headers are read in pieces of at most 100 bytes; a page is at least 512.
      if ((file->main_db || file->wal) && n >= 512 && !checkpointing_) ++get().page_reads;
      return of(f)->pMethods->xRead(of(f), b, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      auto* file = reinterpret_cast<File*>(f);
      // A log frame's 24-byte header is written by itself; a commit frame's carries the database
      // size after the commit, never zero, in bytes 4 to 7.
      if (file->main_db) {
        ++get().database_writes;
        if (file->write_locked) ++file->copied_locked;
      }
      if (file->wal && n == 24 && o >= 32) {
        ++get().log_frames;
        const auto* h = static_cast<const unsigned char*>(b);
        if (h[4] | h[5] | h[6] | h[7]) ++get().log_commits;
      }
      return of(f)->pMethods->xWrite(of(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return of(f)->pMethods->xTruncate(of(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) { return of(f)->pMethods->xSync(of(f), flags); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return of(f)->pMethods->xFileSize(of(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return of(f)->pMethods->xLock(of(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return of(f)->pMethods->xUnlock(of(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return of(f)->pMethods->xCheckReservedLock(of(f), r); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return of(f)->pMethods->xFileControl(of(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return of(f)->pMethods->xSectorSize(of(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return of(f)->pMethods->xDeviceCharacteristics(of(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
      return of(f)->pMethods->xShmMap(of(f), i, n, e, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      const int rc = of(f)->pMethods->xShmLock(of(f), o, n, fl);
      // Slot 0 of the shared-memory locks is the log's write lock, slot 1 the checkpoint lock
      // (held while a checkpoint runs, on the thread that runs it).
      auto* file = reinterpret_cast<File*>(f);
      if (rc == SQLITE_OK && o == 1 && (fl & SQLITE_SHM_EXCLUSIVE)) checkpointing_ = (fl & SQLITE_SHM_LOCK) != 0;
      if (rc == SQLITE_OK && o == 0) {
        if ((fl & SQLITE_SHM_LOCK) && (fl & SQLITE_SHM_EXCLUSIVE)) {
          file->write_locked = true;
          file->copied_locked = 0;
        } else if ((fl & SQLITE_SHM_UNLOCK) && file->write_locked) {
          file->write_locked = false;
          if (file->copied_locked > 0) {
            auto& self = get();
            std::lock_guard lock(self.mu_);
            self.locked_copies_.push_back(file->copied_locked);
          }
        }
      }
      return rc;
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { of(f)->pMethods->xShmBarrier(of(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return of(f)->pMethods->xShmUnmap(of(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return of(f)->pMethods->xFetch(of(f), o, n, p); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return of(f)->pMethods->xUnfetch(of(f), o, p); };
  }

  static sqlite3_file* of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto& self = get();
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    file->write_locked = false;
    file->copied_locked = 0;
    if (flags & (SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL)) ++self.undo_files;
    const int rc = self.real_->xOpen(self.real_, name, file->real, flags, out_flags);
    // The real file's methods are what close it, opened or not.
    file->base.pMethods = file->real->pMethods ? &self.methods_ : nullptr;
    return rc;
  }

  static inline thread_local bool checkpointing_ = false;
  std::mutex mu_;
  std::vector<int> locked_copies_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
};

// A file database with table t(n) on the counting VFS, counts reset.
awaitable<Database> open_counted(const testing::TempDir& dir) {
  CountingVfs::get();
  SqliteOptions s;
  s.filename = "file:" + (dir.path / "w.db").string() + "?vfs=corvantis_counting";
  s.uri = true;
  s.journal_mode = kWal.mode;
  s.synchronous = kWal.synchronous;
  s.busy_timeout = 1s;
  auto db = co_await connect_sqlite(s, testing::quiet(4));
  co_await db.execute_script("CREATE TABLE IF NOT EXISTS t (n INTEGER NOT NULL)");
  CountingVfs::get().reset();
  co_return db;
}

// A writer that gives up while waiting for its turn (here: its caller's own timeout) leaves the
// line: the writer before it passes the turn on to the next live one, and later writes go
// through at once instead of failing after the busy timeout.
TEST(SqliteWriters, ACancelledWaiterLeavesTheLine) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto db = co_await open_file(dir);
    auto tx = co_await db.begin();
    co_await tx.execute(Statement("INSERT INTO t (n) VALUES (1)"));

    // Waits behind the open transaction; the caller's 50 ms limit ends the wait first.
    asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
    auto outcome = co_await (db.execute(Statement("INSERT INTO t (n) VALUES (2)")) ||
                             limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u) << "the waiting write finished before its caller gave up";

    co_await tx.commit();
    // A turn handed to the dead waiter would make this fail with "database is locked".
    co_await db.execute(Statement("INSERT INTO t (n) VALUES (3)"));
    auto rows = co_await db.query("SELECT n FROM t ORDER BY n");
    std::vector<std::int64_t> got;
    for (const auto& r : rows) got.push_back(r.get<std::int64_t>(std::size_t{0}));
    EXPECT_EQ(got, ints(1, 3)) << "the cancelled write ran anyway";
  });
}

awaitable<std::vector<std::int64_t>> values_of(Executor& db) {
  auto rows = co_await db.query("SELECT n FROM t ORDER BY rowid");
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.get<std::int64_t>(std::size_t{0}));
  co_return out;
}

// A waiter whose busy timeout runs out in the same turn of the I/O loop as its turn arrives
// (the timer's completion queued first, the hand-over's right behind it) keeps what it was
// handed: a transaction gets the writer, a write its outcome. Before, such a waiter took the
// timer's report, waited a second time for a hand-over it had already consumed and never
// returned; a transaction left the writer held and every later writer of the file hung.
// One thread runs the loop, so the order of the two completions is nearly always the one
// arranged here.
TEST(SqliteWriters, ATurnArrivingAsTheWaitRunsOutIsTaken) {
  for (const bool transaction : {true, false}) {
    SCOPED_TRACE(transaction ? "a transaction waits" : "a write waits");
    asio::io_context io;
    testing::TempDir dir;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto db = co_await open_file(dir, 4, kWal, 50ms);
          auto ex = co_await asio::this_coro::executor;
          auto first = co_await db.begin();
          co_await first.execute(Statement("INSERT INTO t (n) VALUES (1)"));

          bool waiter_done = false;
          std::string waiter_failure;
          asio::co_spawn(
              ex,
              [&]() -> awaitable<void> {
                try {
                  if (transaction) {
                    auto tx = co_await db.begin();
                    co_await tx.execute(Statement("INSERT INTO t (n) VALUES (2)"));
                    co_await tx.commit();
                  } else {
                    co_await db.execute(Statement("INSERT INTO t (n) VALUES (2)"));
                  }
                } catch (const std::exception& e) {
                  waiter_failure = e.what();
                }
                waiter_done = true;
              },
              asio::detached);
          co_await sleep_for(5ms);  // the waiter is in line now, its 50 ms running
          // Holds the only I/O thread past the waiter's deadline. The one yield lets the loop
          // collect the expired timer (its completion is queued behind this coroutine), then the
          // commit hands the writer over at once, before that completion runs.
          std::this_thread::sleep_for(150ms);
          co_await asio::post(ex, asio::use_awaitable);
          co_await first.commit();

          for (int i = 0; i < 5000 && !waiter_done; ++i) co_await sleep_for(1ms);
          EXPECT_TRUE(waiter_done) << "the waiter never returned";
          if (!waiter_done) co_return;
          // Which of the two completions runs first depends on when the kernel reports the
          // expired timer, and a loaded machine can report it a turn late. Taken: the waiter's
          // write landed. Timed out before its turn: "database is locked", and nothing of it
          // landed. A turn taken and then reported as locked shows here as either mismatch.
          const auto got = co_await values_of(db);
          if (waiter_failure.empty()) {
            EXPECT_EQ(got, ints(1, 2));
          } else {
            EXPECT_EQ(waiter_failure, "database is locked");
            EXPECT_EQ(got, ints(1));
          }
          // The writer was passed on: a later write goes through.
          co_await db.execute(Statement("INSERT INTO t (n) VALUES (3)"));
        },
        [&](std::exception_ptr e) {
          failure = e;
          done = true;
          io.stop();  // a waiter that hung is destroyed with the context
        });
    io.run();
    EXPECT_TRUE(done);
    if (failure) std::rethrow_exception(failure);
  }
}

// Writes issued while a transaction holds the writer wait for its end and then run together.
// The transaction's own statements apply in their order, none of the waiting writes lands
// inside it, and each waiting write gets its own count and id.
TEST(SqliteWriters, TransactionsRunInOrderAndQueuedWritesRunAfterThem) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir);
    auto ex = co_await asio::this_coro::executor;
    auto tx = co_await db.begin();
    co_await tx.execute(Statement("INSERT INTO t (n) VALUES (1)"));
    co_await tx.execute(Statement("INSERT INTO t (n) VALUES (2)"));

    constexpr int kWriters = 5;
    std::vector<ExecResult> results(kWriters);
    std::atomic<int> finished{0};
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(
          ex,
          [&, w]() -> awaitable<void> {
            Statement s("INSERT INTO t (n) VALUES (?)");
            s.bind(std::int64_t{100 + w});
            results[static_cast<std::size_t>(w)] = co_await db.execute(std::move(s));
            ++finished;
          },
          asio::detached);
    }
    co_await sleep_for(20ms);
    EXPECT_EQ(finished, 0) << "a write ran while the transaction held the writer";
    // Depends on the order of the two inserts above; the waiting writes must not be doubled.
    co_await tx.execute(Statement("UPDATE t SET n = n * 10 WHERE n = 2"));
    const auto sum = co_await tx.query_one("SELECT sum(n) FROM t");
    EXPECT_EQ(sum.get<std::int64_t>(std::size_t{0}), 21);
    co_await tx.commit();
    while (finished < kWriters) co_await sleep_for(1ms);

    std::set<std::int64_t> ids;
    for (const auto& r : results) {
      EXPECT_EQ(r.rows_affected, 1u);
      if (r.last_insert_id) ids.insert(*r.last_insert_id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters)) << "two writes reported the same id";
    EXPECT_GT(*ids.begin(), 2);
    auto got1 = co_await values_of(db);
    // The transaction's rows come first; the waiting writes follow in some order.
    std::sort(got1.begin() + 2, got1.end());
    EXPECT_EQ(got1, ints(1, 20, 100, 101, 102, 103, 104));
  });
}

// A busy timeout too long to add to the clock (an operator's "wait for ever") still waits: a
// write and a transaction queued behind an open transaction run once it commits. A deadline
// computed by wrapping around lay in the past, and both failed at once as busy.
TEST(SqliteWriters, ABusyTimeoutBeyondTheClocksRangeStillWaits) {
  for (const auto busy : {std::chrono::milliseconds::max(), std::chrono::milliseconds(9223372036854775000)}) {
    SCOPED_TRACE(busy.count());
    asio::io_context io;
    testing::TempDir dir;
    testing::run(io, [&]() -> awaitable<void> {
      auto db = co_await open_file(dir, 4, kWal, busy);
      auto ex = co_await asio::this_coro::executor;
      auto tx = co_await db.begin();
      co_await tx.execute(Statement("INSERT INTO t (n) VALUES (1)"));

      Outcomes outcomes;
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            try {
              co_await db.execute(Statement("INSERT INTO t (n) VALUES (2)"));
              outcomes.add("write");
            } catch (const std::exception& e) {
              outcomes.add(e.what());
            }
          },
          asio::detached);
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            try {
              auto second = co_await db.begin();
              co_await second.execute(Statement("INSERT INTO t (n) VALUES (3)"));
              co_await second.commit();
              outcomes.add("transaction");
            } catch (const std::exception& e) {
              outcomes.add(e.what());
            }
          },
          asio::detached);
      co_await sleep_for(20ms);
      EXPECT_EQ(outcomes.sorted(), std::vector<std::string>{}) << "a waiter ended while the transaction held the writer";
      co_await tx.commit();
      while (outcomes.size() < 2) co_await sleep_for(1ms);
      EXPECT_EQ(outcomes.sorted(), (std::vector<std::string>{"transaction", "write"}));
      auto got = co_await values_of(db);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, ints(1, 2, 3));
    });
  }
}

std::vector<std::string> batch_statements() {
  return {
      "INSERT INTO t (n) VALUES (1)",
      "INSERT INTO u (k) VALUES (1)",              // undoes itself only
      "INSERT INTO t (n) VALUES (2)",
      "INSERT OR ROLLBACK INTO u (k) VALUES (1)",  // undoes the whole transaction
      "INSERT INTO t (n) VALUES (3)",
      "INSERT INTO t (n) VALUES (oops)",           // refused when prepared
      "INSERT INTO t (n) VALUES (4)",
  };
}

std::vector<std::string> expected_outcomes() {
  return {"ok", "unique", "ok", "unique", "ok", "error: no such column: oops", "ok"};
}

// Within one batch, a statement that fails fails alone, whether SQLite undoes only that
// statement or the whole transaction (OR ROLLBACK); the others commit. Batches whose commit waits
// for the disk run elsewhere than the others: both journals.
TEST(SqliteWriters, AFailureInsideABatchFailsOnlyItsStatement) {
  for (const Journal journal : {kWal, kRollback}) {
  SCOPED_TRACE(journal.mode);
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir, 4, journal);
    co_await db.execute_script("CREATE TABLE u (k INTEGER PRIMARY KEY)");
    co_await db.execute(Statement("INSERT INTO u (k) VALUES (1)"));
    auto ex = co_await asio::this_coro::executor;

    // Everything below queues behind this transaction and runs as one batch after it.
    auto tx = co_await db.begin();
    const std::vector<std::string> statements = batch_statements();
    std::vector<std::string> outcome(statements.size());
    std::atomic<int> finished{0};
    for (std::size_t i = 0; i < statements.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            try {
              co_await db.execute(Statement(statements[i]));
              outcome[i] = "ok";
            } catch (const DatabaseError& e) {
              outcome[i] = e.kind() == DatabaseError::Kind::UniqueViolation ? "unique" : "error: " + e.message();
            }
            ++finished;
          },
          asio::detached);
    }
    co_await sleep_for(10ms);
    co_await tx.commit();
    while (finished < static_cast<int>(statements.size())) co_await sleep_for(1ms);

    EXPECT_EQ(outcome, expected_outcomes());
    const auto got2 = co_await values_of(db);
    EXPECT_EQ(got2, ints(1, 2, 3, 4));
  });
  }
}

// The ways a write can fail: SQLite undoing just the statement (ABORT), keeping what it did
// before failing (FAIL), undoing the whole transaction (ROLLBACK), or refusing the commit (a
// deferred foreign key, which leaves the transaction open).
struct Failure {
  const char* name;
  const char* statement;
  bool fails_at_commit;
};
std::vector<Failure> failures() {
  return {
      {"abort", "INSERT INTO t (n) VALUES (-1)", false},
      {"fail", "INSERT INTO t (n) VALUES (-2)", false},
      {"rollback", "INSERT INTO t (n) VALUES (-3)", false},
      {"deferred foreign key", "INSERT INTO child (parent) VALUES (99)", true},
  };
}

awaitable<void> add_failure_schema(Database& db) {
  co_await db.execute_script(
      "CREATE TRIGGER t_abort BEFORE INSERT ON t WHEN NEW.n = -1 BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER t_fail BEFORE INSERT ON t WHEN NEW.n = -2 BEGIN SELECT RAISE(FAIL, 'refused'); END;"
      "CREATE TRIGGER t_rollback BEFORE INSERT ON t WHEN NEW.n = -3 BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);");
}

// Whatever way a statement fails, inside a batch or inside a transaction, nothing is left inside
// a transaction afterwards: the next transaction begins and commits, and the next batched write
// goes through (instead of "cannot start a transaction within a transaction", or waiting for a
// turn that never comes until "database is locked").
TEST(SqliteWriters, AFailedStatementLeavesNoTransactionOpen) {
  for (const Journal journal : {kWal, kRollback}) {
    for (const Failure& failure : failures()) {
      for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(std::string(journal.mode) + ", " + failure.name + (in_transaction ? ", in a transaction" : ", batched"));
        asio::io_context io;
        testing::TempDir dir;
        testing::run(io, [&]() -> awaitable<void> {
          auto db = co_await open_file(dir, 4, journal);
          co_await add_failure_schema(db);
          bool failed = false;
          if (in_transaction) {
            std::optional<Transaction> tx;
            tx.emplace(co_await db.begin());
            try {
              co_await tx->execute(Statement(failure.statement));
              co_await tx->commit();
            } catch (const DatabaseError&) {
              failed = true;
            }
            // The caller gives up on the transaction after its failure.
            tx.reset();
          } else {
            try {
              co_await db.execute(Statement(failure.statement));
            } catch (const DatabaseError&) {
              failed = true;
            }
          }
          EXPECT_TRUE(failed) << "the failing statement went through";

          auto next = co_await db.begin();
          co_await next.execute(Statement("INSERT INTO t (n) VALUES (1)"));
          co_await next.commit();
          co_await db.execute(Statement("INSERT INTO t (n) VALUES (2)"));
          const auto got = co_await values_of(db);
          EXPECT_EQ(got, ints(1, 2));
          const auto children = co_await db.query_one("SELECT count(*) FROM child");
          EXPECT_EQ(children.get<std::int64_t>(std::size_t{0}), 0);
        });
      }
    }
  }
}

// A read of a WAL file is answered on the calling thread when it can be; one that runs long
// starts again from the beginning on a blocking thread; one that reads like a query but writes
// takes its turn on the writer, once. Whatever the path, the caller gets the statement's own
// answer or error, and the statement is logged exactly once (statement counts stay true).
TEST(SqliteReads, EveryPathAnswersOnceAndLogsItsStatementOnce) {
  const char* const kLong =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT count(*) FROM c";
  struct Case {
    const char* name;
    Journal journal;
    const char* sql;
    std::int64_t answer;  // the first column of the first row; -1: the statement fails
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {"a short read", kWal, "SELECT count(*) FROM t", 2, 2},
      {"a read past the inline budget", kWal, kLong, 200000, 2},
      {"a write spelt as a query", kWal, "WITH v(x) AS (VALUES (7)) INSERT INTO t (n) SELECT x FROM v RETURNING n", 7, 3},
      {"a read that fails", kWal, "SELECT missing FROM t", -1, 2},
      {"a read of a rollback journal", kRollback, "SELECT count(*) FROM t", 2, 2},
      {"a write spelt as a query, rollback journal", kRollback,
       "WITH v(x) AS (VALUES (7)) INSERT INTO t (n) SELECT x FROM v RETURNING n", 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::TempDir dir;
    testing::run(io, [&]() -> awaitable<void> {
      SqliteOptions s;
      s.filename = (dir.path / "r.db").string();
      s.journal_mode = c.journal.mode;
      s.synchronous = c.journal.synchronous;
      auto options = testing::quiet(4);
      options.log_statements = true;
      auto db = co_await connect_sqlite(s, options);
      co_await db.execute_script("CREATE TABLE t (n INTEGER NOT NULL); INSERT INTO t (n) VALUES (1), (2)");

      logging::Capture capture;
      std::optional<std::int64_t> answer;
      std::string failure;
      try {
        const auto row = co_await db.query_one(c.sql);
        answer = row.get<std::int64_t>(std::size_t{0});
      } catch (const DatabaseError& e) {
        failure = e.message();
      }
      if (c.answer < 0) {
        EXPECT_EQ(failure, "no such column: missing");
      } else {
        EXPECT_EQ(answer, c.answer) << failure;
      }
      std::size_t logged = 0;
      for (const auto& e : capture.find("executed statement")) logged += e.field("db.statement") == c.sql;
      EXPECT_EQ(logged, 1u);

      const auto rows = co_await count_rows(db);
      EXPECT_EQ(rows, c.rows_after);
    });
  }
}

// What each call hands back of a statement's rows: query every row, query_one and
// query_optional the first, execute their count. Rows after the first are still read, so a
// failure on any of them fails every call. The same whether the read answers at once, runs past
// the inline budget and starts again elsewhere, or goes through the writer (rollback journal).
TEST(SqliteReads, EachCallKeepsWhatItAnswersAndFailsOnAnyRow) {
  const char* const kLong = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT x FROM c";
  struct Case {
    const char* name;
    const char* sql;
    // query (its first values and row count), query_one, query_optional, execute
    std::vector<std::string> outcomes;
  };
  const std::string overflow = "integer overflow";
  const Case cases[] = {
      {"rows", "SELECT n FROM t ORDER BY n", {"1,2,3 (3)", "1", "1", "3"}},
      {"no row", "SELECT n FROM t WHERE n > 5", {"(0)", "no rows returned by a query that expected to return at least one row", "none", "0"}},
      {"a failure on a later row", "SELECT CASE WHEN n = 2 THEN abs(-9223372036854775807 - 1) ELSE n END FROM t ORDER BY n",
       {overflow, overflow, overflow, overflow}},
      {"many rows past the inline budget", kLong, {"1,2,3 (100000)", "1", "1", "100000"}},
  };
  for (const Journal journal : {kWal, kRollback}) {
    asio::io_context io;
    testing::TempDir dir;
    testing::run(io, [&]() -> awaitable<void> {
      auto db = co_await open_file(dir, 4, journal);
      co_await db.execute_script("INSERT INTO t (n) VALUES (1), (2), (3)");
      for (const Case& c : cases) {
        std::vector<std::string> got(4);
        auto value = [](const Row& r) { return std::to_string(r.get<std::int64_t>(std::size_t{0})); };
        for (std::size_t call = 0; call < got.size(); ++call) {
          try {
            if (call == 0) {
              const auto rows = co_await db.query(Statement(c.sql));
              for (std::size_t i = 0; i < rows.size() && i < 3; ++i) got[0] += (i ? "," : "") + value(rows[i]);
              got[0] += (rows.empty() ? "(" : " (") + std::to_string(rows.size()) + ")";
            } else if (call == 1) {
              got[1] = value(co_await db.query_one(Statement(c.sql)));
            } else if (call == 2) {
              const auto row = co_await db.query_optional(Statement(c.sql));
              got[2] = row ? value(*row) : "none";
            } else {
              const auto done = co_await db.execute(Statement(c.sql));
              got[3] = std::to_string(done.rows_affected);
            }
          } catch (const std::exception& e) {
            got[call] = e.what();
          }
        }
        // Not SCOPED_TRACE: gtest keeps traces per thread, and this frame resumes on any of them.
        EXPECT_EQ(got, c.outcomes) << c.name << ", " << journal.mode;
      }
    });
  }
}

// The value a one-value read answers, or the text of its failure.
awaitable<std::string> value_or_failure(Database& db, std::string sql) {
  try {
    const auto row = co_await db.query_one(Statement(std::move(sql)));
    co_return std::to_string(row.get<std::int64_t>(std::size_t{0}));
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

// A connection keeps a bounded number of prepared statements, starts over once it holds that
// many, and looks at the one it met last before the rest. Reads of many more distinct texts
// than it keeps, each followed by a text that fails to prepare (so that one of them is what
// makes it start over) and by the same read again: every text answers its own value (texts of
// one length included) or its own failure, and texts read before the start-over answer again.
TEST(SqliteReads, KeptStatementsStartOverAndEachTextAnswersItsOwn) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir);
    std::vector<std::string> got;
    std::vector<std::string> expected;
    for (int i = 0; i < 600; ++i) {
      const std::string read = "SELECT " + std::to_string(i) + " AS v";
      const std::vector<std::string> texts{read, "SELECT nowhere" + std::to_string(i) + " FROM t", read};
      for (const auto& sql : texts) {
        got.push_back(co_await value_or_failure(db, sql));
      }
      expected.insert(expected.end(), {std::to_string(i), "no such column: nowhere" + std::to_string(i),
                                       std::to_string(i)});
    }
    for (int i : ints(0, 5, 255, 256, 599)) {
      got.push_back(co_await value_or_failure(db, "SELECT " + std::to_string(i) + " AS v"));
      expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(got, expected);
  });
}

// What a unit of work of a group does after writing its own row: nothing more, or one of the
// ways a unit can fail.
struct UnitCase {
  const char* name;
  const char* statement;  // run after the unit's own row; none: the unit succeeds
  const char* outcome;    // "ok", or what the unit's caller is told
};
std::vector<UnitCase> unit_cases() {
  return {
      {"plain", nullptr, "ok"},
      {"abort", "INSERT INTO t (n) VALUES (-1)", "refused"},
      {"plain", nullptr, "ok"},
      {"fail", "INSERT INTO t (n) VALUES (-2)", "refused"},
      {"rollback", "INSERT INTO t (n) VALUES (-3)", "refused"},  // undoes the whole transaction
      {"plain", nullptr, "ok"},
      {"deferred foreign key", "INSERT INTO child (parent) VALUES (99)", "FOREIGN KEY constraint failed"},
      {"thrown", "throw", "the unit's own failure"},
      {"ends its transaction", "COMMIT",
       "a unit of work runs inside its transaction and cannot begin, end or mark one"},
      {"plain", nullptr, "ok"},
  };
}

// Units of work queued together run as one group, in arrival order, each seeing the rows of
// those before it. A unit that fails, whatever the way, fails alone and leaves none of its rows;
// when its failure undoes the whole transaction, the others run again and land once. The same
// units one at a time (each alone on an idle writer, a transaction of its own) end the same way.
// Both journals (the commit of a rollback journal waits for the disk elsewhere).
TEST(SqliteUnits, AFailingUnitRollsBackOnlyItself) {
  for (const Journal journal : {kWal, kRollback}) {
    for (const bool grouped : {true, false}) {
    SCOPED_TRACE(std::string(journal.mode) + (grouped ? ", grouped" : ", alone"));
    asio::io_context io;
    testing::TempDir dir;
    testing::run(io, [&]() -> awaitable<void> {
      // A generous busy timeout: with the rollback journal the readers and the writer wait for
      // each other, which under a sanitizer on a loaded machine took over the default second
      // ("database is locked"). The case is about what a failure undoes, not about that wait.
      auto db = co_await open_file(dir, 4, journal, 30s);
      co_await add_failure_schema(db);
      auto ex = co_await asio::this_coro::executor;
      const auto cases = unit_cases();
      std::vector<std::string> outcome(cases.size());
      std::vector<std::int64_t> seen(cases.size(), -1);
      std::vector<int> runs(cases.size(), 0);
      std::atomic<int> finished{0};
      auto one = [&](std::size_t i) -> awaitable<void> {
        const UnitCase c = cases[i];
        Work work = [&, i, c](Executor& unit) -> awaitable<void> {
          ++runs[i];
          seen[i] = co_await count_rows(unit);
          Statement own("INSERT INTO t (n) VALUES (?)");
          own.bind(static_cast<std::int64_t>(i));
          co_await unit.execute(std::move(own));
          if (!c.statement) co_return;
          if (std::string_view(c.statement) == "throw") throw Error("the unit's own failure");
          co_await unit.execute(Statement(c.statement));
        };
        try {
          co_await db.transact(std::move(work));
          outcome[i] = "ok";
        } catch (const Error& e) {
          outcome[i] = e.message();
        }
        ++finished;
      };

      if (grouped) {
        // Everything below queues behind this transaction and runs as one group after it.
        auto tx = co_await db.begin();
        for (std::size_t i = 0; i < cases.size(); ++i) asio::co_spawn(ex, one(i), asio::detached);
        co_await sleep_for(20ms);
        co_await tx.commit();
        while (finished < static_cast<int>(cases.size())) co_await sleep_for(1ms);
      } else {
        for (std::size_t i = 0; i < cases.size(); ++i) co_await one(i);
      }

      std::vector<std::int64_t> kept;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcome[i], cases[i].outcome);
        if (outcome[i] == "ok") {
          // Each unit sees exactly the rows of the successful units before it.
          EXPECT_EQ(seen[i], static_cast<std::int64_t>(kept.size()));
          kept.push_back(static_cast<std::int64_t>(i));
        }
      }
      const auto got = co_await values_of(db);
      EXPECT_EQ(got, kept);
      // In a group, the units before the one that undid the transaction ran twice.
      EXPECT_EQ(runs, grouped ? (std::vector<int>{2, 1, 2, 1, 1, 1, 1, 1, 1, 1}) : std::vector<int>(cases.size(), 1));
      const auto children = co_await db.query_one("SELECT count(*) FROM child");
      EXPECT_EQ(children.get<std::int64_t>(std::size_t{0}), 0);
      // Nothing is left open: a transaction and a write go through.
      auto next = co_await db.begin();
      co_await next.execute(Statement("INSERT INTO t (n) VALUES (100)"));
      co_await next.commit();
      co_await db.execute(Statement("INSERT INTO t (n) VALUES (101)"));
      const auto total = co_await count_rows(db);
      EXPECT_EQ(total, static_cast<std::int64_t>(kept.size() + 2));
    });
    }
  }
}

// Single statements queued among units join their group: all of it lands in one commit, in
// arrival order, each item with its own outcome. A statement that fails fails alone; one that
// runs past the inline budget (which ends the group's transaction) makes the group start again
// and itself runs on a blocking thread, and still everything lands once.
TEST(SqliteUnits, StatementsQueuedAmongUnitsShareTheirCommit) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_counted(dir);
    auto ex = co_await asio::this_coro::executor;
    constexpr int kPairs = 6;
    constexpr std::int64_t kLongRows = 300000;
    const std::string kLong =
        "INSERT INTO t (n) SELECT -x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kLongRows) + ") SELECT x FROM c)";
    std::vector<std::string> outcome;
    std::vector<std::uint64_t> affected;
    std::atomic<int> finished{0};
    // Runs a queued item and keeps "ok" or the message of its failure.
    auto settle = [&](std::size_t slot, std::string sql, std::optional<std::int64_t> unit_row) -> awaitable<void> {
      try {
        if (unit_row) {
          Work work = [n = *unit_row](Executor& tx) -> awaitable<void> {
            Statement s("INSERT INTO t (n) VALUES (?)");
            s.bind(n);
            co_await tx.execute(std::move(s));
          };
          co_await db.transact(std::move(work));
        } else {
          affected[slot] = (co_await db.execute(Statement(std::move(sql)))).rows_affected;
        }
        outcome[slot] = "ok";
      } catch (const Error& e) {
        outcome[slot] = e.message();
      }
      ++finished;
    };
    auto statement = [&](std::size_t slot, std::string sql) { return settle(slot, std::move(sql), std::nullopt); };
    auto unit = [&](std::size_t slot, std::int64_t n) { return settle(slot, "", n); };

    // Everything below queues behind this transaction: unit, statement, unit, statement, ...
    // with a failing statement and the long one half-way.
    auto tx = co_await db.begin();
    std::vector<std::string> expected;
    for (int k = 0; k < kPairs; ++k) {
      if (k == kPairs / 2) {
        for (const std::string& extra : {std::string("INSERT INTO t (n) VALUES (NULL)"), kLong}) {
          outcome.emplace_back();
          affected.push_back(0);
          expected.push_back(extra == kLong ? "ok" : "NOT NULL constraint failed: t.n");
          asio::co_spawn(ex, statement(outcome.size() - 1, extra), asio::detached);
        }
      }
      outcome.emplace_back();
      affected.push_back(0);
      expected.emplace_back("ok");
      asio::co_spawn(ex, unit(outcome.size() - 1, 1000 + k), asio::detached);
      outcome.emplace_back();
      affected.push_back(0);
      expected.emplace_back("ok");
      asio::co_spawn(ex, statement(outcome.size() - 1, "INSERT INTO t (n) VALUES (" + std::to_string(2000 + k) + ")"),
                     asio::detached);
    }
    co_await sleep_for(20ms);
    EXPECT_EQ(finished, 0) << "something ran while the transaction held the writer";
    co_await tx.commit();
    while (finished < static_cast<int>(outcome.size())) co_await sleep_for(1ms);

    EXPECT_EQ(outcome, expected);
    EXPECT_EQ(CountingVfs::get().log_commits.load(), 1) << "the group did not share one commit";
    std::vector<std::int64_t> order;
    for (int k = 0; k < kPairs; ++k) {
      order.push_back(1000 + k);
      order.push_back(2000 + k);
    }
    auto rows = co_await db.query("SELECT n FROM t WHERE n > 0 ORDER BY rowid");
    std::vector<std::int64_t> got;
    for (const auto& r : rows) got.push_back(r.get<std::int64_t>(std::size_t{0}));
    EXPECT_EQ(got, order);
    const auto long_rows = co_await db.query_one("SELECT count(*) FROM t WHERE n < 0");
    EXPECT_EQ(long_rows.get<std::int64_t>(std::size_t{0}), kLongRows);
    EXPECT_EQ(affected[static_cast<std::size_t>(kPairs) + 1], static_cast<std::uint64_t>(kLongRows));
  });
}

// Refuses, through SQLite's own authorizer on every connection opened while it lives, the next
// `times` preparations of one operation ("BEGIN", "ROLLBACK" or "RELEASE") on the savepoint
// that units of work run in: how a savepoint statement of the writer is made to fail.
class RefusedUnitSavepoint {
 public:
  RefusedUnitSavepoint(const char* operation, int times) {
    operation_ = operation;  // a literal: it outlives every connection
    left_ = times;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&RefusedUnitSavepoint::install));
  }
  ~RefusedUnitSavepoint() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&RefusedUnitSavepoint::install));
    left_ = 0;
  }
  RefusedUnitSavepoint(const RefusedUnitSavepoint&) = delete;
  RefusedUnitSavepoint& operator=(const RefusedUnitSavepoint&) = delete;

 private:
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &RefusedUnitSavepoint::authorize, nullptr);
    return SQLITE_OK;
  }
  static int authorize(void*, int action, const char* operation, const char* name, const char*, const char*) {
    if (action != SQLITE_SAVEPOINT || !operation || !name || std::string_view(name) != "corvantis_unit" ||
        std::string_view(operation_.load()) != operation) {
      return SQLITE_OK;
    }
    int left = left_.load();
    while (left > 0) {
      if (left_.compare_exchange_weak(left, left - 1)) return SQLITE_DENY;
    }
    return SQLITE_OK;
  }
  static inline std::atomic<const char*> operation_{""};
  static inline std::atomic<int> left_{0};
};

// A savepoint statement of a group that fails never lets a failed unit's work commit with the
// group. A unit whose savepoint cannot be opened does not run; a unit whose failure cannot be
// undone to its savepoint undoes the whole transaction, and the others run again without it; a
// savepoint that cannot be released stays open inside the transaction and its work commits.
TEST(SqliteUnits, AFailedSavepointStatementNeverCommitsAFailedUnit) {
  struct Case {
    const char* operation;  // the savepoint statement refused, the first time the writer prepares it
    std::size_t failing;    // the unit that fails after writing its row; the others succeed
    std::vector<const char*> outcomes;
    std::vector<std::int64_t> kept;
    std::vector<int> runs;
  };
  const std::vector<Case> cases = {
      {"BEGIN", 0, {"not authorized", "ok", "ok"}, {1, 2}, {0, 1, 1}},
      {"ROLLBACK", 1, {"ok", "the unit's own failure", "ok"}, {0, 2}, {2, 1, 1}},
      {"RELEASE", 1, {"ok", "the unit's own failure", "ok"}, {0, 2}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    asio::io_context io;
    testing::TempDir dir;
    RefusedUnitSavepoint refused(c.operation, 1);
    testing::run(io, [&]() -> awaitable<void> {
      auto db = co_await open_file(dir);
      auto ex = co_await asio::this_coro::executor;
      std::vector<std::string> outcome(3);
      std::vector<int> runs(3, 0);
      std::atomic<int> finished{0};
      auto one = [&](std::size_t i) -> awaitable<void> {
        Work work = [&, i](Executor& unit) -> awaitable<void> {
          ++runs[i];
          Statement own("INSERT INTO t (n) VALUES (?)");
          own.bind(static_cast<std::int64_t>(i));
          co_await unit.execute(std::move(own));
          if (i == c.failing) throw Error("the unit's own failure");
        };
        try {
          co_await db.transact(std::move(work));
          outcome[i] = "ok";
        } catch (const Error& e) {
          outcome[i] = e.message();
        }
        ++finished;
      };
      // The units queue behind this transaction and run as one group after it.
      auto tx = co_await db.begin();
      for (std::size_t i = 0; i < 3; ++i) asio::co_spawn(ex, one(i), asio::detached);
      co_await sleep_for(20ms);
      co_await tx.commit();
      while (finished < 3) co_await sleep_for(1ms);

      EXPECT_EQ(outcome, std::vector<std::string>(c.outcomes.begin(), c.outcomes.end()));
      const auto got = co_await values_of(db);
      EXPECT_EQ(got, c.kept);
      EXPECT_EQ(runs, c.runs);
      // Nothing is left open: the next unit goes through.
      Work next = [](Executor& unit) -> awaitable<void> { co_await unit.execute(Statement("INSERT INTO t (n) VALUES (9)")); };
      co_await db.transact(std::move(next));
      const auto total = co_await count_rows(db);
      EXPECT_EQ(total, static_cast<std::int64_t>(c.kept.size() + 1));
    });
  }
}

// A busy timeout of zero means "do not wait for another process's lock", not "fail whenever
// another caller of this process has the writer": a transaction, a write and a unit of work
// arriving while a transaction holds the writer wait for their turn and land once it commits.
// Each once waited at most the busy timeout for its turn, and at zero failed at once with
// "database is locked" (a start whose log writes held the writer failed so).
TEST(SqliteWriters, AZeroBusyTimeoutStillWaitsForTurnsWithinTheProcess) {
  struct Waiter {
    const char* name;
    std::function<awaitable<void>(Database&)> write;
  };
  const std::vector<Waiter> waiters = {
      {"a transaction",
       [](Database& db) -> awaitable<void> {
         auto tx = co_await db.begin();
         co_await tx.execute(Statement("INSERT INTO t (n) VALUES (2)"));
         co_await tx.commit();
       }},
      {"a write", [](Database& db) -> awaitable<void> { co_await db.execute(Statement("INSERT INTO t (n) VALUES (2)")); }},
      {"a unit of work",
       [](Database& db) -> awaitable<void> {
         Work unit = [](Executor& u) -> awaitable<void> { co_await u.execute(Statement("INSERT INTO t (n) VALUES (2)")); };
         co_await db.transact(std::move(unit));
       }},
  };
  for (const auto& waiter : waiters) {
    SCOPED_TRACE(waiter.name);
    asio::io_context io;
    testing::TempDir dir;
    testing::run(io, [&]() -> awaitable<void> {
      auto db = co_await open_file(dir, 4, kWal, 0ms);
      auto holder = co_await db.begin();
      co_await holder.execute(Statement("INSERT INTO t (n) VALUES (1)"));
      std::string outcome;
      std::atomic<bool> done{false};
      auto write = [&]() -> awaitable<void> {
        try {
          co_await waiter.write(db);
          outcome = "ok";
        } catch (const Error& e) {
          outcome = e.message();
        }
        done = true;
      };
      asio::co_spawn(co_await asio::this_coro::executor, write(), asio::detached);
      co_await sleep_for(50ms);
      EXPECT_FALSE(done) << "it did not wait for its turn: " << outcome;
      co_await holder.commit();
      while (!done) co_await sleep_for(1ms);
      EXPECT_EQ(outcome, "ok");
      const auto got = co_await values_of(db);
      EXPECT_EQ(got, ints(1, 2));
    });
  }
}

// Two storage entries that name one SQLite file (spelled two ways) get one writer, with the
// settings of the entry that comes first in the configuration whichever connects first, and a
// warning names both. Here the second entry ("b", busy timeout 0) is the default and connects
// first; the first ("a", 30 s) serves the devices. A write through "b" waits in the file's one
// line behind a transaction through "a" and lands once it commits, where a writer of its own
// would have failed at once with "database is locked".
TEST(SqliteWriters, EntriesNamingOneFileShareItsWriter) {
  logging::Capture capture;
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    bootstrap::StorageConfig storage;
    for (const auto& [name, path, secs] : {std::tuple{"a", dir.path / "w.db", 30}, std::tuple{"b", dir.path / "." / "w.db", 0}}) {
      bootstrap::DatabaseConnConfig e;
      e.name = name;
      e.kind = bootstrap::DbKind::Sqlite;
      e.file_path = path.string();
      e.sqlite_busy_timeout_secs = static_cast<std::uint64_t>(secs);
      storage.databases.push_back(std::move(e));
    }
    storage.default_database = "b";
    storage.routing[Domain::Devices] = "a";
    auto registry = co_await ConnectionRegistry::connect(storage, ConnectOptions{});
    auto through_a = registry.sql_for(Domain::Devices);
    auto through_b = registry.sql_for(Domain::Settings);
    co_await through_a.execute_script("CREATE TABLE t (n INTEGER NOT NULL)");

    auto tx = co_await through_a.begin();
    co_await tx.execute(Statement("INSERT INTO t (n) VALUES (1)"));
    std::string outcome;
    std::atomic<bool> done{false};
    auto write = [&]() -> awaitable<void> {
      try {
        co_await through_b.execute(Statement("INSERT INTO t (n) VALUES (2)"));
        outcome = "ok";
      } catch (const Error& e) {
        outcome = e.message();
      }
      done = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, write(), asio::detached);
    co_await sleep_for(50ms);
    EXPECT_FALSE(done) << "the write did not wait for its turn: " << outcome;
    co_await tx.commit();
    while (!done) co_await sleep_for(1ms);
    EXPECT_EQ(outcome, "ok");
    const auto got = co_await values_of(through_b);
    EXPECT_EQ(got, ints(1, 2));
  });
  const std::string warning = "storage.databases[\"b\"]: same SQLite file as storage.databases[\"a\"] (" +
                              (dir.path / "." / "w.db").string() +
                              "); one writer serves both, with the settings of \"a\": sqlite_busy_timeout_secs = 30, not 0";
  EXPECT_EQ(capture.find(warning).size(), 1u);
}

// A unit whose caller gives up while it waits for its turn never runs, and the line goes on:
// the next unit and write go through at once.
TEST(SqliteUnits, ACancelledUnitLeavesTheLine) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto db = co_await open_file(dir);
    auto tx = co_await db.begin();
    co_await tx.execute(Statement("INSERT INTO t (n) VALUES (1)"));
    std::atomic<bool> ran{false};
    Work waiting = [&](Executor& unit) -> awaitable<void> {
      ran = true;
      co_await unit.execute(Statement("INSERT INTO t (n) VALUES (2)"));
    };
    asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
    auto outcome = co_await (db.transact(std::move(waiting)) || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u) << "the waiting unit finished before its caller gave up";
    co_await tx.commit();

    Work next = [&](Executor& unit) -> awaitable<void> {
      co_await unit.execute(Statement("INSERT INTO t (n) VALUES (3)"));
    };
    co_await db.transact(std::move(next));
    co_await db.execute(Statement("INSERT INTO t (n) VALUES (4)"));
    EXPECT_FALSE(ran) << "the cancelled unit ran anyway";

    const auto got = co_await values_of(db);
    EXPECT_EQ(got, ints(1, 3, 4));

    // Cancelled while its unit runs (the unit itself has the cancellation sent while it waits on
    // a timer of its own). Alone, on an idle writer, the unit runs in its caller's place: the
    // cancellation reaches its wait and it is rolled back whole. In a group it runs to its end.
    // A cancellation signal is no more thread-safe than the task it cancels: it is sent on the
    // strand the task runs on, as the I/O context may be run by several threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    for (const bool grouped : {false, true}) {
      // Not SCOPED_TRACE: gtest keeps traces per thread, and this frame resumes on any of them.
      const char* const where = grouped ? "in a group" : "alone";
      asio::cancellation_signal cancel;
      std::atomic<bool> done{false};
      std::exception_ptr told;
      Work slow = [&](Executor& unit) -> awaitable<void> {
        co_await unit.execute(Statement("INSERT INTO t (n) VALUES (5)"));
        asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
        co_await sleep_for(50ms);
        co_await unit.execute(Statement("INSERT INTO t (n) VALUES (6)"));
      };
      std::optional<Transaction> holder;
      if (grouped) {
        holder.emplace(co_await db.begin());
      } else {
        // The writer's last batch may still be ending on another I/O thread (it answers its
        // callers before it looks for more work), and a unit that finds it busy joins the line
        // as a group's would. A transaction's end hands the writer back at once: after this one
        // the writer is idle for the unit.
        auto idle = co_await db.begin();
        co_await idle.commit();
      }
      asio::co_spawn(strand, db.transact(std::move(slow)),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       told = e;
                       done = true;
                     }));
      if (grouped) {
        co_await sleep_for(10ms);
        co_await holder->commit();
      }
      while (!done) co_await sleep_for(1ms);
      EXPECT_EQ(told == nullptr, grouped) << where << ": the caller was told the wrong outcome";
      const auto kept = co_await db.query_one("SELECT count(*) FROM t WHERE n IN (5, 6)");
      EXPECT_EQ(kept.get<std::int64_t>(std::size_t{0}), grouped ? 2 : 0) << where;
      // The writer is free again.
      co_await db.execute(Statement("DELETE FROM t WHERE n IN (5, 6)"));
    }
  });
}

// What undoes a statement or a unit that fails half-way (the pages it changed, as they were)
// stays in memory: a statement that changes many pages creates no file for it, whether it runs
// in a batch, as a unit on an idle writer, or as a unit in a group (inside a savepoint). A file
// each time costs an open, writes and an unlink on every large write.
TEST(SqliteWriters, WhatUndoesAStatementStaysInMemory) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_counted(dir);
    auto ex = co_await asio::this_coro::executor;
    // Some 2,000 rows of 1 kB: a few hundred pages, far past what SQLite keeps in memory by itself.
    co_await db.execute_script(
        "CREATE TABLE big (k INTEGER PRIMARY KEY, n INTEGER NOT NULL, pad BLOB NOT NULL);"
        "INSERT INTO big (n, pad) SELECT 0, zeroblob(1000) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
        "SELECT x + 1 FROM c WHERE x < 2000) SELECT x FROM c)");
    const std::string touch_all = "UPDATE big SET n = n + 1";
    Work unit = [&](Executor& tx) -> awaitable<void> {
      co_await tx.execute(Statement(touch_all));
      co_await tx.execute(Statement("INSERT INTO t (n) VALUES (1)"));
    };
    auto& counts = CountingVfs::get();

    counts.reset();
    co_await db.execute(Statement(touch_all));
    EXPECT_EQ(counts.undo_files.load(), 0) << "in a batch";

    counts.reset();
    co_await db.transact(unit);
    EXPECT_EQ(counts.undo_files.load(), 0) << "a unit alone";

    counts.reset();
    std::atomic<int> finished{0};
    auto tx = co_await db.begin();
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          co_await db.transact(unit);
          ++finished;
        },
        asio::detached);
    co_await sleep_for(5ms);
    co_await tx.commit();
    while (finished < 1) co_await sleep_for(1ms);
    EXPECT_EQ(counts.undo_files.load(), 0) << "a unit in a group";

    const auto n = co_await db.query_one("SELECT min(n), max(n) FROM big");
    EXPECT_EQ(n.get<std::int64_t>(std::size_t{0}), 3);
    EXPECT_EQ(n.get<std::int64_t>(std::size_t{1}), 3);
    const auto rows = co_await count_rows(db);
    EXPECT_EQ(rows, 2);
  });
}

// Rows deleted in bulk (finished jobs, pruned history) free whole pages. The log receives the
// pages the delete changes, not every freed page once more only to zero it, as the secure
// delete Debian's SQLite turns on by default would have it.
TEST(SqliteWriters, FreedPagesAreNotWrittenJustToZeroThem) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_counted(dir);
    // 1,000 rows of 3 kB: a page each.
    co_await db.execute_script(
        "CREATE TABLE big (k INTEGER PRIMARY KEY, pad BLOB NOT NULL);"
        "INSERT INTO big (pad) SELECT randomblob(3000) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
        "SELECT x + 1 FROM c WHERE x < 1000) SELECT x FROM c)");
    auto& counts = CountingVfs::get();
    counts.reset();
    co_await db.execute(Statement("DELETE FROM big WHERE k > 10"));
    EXPECT_LT(counts.log_frames.load(), 100) << "pages written to the log by the delete";
    const auto left = co_await db.query_one("SELECT count(*) FROM big");
    EXPECT_EQ(left.get<std::int64_t>(std::size_t{0}), 10);
  });
}

// The writer keeps the pages its writes go through between one write and the next: writes that
// keep finding the same rows through the same index (as each poll updates its device's history)
// read them from memory, not from the file every time. Here a unit finds some 750 rows through
// an index of wide keys, about 3 MB of table and 1 MB of index in all, and each later run of
// it must read next to nothing; with SQLite's own 2 MB of cache every run read each page again.
TEST(SqliteWriters, RepeatedWritesFindTheirPagesInMemory) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_counted(dir);
    constexpr int kRows = 3000;
    constexpr int kEvery = 4;
    co_await db.execute_script(
        "CREATE TABLE big (k INTEGER PRIMARY KEY, tag TEXT NOT NULL, n INTEGER NOT NULL, pad BLOB NOT NULL);"
        "INSERT INTO big (k, tag, n, pad) SELECT x, printf('%0200d', x), 0, zeroblob(1000) FROM "
        "(WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        std::to_string(kRows - 1) +
        ") SELECT x FROM c);"
        "CREATE INDEX big_tag ON big (tag)");
    Work unit = [&](Executor& tx) -> awaitable<void> {
      for (int k = 0; k < kRows; k += kEvery) {
        Statement s("UPDATE big SET n = n + 1 WHERE tag = printf('%0200d', ?)");
        s.bind(std::int64_t{k});
        co_await tx.execute(std::move(s));
      }
    };
    auto& counts = CountingVfs::get();
    co_await db.transact(unit);  // the first run may read what it needs
    std::vector<int> reads;
    for (int run = 0; run < 3; ++run) {
      counts.reset();
      co_await db.transact(unit);
      reads.push_back(counts.page_reads.load());
    }
    const int touched = kRows / kEvery;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_LT(reads[i], touched / 20) << "run " << i + 2 << " read its pages from the file again";
    }
    const auto n = co_await db.query_one("SELECT count(*), sum(n) FROM big WHERE n > 0");
    EXPECT_EQ(n.get<std::int64_t>(std::size_t{0}), touched);
    EXPECT_EQ(n.get<std::int64_t>(std::size_t{1}), touched * 4);
  });
}

// A commit leaves a large page cache alone. SQLite cuts a cache back to the file's size at every
// commit, and its own cache walked every page it held whenever a B-tree split had renamed a page
// past the end for a moment, which inserts in random order make happen all the time: with the
// writer's 64 MiB cache, the better part of a busy writer's commit. Here inserts in random key
// order split pages over and over, renaming some past the end, and no commit sweeps the cache. A
// rolled-back transaction that grew the file does sweep it, and afterwards what it wrote is gone
// while the rest reads back whole. (A connection of its own, so that nothing but these
// transactions touches its cache.)
TEST(SqlitePageCache, OnlyCutsThatCanDropPagesSweepTheCache) {
  ASSERT_TRUE(detail::install_sqlite_page_cache());
  testing::TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path / "p.db").string().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
  auto exec = [&](const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  };
  auto scalar = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return text;
  };
  // Rows [from, from + n) under keys scattered by a multiplicative hash, in one transaction.
  auto insert = [](int from, int n) {
    return "BEGIN; INSERT INTO r (k, v) SELECT printf('%08x', (x * 2654435761) % 4294967296), zeroblob(100) FROM "
           "(WITH RECURSIVE c(x) AS (SELECT " +
           std::to_string(from) + " UNION ALL SELECT x + 1 FROM c WHERE x + 1 < " + std::to_string(from + n) +
           ") SELECT x FROM c);";
  };
  exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536;"
       "CREATE TABLE r (k TEXT PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
  constexpr int kCommits = 40;
  constexpr int kRows = 250;
  const auto before = detail::sqlite_page_cache_counts();
  for (int i = 0; i < kCommits; ++i) exec(insert(i * kRows, kRows) + "COMMIT");
  const auto committed = detail::sqlite_page_cache_counts();
  EXPECT_GT(committed.renames_past_end, before.renames_past_end) << "the inserts never renamed a page past the end";
  EXPECT_EQ(committed.sweeps, before.sweeps) << "commits swept the cache";

  exec(insert(kCommits * kRows, 4000) + "ROLLBACK");
  EXPECT_GT(detail::sqlite_page_cache_counts().sweeps, committed.sweeps) << "the rollback left pages past the end";
  const auto rows = [&] { return scalar("SELECT count(*) || ' ' || count(DISTINCT k) FROM r"); };
  EXPECT_EQ(rows(), "10000 10000");
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  exec(insert(kCommits * kRows, 4000) + "COMMIT");
  EXPECT_EQ(rows(), "14000 14000");
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
}

// Writes that arrive together share a commit. Writers that each write in the same turn of the
// loop on an idle line land in one commit, not one each. And writers answered by a batch that
// write again at once join what was queued while that batch ran (here: a write made from inside
// a unit of the batch), rather than that leftover committing alone and each of them after it.
// Every write lands once and is answered.
TEST(SqliteWriters, WritesArrivingTogetherShareACommit) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_counted(dir);
    auto ex = co_await asio::this_coro::executor;
    auto& counts = CountingVfs::get();
    constexpr int kWriters = 12;
    std::atomic<int> finished{0};
    Outcomes failures;
    auto insert = [&db](std::int64_t n) -> awaitable<void> {
      Statement s("INSERT INTO t (n) VALUES (?)");
      s.bind(n);
      co_await db.execute(std::move(s));
    };
    // Writes each value in turn, one statement after the other's answer.
    auto writer = [&](std::vector<std::int64_t> values) -> awaitable<void> {
      try {
        for (auto n : values) co_await insert(n);
      } catch (const Error& e) {
        failures.add(e.message());
      }
      ++finished;
    };

    for (int i = 0; i < kWriters; ++i) asio::co_spawn(ex, writer(ints(100 + i)), asio::detached);
    while (finished < kWriters) co_await sleep_for(1ms);
    // On one thread every first write arrives in one turn: one commit (two or three on a slow or
    // loaded machine). On several, each thread's writers arrive on their own and only some meet.
    // One commit each is the fault.
    const int most = testkit::io_threads() == 1 ? kWriters / 4 : kWriters - 1;
    EXPECT_LE(counts.log_commits.load(), most) << "writes of one turn did not share commits";

    counts.reset();
    finished = 0;
    auto tx = co_await db.begin();
    // Queued behind the transaction: a unit that writes, lets another writer queue up, and
    // writes again; writers that write twice.
    Work unit = [&](Executor& unit_tx) -> awaitable<void> {
      co_await unit_tx.execute(Statement("INSERT INTO t (n) VALUES (1)"));
      asio::co_spawn(ex, writer(ints(3)), asio::detached);
      co_await sleep_for(5ms);
      co_await unit_tx.execute(Statement("INSERT INTO t (n) VALUES (2)"));
    };
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          try {
            co_await db.transact(unit);
          } catch (const Error& e) {
            failures.add(e.message());
          }
          ++finished;
        },
        asio::detached);
    for (int i = 0; i < kWriters; ++i) asio::co_spawn(ex, writer(ints(200 + i, 300 + i)), asio::detached);
    co_await sleep_for(10ms);
    EXPECT_EQ(finished, 0) << "something ran while the transaction held the writer";
    co_await tx.commit();
    while (finished < kWriters + 2) co_await sleep_for(1ms);

    EXPECT_EQ(failures.sorted(), std::vector<std::string>{});
    // The group, then everything written while it ran or just after: two here, a few more when
    // the second writes straggle past the gathering wait; one commit per leftover write and
    // per answered writer (14) is the fault.
    EXPECT_LE(counts.log_commits.load(), 5) << "writes queued while the group ran did not share commits";
    auto rows = co_await db.query("SELECT n FROM t ORDER BY n");
    std::vector<std::int64_t> got;
    for (const auto& r : rows) got.push_back(r.get<std::int64_t>(std::size_t{0}));
    std::vector<std::int64_t> expected = ints(1, 2, 3);
    for (int base : {100, 200, 300})
      for (int i = 0; i < kWriters; ++i) expected.push_back(base + i);
    EXPECT_EQ(got, expected);
  });
}

// Statements are prepared once per connection and kept. A column dropped through one
// connection must reach what the others keep: afterwards a statement naming it fails with
// SQLite's own message on a reader connection, inside a transaction and in a batch (each ran
// before the change), and a kept "SELECT *" answers the new columns under their names.
TEST(SqliteWriters, ADroppedColumnReachesEveryKeptStatement) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir);
    co_await db.execute_script("CREATE TABLE d (id INTEGER PRIMARY KEY, ip TEXT, ssh_auth TEXT)");
    co_await db.execute(Statement("INSERT INTO d (ip, ssh_auth) VALUES ('192.0.2.1', 'key')"));
    const std::string read = "SELECT ssh_auth FROM d";
    const std::string write = "UPDATE d SET ssh_auth = 'other'";
    const std::string all = "SELECT * FROM d";
    for (int round = 0; round < 2; ++round) {
      const bool dropped = round == 1;
      if (dropped) co_await db.execute_script("ALTER TABLE d DROP COLUMN ssh_auth");
      std::vector<std::string> outcomes;
      auto note = [&](const std::exception_ptr& e) {
        if (!e) return outcomes.push_back("ok");
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          outcomes.push_back(x.what());
        }
      };
      std::exception_ptr e;
      try {
        co_await db.query(Statement(read));
      } catch (...) {
        e = std::current_exception();
      }
      note(std::exchange(e, nullptr));
      auto tx = co_await db.begin();
      try {
        co_await tx.query(Statement(read));
      } catch (...) {
        e = std::current_exception();
      }
      note(std::exchange(e, nullptr));
      co_await tx.rollback();
      try {
        co_await db.execute(Statement(write));
      } catch (...) {
        e = std::current_exception();
      }
      note(std::exchange(e, nullptr));
      const std::string gone = "no such column: ssh_auth";
      EXPECT_EQ(outcomes, dropped ? (std::vector<std::string>{gone, gone, gone})
                                  : (std::vector<std::string>{"ok", "ok", "ok"}));
      const auto row = co_await db.query_one(Statement(all));
      EXPECT_EQ(row.size(), dropped ? 2u : 3u);
      EXPECT_EQ(row.find("ssh_auth").has_value(), !dropped);
      EXPECT_EQ(row.get<std::string>("ip"), "192.0.2.1");
    }
  });
}

// Another process's write lock: writers wait for it without holding the I/O thread (a timer
// keeps ticking, reads keep answering), go through when it is released within the busy timeout,
// and fail with SQLite's own "database is locked" when it is not. Nothing here depends on how
// fast the machine is: the lock is released only after the ticker has run ten times while the
// write waited (a held I/O thread would never get there, and the write would fail after its
// generous busy timeout); the four failing writes wait a second each, in which a held I/O
// thread would not tick at all and a free one ticks a hundred times on a quiet machine.
TEST(SqliteWriters, AnotherProcesssLockIsWaitedForOffTheIoThread) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir, 4, kWal, 30s);
    // The same file by its URI, with a short busy timeout: an engine of its own (a path serves
    // every opening by that path with the engine it first got, and its busy timeout).
    SqliteOptions by_uri;
    by_uri.filename = "file:" + (dir.path / "w.db").string();
    by_uri.uri = true;
    by_uri.journal_mode = kWal.mode;
    by_uri.synchronous = kWal.synchronous;
    by_uri.busy_timeout = 1s;
    auto quick = co_await connect_sqlite(by_uri, testing::quiet(4));
    co_await db.execute(Statement("INSERT INTO t (n) VALUES (1)"));
    auto ex = co_await asio::this_coro::executor;

    // A connection this process's engine knows nothing of stands for the other process.
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open((dir.path / "w.db").c_str(), &other), SQLITE_OK);

    Ticker ticker(ex);
    // A write, and a statement that runs by itself (a schema change), which first tries on the
    // I/O thread without waiting: each waits for the lock the same way.
    const std::array<const char*, 2> waiting = {"INSERT INTO t (n) VALUES (2)", "CREATE INDEX t_by_n ON t (n)"};
    for (const char* sql : waiting) {
      EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      ticker.count_again();
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            while (ticker.ticks() < 10) co_await sleep_for(10ms);
            sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
          },
          asio::detached);
      try {
        co_await db.execute(Statement(sql));
      } catch (const DatabaseError& e) {
        ADD_FAILURE() << "the I/O thread was held while \"" << sql << "\" waited: " << e.message();
      }
    }
    const auto got3 = co_await count_rows(db);
    EXPECT_EQ(got3, 2);
    const auto indexes = co_await db.query(Statement("SELECT name FROM sqlite_master WHERE name = 't_by_n'"));
    EXPECT_EQ(indexes.size(), 1u);

    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ticker.count_again();
    try {
      auto tx = co_await quick.begin();
      ADD_FAILURE() << "a transaction began under another process's lock";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), "database is locked");
    }
    try {
      co_await quick.execute(Statement("INSERT INTO t (n) VALUES (3)"));
      ADD_FAILURE() << "a write went through under another process's lock";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), "database is locked");
    }
    try {
      co_await quick.execute(Statement("CREATE TABLE u (x INTEGER)"));
      ADD_FAILURE() << "a schema change went through under another process's lock";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), "database is locked");
    }
    try {
      Work unit = [](Executor& u) -> awaitable<void> { co_await u.execute(Statement("INSERT INTO t (n) VALUES (3)")); };
      co_await quick.transact(std::move(unit));
      ADD_FAILURE() << "a unit of work went through under another process's lock";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), "database is locked");
    }
    EXPECT_GE(ticker.ticks(), 10) << "the I/O thread was held while the writes waited";
    const auto got4 = co_await count_rows(db);
    EXPECT_EQ(got4, 2) << "a read failed under another process's lock";
    co_await ticker.stop();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    co_await db.execute(Statement("INSERT INTO t (n) VALUES (4)"));
    const auto got5 = co_await values_of(db);
    EXPECT_EQ(got5, ints(1, 2, 4));
  });
}

// A connection closing asks for the file's exclusive lock (were it the last, it would copy the
// log back and remove it): from its pending lock until it gives up, no other connection of the
// process can take the shared lock a first read needs, the schema's included. Stores rebuilt at once over the
// same file meet that moment. A reader new to the file waits for it off the I/O thread, as for
// any other lock, instead of failing at once with "database is locked"; on both read paths.
TEST(SqliteReads, AReaderNewToTheFileWaitsForAPendingLock) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir, 4, kWal, 30s);
    co_await db.execute(Statement("INSERT INTO t (n) VALUES (1), (2)"));
    auto conn = co_await db.acquire();
    auto ex = co_await asio::this_coro::executor;

    // Another connection of this process asks for the file's exclusive lock and is left at the
    // pending one (the others hold theirs shared), as a closing connection is for a moment.
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open((dir.path / "w.db").c_str(), &other), SQLITE_OK);
    sqlite3_file* file = nullptr;
    EXPECT_EQ(sqlite3_file_control(other, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
    EXPECT_EQ(file->pMethods->xLock(file, SQLITE_LOCK_SHARED), SQLITE_OK);
    EXPECT_EQ(file->pMethods->xLock(file, SQLITE_LOCK_EXCLUSIVE) & 0xff, SQLITE_BUSY);
    int level = 0;
    EXPECT_EQ(sqlite3_file_control(other, "main", SQLITE_FCNTL_LOCKSTATE, &level), SQLITE_OK);
    EXPECT_EQ(level, SQLITE_LOCK_PENDING);

    Ticker ticker(ex, [file](int n) {
      if (n == 10) file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
    });
    // Both at once, so that each meets the lock; each failure is reported on its own.
    std::int64_t one = 0;
    std::size_t all = 0;
    std::atomic<int> finished{0};
    auto fails = [&](const char* path) {
      return [&finished, path](std::exception_ptr e) {
        ++finished;
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const Error& error) {
          ADD_FAILURE() << "a read by " << path << " failed under the lock instead of waiting for it: "
                        << error.message();
        }
      };
    };
    auto by_database = [&]() -> awaitable<void> {
      auto row = co_await db.query_one("SELECT count(*) FROM t");
      one = row.get<std::int64_t>(std::size_t{0});
    };
    auto by_connection = [&]() -> awaitable<void> {
      auto rows = co_await conn.query("SELECT n FROM t");
      all = rows.size();
    };
    asio::co_spawn(ex, by_database(), fails("the database"));
    asio::co_spawn(ex, by_connection(), fails("a pooled connection"));
    while (finished < 2) co_await sleep_for(1ms);
    EXPECT_GE(ticker.ticks(), 10) << "a read answered while the lock was held";
    EXPECT_EQ(one, 2);
    EXPECT_EQ(all, 2u);
    co_await ticker.stop();
    if (ticker.ticks() < 10) file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
    sqlite3_close(other);
  });
}

// Many tasks, each on a strand of its own over an I/O context run by several threads (the way
// the agent serves HTTP connections), open transactions, write outside them and read at length,
// all at once. Every transaction waits for its turn and sees only its own changes, every write
// lands once, and each task keeps resuming on its own strand, which stays alive throughout. The
// work that goes to the blocking threads (commits that wait for the disk with a rollback
// journal, a read past the inline budget) hands back to those strands: both journals.
TEST(SqliteWriters, TasksOnManyThreadsTakeTurnsOnTheirOwnStrands) {
  for (const Journal journal : {kWal, kRollback}) {
    SCOPED_TRACE(journal.mode);
    asio::io_context io;
    testing::TempDir dir;
    SqliteOptions s;
    s.filename = (dir.path / "w.db").string();
    s.journal_mode = journal.mode;
    s.synchronous = journal.synchronous;
    s.busy_timeout = 60s;  // the waits here are for turns only; none may give up
    auto db = testing::run(io, [&]() -> awaitable<Database> {
      auto d = co_await connect_sqlite(s, testing::quiet(8));
      co_await d.execute_script("CREATE TABLE t (n INTEGER NOT NULL)");
      co_return d;
    });

    constexpr int kTasks = 8;
    constexpr int kRounds = 25;
    std::atomic<int> finished{0};
    std::atomic<int> off_strand{0};
    Outcomes failures;
    for (int task = 0; task < kTasks; ++task) {
      auto strand = asio::make_strand(io);
      asio::co_spawn(
          strand,
          [&, strand, task]() -> awaitable<void> {
            auto here = [&] {
              if (!strand.running_in_this_thread()) ++off_strand;
            };
            for (int round = 0; round < kRounds; ++round) {
              const std::int64_t n = task * 1000 + round;
              if (task % 4 == 0) {
                // A write outside any transaction, batched behind the transactions.
                Statement insert("INSERT INTO t (n) VALUES (?)");
                insert.bind(n);
                co_await db.execute(std::move(insert));
                here();
                continue;
              }
              if (task % 4 == 1 && round % 5 == 0) {
                // Runs well past the inline budget.
                const auto long_read = co_await db.query_one(
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                    "SELECT count(*) FROM c");
                here();
                if (long_read.get<std::int64_t>(std::size_t{0}) != 200000) throw Error("the long read miscounted");
              }
              if (task % 4 == 3) {
                // The same transaction as a unit of work: its statements run on the writer's turn,
                // wherever that is; its caller resumes on its own strand.
                std::string failure;
                Work unit = [&](Executor& u) -> awaitable<void> {
                  failure.clear();
                  const auto before = co_await u.query_one("SELECT count(*) FROM t");
                  Statement insert("INSERT INTO t (n) VALUES (?)");
                  insert.bind(n);
                  co_await u.execute(std::move(insert));
                  for (int read = 0; read < 4; ++read) {
                    const auto after = co_await u.query_one("SELECT count(*) FROM t");
                    if (after.get<std::int64_t>(std::size_t{0}) != before.get<std::int64_t>(std::size_t{0}) + 1)
                      failure = "a unit saw another task's rows";
                  }
                };
                co_await db.transact(std::move(unit));
                here();
                if (!failure.empty()) throw Error(failure);
                continue;
              }
              auto tx = co_await db.begin();
              here();
              const auto before = co_await tx.query_one("SELECT count(*) FROM t");
              here();
              Statement insert("INSERT INTO t (n) VALUES (?)");
              insert.bind(n);
              co_await tx.execute(std::move(insert));
              here();
              for (int read = 0; read < 4; ++read) {
                const auto after = co_await tx.query_one("SELECT count(*) FROM t");
                here();
                if (after.get<std::int64_t>(std::size_t{0}) != before.get<std::int64_t>(std::size_t{0}) + 1) {
                  throw Error("a transaction saw another task's rows");
                }
              }
              co_await tx.commit();
              here();
            }
          },
          [&](std::exception_ptr e) {
            if (e) {
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& x) {
                failures.add(x.what());
              }
            }
            ++finished;
          });
    }
    io.restart();  // stopped when the set-up above ran out of work
    std::vector<std::thread> threads;
    for (int i = 1; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();

    EXPECT_EQ(finished.load(), kTasks);
    EXPECT_EQ(failures.sorted(), std::vector<std::string>{});
    EXPECT_EQ(off_strand.load(), 0) << "a task resumed outside its strand";
    const auto total = testing::run(io, [&]() -> awaitable<std::int64_t> { co_return co_await count_rows(db); });
    EXPECT_EQ(total, kTasks * kRounds);
  }
}

// Commits past the checkpoint threshold copy the log back into the database file. A
// checkpointing connection that has never read the file does not know it is in WAL mode: its
// checkpoint "succeeds" and copies nothing, so the file keeps its first pages and the log grows
// without end.
TEST(SqliteWriters, CheckpointsCopyTheLogBackIntoTheFile) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir);
    co_await db.execute_script("CREATE TABLE b (v BLOB NOT NULL)");
    // About 1,500 pages over 300 commits, well past the threshold.
    for (int i = 0; i < 300; ++i)
      co_await db.execute(Statement(
          "INSERT INTO b (v) SELECT randomblob(4000) FROM "
          "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5)"));
    const auto file = dir.path / "w.db";
    const auto wal = dir.path / "w.db-wal";
    constexpr std::uintmax_t kCopied = 4'000'000;
    // The checkpoint runs on a blocking thread after a commit: commit again until the file has
    // the pages, with a bound far beyond any machine's need.
    for (int i = 0; i < 400 && std::filesystem::file_size(file) < kCopied; ++i) {
      co_await db.execute(Statement("INSERT INTO t (n) VALUES (1)"));
      co_await sleep_for(25ms);
    }
    EXPECT_GE(std::filesystem::file_size(file), kCopied)
        << "the log was never copied back; its size: " << std::filesystem::file_size(wal);
  });
}

// Once the log is past the checkpoint threshold, a checkpoint copies each further stretch of
// that many pages once, not again after every commit: commits that each rewrite the same page
// write it to the database file about once per stretch of log, however many commits it takes.
TEST(SqliteWriters, CheckpointsFollowTheLogsGrowthNotEachCommit) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_counted(dir);
    co_await db.execute(Statement("INSERT INTO t (n) VALUES (0)"));
    constexpr int kCommits = 3000;
    for (int i = 0; i < kCommits; ++i) {
      co_await db.execute(Statement("UPDATE t SET n = n + 1"));
      // Room for a checkpoint a commit started to end before the next commits.
      if (i % 10 == 0) co_await sleep_for(1ms);
    }
    auto& counts = CountingVfs::get();
    const int frames = counts.log_frames;
    const int writes = counts.database_writes;
    EXPECT_GE(counts.log_commits.load(), kCommits);
    EXPECT_LE(writes, frames / 1000 + 2) << frames << " pages of log in " << kCommits << " commits";
  });
}

// The log starts over right after a passive checkpoint has copied its last stretch before the
// restart threshold: the writer's own checkpoint, which holds the log's write lock (and so the
// writer's turn) while it copies, then copies only what was committed while the passive one
// ran, not the log's last stretch (1,000 pages) itself. Commits come at a modest pace here,
// five pages a millisecond at most, so a passive checkpoint overlaps few of them: the typical
// start-over (the median, so that one slow passive checkpoint does not decide) copies little.
TEST(SqliteWriters, TheLogStartsOverRightAfterAPassiveCheckpoint) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_counted(dir);
    co_await db.execute_script("CREATE TABLE b (v BLOB NOT NULL)");
    CountingVfs::get().reset();
    // About 12,000 pages: the log starts over three times or more.
    for (int i = 0; i < 2400; ++i) {
      co_await db.execute(Statement(
          "INSERT INTO b (v) SELECT randomblob(3000) FROM "
          "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5)"));
      co_await sleep_for(1ms);
    }
    auto copies = CountingVfs::get().locked_copies();
    EXPECT_GE(copies.size(), 3u) << "the log did not start over often enough";
    if (copies.empty()) co_return;
    std::sort(copies.begin(), copies.end());
    std::string all;
    for (int c : copies) all += " " + std::to_string(c);
    EXPECT_LT(copies[copies.size() / 2], 300) << "pages copied by each start-over:" << all;
  });
}

// Readers that never all let go at once (each begins before the one before it ends) keep some
// snapshot older than the log's end alive at every moment, so a checkpoint that never waits
// can never copy the whole log and the log never starts over. The writer's own checkpoint waits
// briefly for those readers once the log is large: the log file stays bounded while far more is
// written than it may hold, and no reader ever fails. On a loaded machine a reader thread can
// be held off the CPU past the writer's wait, more than once in a row; each miss lets the log
// grow by one more passive checkpoint's stretch before the next try, so the bound leaves room
// for a few misses and still lies far below what was written (60 MB).
TEST(SqliteWriters, TheLogStaysBoundedUnderReadersThatNeverAllLetGo) {
  asio::io_context io;
  testing::TempDir dir;
  const auto file = dir.path / "w.db";
  const auto wal = dir.path / "w.db-wal";
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir);
    co_await db.execute_script("CREATE TABLE b (v BLOB NOT NULL)");

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::string> failures;
    std::thread readers([&] {
      sqlite3* conn[2] = {nullptr, nullptr};
      for (auto*& c : conn) sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
      auto fail = [&](sqlite3* c) { failures.emplace_back(sqlite3_errmsg(c)); };
      // Opens a snapshot on one connection, then ends the other's: one is always open.
      auto begin = [&](sqlite3* c) {
        if (sqlite3_exec(c, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr) != SQLITE_OK) fail(c);
        ++reads;
      };
      auto end = [&](sqlite3* c) {
        if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(c);
      };
      begin(conn[0]);
      for (int i = 1; !stop && failures.size() < 10; ++i) {
        begin(conn[i % 2]);
        std::this_thread::sleep_for(500us);
        end(conn[(i + 1) % 2]);
      }
      for (auto* c : conn) {
        sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(c);
      }
    });

    // About 60 MB of pages, 20 kB per commit.
    constexpr int kCommits = 3000;
    std::uintmax_t largest = 0;
    for (int i = 0; i < kCommits; ++i) {
      co_await db.execute(Statement(
          "INSERT INTO b (v) SELECT randomblob(4000) FROM "
          "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5)"));
      if (i % 50 == 0) largest = std::max(largest, std::filesystem::file_size(wal));
    }
    largest = std::max(largest, std::filesystem::file_size(wal));
    stop = true;
    readers.join();

    EXPECT_TRUE(failures.empty()) << "a reader failed: " << failures.front();
    EXPECT_GT(reads.load(), 10);
    // The restart point (4,000 pages of 4 kB) and three missed restarts: about 7,000 frames.
    constexpr std::uintmax_t kBound = 30'000'000;
    EXPECT_LT(largest, kBound) << "the log grew with what was written";
    auto rows = co_await db.query_one("SELECT count(*) FROM b");
    EXPECT_EQ(rows.get<std::int64_t>(std::size_t{0}), 5 * kCommits);
  });
}

// One transaction far larger than the log is meant to hold (a big clean-up) leaves the log file
// that large only until the log starts over: then it is cut back.
TEST(SqliteWriters, ALargeTransactionsLogIsCutBackOnceItStartsOver) {
  asio::io_context io;
  testing::TempDir dir;
  const auto wal = dir.path / "w.db-wal";
  testing::run(io, [&]() -> awaitable<void> {
    auto db = co_await open_file(dir);
    co_await db.execute_script("CREATE TABLE b (v BLOB NOT NULL)");
    co_await db.execute(Statement(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO b (v) SELECT randomblob(4000) FROM n"));
    const auto spike = std::filesystem::file_size(wal);
    EXPECT_GT(spike, 40'000'000u);
    for (int i = 0; i < 5; ++i) co_await db.execute(Statement("INSERT INTO t (n) VALUES (1)"));
    EXPECT_LT(std::filesystem::file_size(wal), 20'000'000u) << "after a spike of " << spike;
  });
}

}  // namespace sqlite_test
}  // namespace corvantis::db
