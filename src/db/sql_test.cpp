// The access layer against the real backends: exact value round trips, counts, errors,
// transactions, row locks and pool behaviour.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/stop.hpp"
#include "db/detail.hpp"
#include "db/test_support.hpp"

namespace corvantis::db {
namespace sql_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class SqlTest : public ::testing::TestWithParam<Backend> {
 protected:
  template <class F>
  auto run(F&& f) {
    return testing::run(io_, std::forward<F>(f));
  }
  asio::io_context io_;
};

std::string param_name(const ::testing::TestParamInfo<Backend>& info) {
  return std::string(as_str(info.param));
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         param_name);

Timestamp at(int secs, int micros) {
  using namespace std::chrono;
  return time_point_cast<Timestamp::duration>(sys_days{2026y / 3 / 4} + seconds{secs} +
                                              microseconds{micros});
}

TEST_P(SqlTest, EveryValueKindRoundTripsExactly) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, {});
    const Dialect d = db.dialect();
    co_await db.execute_script(
        "CREATE TABLE " + d.quote("v") + " (" + d.quote("k") + " integer NOT NULL, " +
        d.quote("i") + " bigint, " + d.quote("f") + " " + d.type_name(ColumnType::Double) + ", " +
        d.quote("b") + " " + d.type_name(ColumnType::Boolean) + ", " + d.quote("t") + " text, " +
        d.quote("y") + " " + d.type_name(ColumnType::Blob) + ", " + d.quote("u") + " " +
        d.type_name(ColumnType::Uuid) + ", " + d.quote("ts") + " " +
        d.type_name(ColumnType::TimestampTz) + ", " + d.quote("j") + " " +
        d.type_name(ColumnType::Json) + ")");
    Uuid u{};
    for (int i = 0; i < 16; ++i) u.data[i] = static_cast<std::uint8_t>(0xF0 + i);
    const Bytes blob{0, 1, 0xFF, 0, 0x80};
    const std::string text = "it's \"quoted\" ? – ünïcødé";
    const std::string doc = R"({"b": [3, 3.0, -0.0], "a": null})";
    const std::string insert = "INSERT INTO " + d.quote("v") + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    co_await db.execute(Statement(insert)
                            .bind(1)
                            .bind(INT64_MIN)
                            .bind(0.1)
                            .bind(true)
                            .bind(text)
                            .bind(blob)
                            .bind(u)
                            .bind(at(5, 123456))
                            .bind(Json{doc}));
    co_await db.execute(Statement(insert)
                            .bind(2)
                            .bind(INT64_MAX)
                            .bind(-1e300)
                            .bind(false)
                            .bind("")
                            .bind(Bytes{})
                            .bind(std::optional<Uuid>{})
                            .bind(std::optional<Timestamp>{})
                            .bind(Json("null")));
    co_await db.execute(Statement(insert)
                            .bind(3)
                            .bind(std::nullopt)
                            .bind(std::optional<double>{})
                            .bind(std::optional<bool>{})
                            .bind(std::optional<std::string>{})
                            .bind(std::optional<Bytes>{})
                            .bind(std::optional<Uuid>{})
                            .bind(std::optional<Timestamp>{})
                            .bind(std::optional<Json>{}));
    auto rows = co_await db.query("SELECT * FROM " + d.quote("v") + " ORDER BY " + d.quote("k"));
    EXPECT_EQ(rows.size(), 3u);
    if (rows.size() != 3) co_return;
    const Row& a = rows[0];
    EXPECT_EQ(a.get<std::int64_t>("i"), INT64_MIN);
    EXPECT_EQ(a.get<double>("f"), 0.1);
    EXPECT_TRUE(a.get<bool>("b"));
    EXPECT_EQ(a.get<std::string>("t"), text);
    EXPECT_EQ(a.get<Bytes>("y"), blob);
    EXPECT_EQ(a.get<Uuid>("u"), u);
    // MySQL `timestamp` keeps whole seconds; the others keep microseconds.
    EXPECT_EQ(a.get<Timestamp>("ts"), GetParam() == Backend::MySql ? at(5, 0) : at(5, 123456));
    EXPECT_EQ(a.get<Json>("j").text, doc);

    const Row& b = rows[1];
    EXPECT_EQ(b.get<std::int64_t>("i"), INT64_MAX);
    EXPECT_EQ(b.get<double>("f"), -1e300);
    EXPECT_FALSE(b.get<bool>("b"));
    EXPECT_EQ(b.get<std::string>("t"), "");
    EXPECT_EQ(b.get<std::optional<Bytes>>("y"), Bytes{});  // empty, not NULL
    EXPECT_EQ(b.get<std::optional<Uuid>>("u"), std::nullopt);
    EXPECT_EQ(b.get<std::optional<Json>>("j"), Json("null"));  // JSON null is not SQL NULL

    const Row& c = rows[2];
    for (const char* col : {"i", "f", "b", "t", "y", "u", "ts", "j"}) EXPECT_TRUE(c.is_null(col)) << col;
    EXPECT_THROW(c.get<std::int64_t>("i"), Error);
  });
}

TEST_P(SqlTest, CountsMatchedRowsAndReportsInsertIds) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, {});
    const Dialect d = db.dialect();
    co_await db.execute_script("CREATE TABLE " + d.quote("c") + " (" + d.quote("id") + " " +
                               d.auto_increment_primary_key() + ", " + d.quote("k") +
                               " varchar(20) NOT NULL, " + d.quote("n") + " integer NOT NULL)");
    std::vector<std::string_view> key;
    key.push_back("k");
    const std::string index_sql = d.create_index("idx_c_k", "c", key, true);
    co_await db.execute_script(index_sql);
    const std::string insert = "INSERT INTO " + d.quote("c") + " (" + d.quote("k") + ", " + d.quote("n") + ") VALUES (?, ?)";
    auto first = co_await db.execute(Statement(insert).bind("a").bind(1));
    EXPECT_EQ(first.rows_affected, 1u);
    if (GetParam() != Backend::Postgres) {
      EXPECT_EQ(first.last_insert_id, 1);
    }
    auto second = co_await db.execute(Statement(insert).bind("b").bind(1));
    if (GetParam() != Backend::Postgres) {
      EXPECT_EQ(second.last_insert_id, 2);
    }

    // Both rows match; one already holds the value. Every backend counts both.
    auto upd = co_await db.execute(Statement("UPDATE " + d.quote("c") + " SET " + d.quote("n") +
                                             " = ? WHERE " + d.quote("n") + " >= 0")
                                       .bind(1));
    EXPECT_EQ(upd.rows_affected, 2u);

    // An upsert that changes nothing is still a success with its row counted.
    std::vector<std::string_view> cols;
    cols.push_back("n");
    auto same = co_await db.execute(Statement(insert + d.upsert_clause(key, cols)).bind("a").bind(1));
    EXPECT_GE(same.rows_affected, 1u);
    auto changed = co_await db.execute(Statement(insert + d.upsert_clause(key, cols)).bind("a").bind(7));
    EXPECT_GE(changed.rows_affected, 1u);
    auto row = co_await db.query_one(Statement("SELECT " + d.quote("n") + " FROM " + d.quote("c") +
                                               " WHERE " + d.quote("k") + " = ?")
                                         .bind("a"));
    EXPECT_EQ(row.get<std::int32_t>("n"), 7);
    auto none = co_await db.query_optional(Statement("SELECT 1 FROM " + d.quote("c") + " WHERE " +
                                                     d.quote("k") + " = ?")
                                               .bind("zz"));
    EXPECT_FALSE(none);
  });
}

TEST_P(SqlTest, ConstraintFailuresCarryTheirKindAndTheServersText) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, {});
    const Dialect d = db.dialect();
    co_await db.execute_script("CREATE TABLE " + d.quote("p") + " (" + d.quote("id") +
                               " integer NOT NULL PRIMARY KEY)");
    co_await db.execute_script("CREATE TABLE " + d.quote("ch") + " (" + d.quote("pid") +
                               " integer NOT NULL, FOREIGN KEY (" + d.quote("pid") + ") REFERENCES " +
                               d.quote("p") + " (" + d.quote("id") + ") ON DELETE CASCADE)");
    co_await db.execute(Statement("INSERT INTO " + d.quote("p") + " VALUES (?)").bind(1));
    co_await db.execute(Statement("INSERT INTO " + d.quote("ch") + " VALUES (?)").bind(1));
    struct Case {
      std::string sql;
      DatabaseError::Kind kind;
    };
    const std::vector<Case> cases{
        {"INSERT INTO " + d.quote("p") + " VALUES (1)", DatabaseError::Kind::UniqueViolation},
        {"INSERT INTO " + d.quote("ch") + " VALUES (2)", DatabaseError::Kind::ForeignKeyViolation},
        {"INSERT INTO " + d.quote("ch") + " VALUES (NULL)", DatabaseError::Kind::NotNullViolation},
        {"SELEC nonsense", DatabaseError::Kind::Other},
    };
    for (const auto& c : cases) {
      try {
        co_await db.execute(c.sql);
        ADD_FAILURE() << c.sql;
      } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), c.kind) << c.sql << ": " << e.message();
        EXPECT_FALSE(e.message().empty());
      }
    }
    // The cascade needs foreign keys on, which SQLite connections switch on themselves.
    co_await db.execute("DELETE FROM " + d.quote("p"));
    auto left = co_await db.query_one("SELECT COUNT(*) AS n FROM " + d.quote("ch"));
    EXPECT_EQ(left.get<std::int64_t>("n"), 0);
  });
}

TEST_P(SqlTest, TransactionsCommitRollBackAndAbandonSafely) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> awaitable<void> {
    PoolOptions o;
    o.max_connections = 2;
    auto db = co_await connect(url, o);
    const Dialect d = db.dialect();
    const std::string table = d.quote("tx");
    co_await db.execute_script("CREATE TABLE " + table + " (" + d.quote("n") + " integer NOT NULL)");
    const std::string insert = "INSERT INTO " + table + " VALUES (?)";
    {
      auto tx = co_await db.begin();
      co_await tx.execute(Statement(insert).bind(1));
      co_await tx.commit();
    }
    {
      auto tx = co_await db.begin();
      co_await tx.execute(Statement(insert).bind(2));
      co_await tx.rollback();
    }
    {
      auto tx = co_await db.begin();
      co_await tx.execute(Statement(insert).bind(3));
      // dropped without commit: its connection is closed, the work rolled back
    }
    {
      // A checked-out connection given back inside a transaction it opened itself: closed, its
      // work rolled back; the next caller never finds itself inside that transaction.
      auto conn = co_await db.acquire();
      co_await conn.run_script(std::string(d.begin_write()));
      co_await conn.execute(Statement(insert).bind(4));
    }
    {
      auto tx = co_await db.begin();
      co_await tx.execute(Statement(insert).bind(5));
      co_await tx.rollback();
    }
    auto rows = co_await db.query("SELECT " + d.quote("n") + " FROM " + table);
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].get<std::int64_t>("n"), 1);
    }
    EXPECT_LE(db.stats().size, 2u);
  });
}

// A unit of work is one transaction on every backend: its statements apply in order and commit
// together when it returns; when it throws, none of them stays and its caller gets the failure,
// and the pool's connections stay usable afterwards.
TEST_P(SqlTest, UnitsOfWorkCommitWholeOrNotAtAll) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> awaitable<void> {
    PoolOptions o;
    o.max_connections = 2;
    auto db = co_await connect(url, o);
    const Dialect d = db.dialect();
    const std::string table = d.quote("units");
    const std::string n = d.quote("n");
    co_await db.execute_script("CREATE TABLE " + table + " (" + n + " integer NOT NULL UNIQUE)");
    const std::string insert = "INSERT INTO " + table + " VALUES (?)";
    const std::string all = "SELECT " + n + " FROM " + table + " ORDER BY " + n;
    auto values = [&](Executor& ex) -> awaitable<std::vector<std::int64_t>> {
      auto rows = co_await ex.query(Statement(all));
      std::vector<std::int64_t> out;
      for (const auto& r : rows) out.push_back(r.get<std::int64_t>(std::size_t{0}));
      co_return out;
    };
    std::vector<std::int64_t> seen;
    Work ok = [&](Executor& tx) -> awaitable<void> {
      co_await tx.execute(Statement(insert).bind(1));
      co_await tx.execute(Statement("UPDATE " + table + " SET " + n + " = " + n + " * 10"));
      co_await tx.execute(Statement(insert).bind(2));
      seen = co_await values(tx);
    };
    co_await db.transact(std::move(ok));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 10})) << "the statements of a unit ran out of order";

    for (const bool thrown : {false, true}) {
      // Not SCOPED_TRACE: gtest keeps traces per thread, and this frame resumes on any of them.
      const char* const what = thrown ? "the unit throws" : "a statement fails";
      Work failing = [&](Executor& tx) -> awaitable<void> {
        co_await tx.execute(Statement(insert).bind(3));
        if (thrown) throw Error("given up");
        co_await tx.execute(Statement(insert).bind(10));  // already there
      };
      std::string failure;
      try {
        co_await db.transact(std::move(failing));
      } catch (const DatabaseError& e) {
        failure = e.kind() == DatabaseError::Kind::UniqueViolation ? "unique" : e.message();
      } catch (const Error& e) {
        failure = e.message();
      }
      EXPECT_EQ(failure, thrown ? "given up" : "unique") << what;
    }
    for (int i = 0; i < 3; ++i) {
      auto tx = co_await db.begin();
      co_await tx.execute(Statement(insert).bind(100 + i));
      co_await tx.rollback();
    }
    const auto after = co_await values(db);
    EXPECT_EQ(after, (std::vector<std::int64_t>{2, 10})) << "a failed unit left rows behind";
  });
}

TEST_P(SqlTest, SkipLockedPassesOverRowsAnotherTransactionHolds) {
  if (GetParam() == Backend::Sqlite) {
    EXPECT_FALSE(Dialect(Backend::Sqlite).supports_skip_locked());
    EXPECT_EQ(Dialect(Backend::Sqlite).for_update_skip_locked(), "");
    return;
  }
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, {});
    const Dialect d = db.dialect();
    const std::string table = d.quote("q");
    co_await db.execute_script("CREATE TABLE " + table + " (" + d.quote("id") +
                               " integer NOT NULL PRIMARY KEY)");
    co_await db.execute("INSERT INTO " + table + " VALUES (1), (2)");
    const std::string claim = "SELECT " + d.quote("id") + " FROM " + table + " ORDER BY " +
                              d.quote("id") + " LIMIT 1" + std::string(d.for_update_skip_locked());
    auto first = co_await db.begin();
    auto a = co_await first.query_one(claim);
    auto second = co_await db.begin();
    auto b = co_await second.query_one(claim);
    EXPECT_EQ(a.get<std::int64_t>("id"), 1);
    EXPECT_EQ(b.get<std::int64_t>("id"), 2);
    co_await second.commit();
    co_await first.commit();
  });
}

class ServerSqlTest : public SqlTest {};
INSTANTIATE_TEST_SUITE_P(Servers, ServerSqlTest, ::testing::Values(Backend::Postgres, Backend::MySql),
                         param_name);

TEST_P(ServerSqlTest, ADeadConnectionIsReplacedBeforeHandOut) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  const bool pg = GetParam() == Backend::Postgres;
  run([&]() -> awaitable<void> {
    PoolOptions o;
    o.max_connections = 1;
    auto db = co_await connect(url, o);
    const std::string who = pg ? "SELECT pg_backend_pid() AS p" : "SELECT CONNECTION_ID() AS p";
    auto pid = (co_await db.query_one(who)).get<std::int64_t>("p");
    auto killer = co_await connect(url, o);
    if (pg) {
      co_await killer.execute(Statement("SELECT pg_terminate_backend(CAST(? AS integer))").bind(pid));
      // The signal is sent, the session ends a moment later: wait until it has. The idle
      // connection answered just before, so only what the server sent at its end (readable
      // on the socket) tells the pool to test it.
      const Statement alive = Statement("SELECT count(*) AS n FROM pg_stat_activity WHERE pid = ?").bind(pid);
      while ((co_await killer.query_one(alive)).get<std::int64_t>("n") > 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    } else {
      co_await killer.execute_script("KILL CONNECTION " + std::to_string(pid));
    }
    // The idle connection is dead; the test before hand-out replaces it.
    auto again = (co_await db.query_one(who)).get<std::int64_t>("p");
    EXPECT_NE(again, pid);
  });
}

// A child process (a shell command, a helper) must not inherit a database connection, nor the
// duplicates the event loop waits on.
TEST_P(ServerSqlTest, ConnectionsAreCloseOnExec) {
  CORVANTIS_FRESH_DATABASE_URL(io_, GetParam(), url);
  auto inheritable_sockets = [] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC))
        out.push_back(entry.path().filename().string());
    }
    return out;
  };
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, testing::quiet(2));
    auto tx = co_await db.begin();
    co_await db.query_one("SELECT 1 AS one");
    EXPECT_EQ(inheritable_sockets(), std::vector<std::string>{});
    co_await tx.commit();
  });
}

// ---- pool ---------------------------------------------------------------------------------

// A connection that only counts the pings it is asked for.
class CountingConnection final : public detail::Connection {
 public:
  explicit CountingConnection(bool lately) : lately_(lately) {}
  Backend backend() const noexcept override { return Backend::Postgres; }
  bool close_blocks() const noexcept override { return false; }
  awaitable<QueryResult> run(const Statement&) override { co_return QueryResult{}; }
  awaitable<void> run_script(const std::string&) override { co_return; }
  awaitable<bool> ping() override {
    ++pings;
    co_return true;
  }
  bool answered_lately() const noexcept override { return lately_; }
  int pings = 0;

 private:
  bool lately_;
};

// The test before hand-out is a round trip; a connection that has just answered, with nothing
// arrived since, is lent without it.
TEST(Pool, OnlyAConnectionThatHasNotAnsweredLatelyIsPingedBeforeHandOut) {
  for (const bool lately : {false, true}) {
    SCOPED_TRACE(lately ? "answered lately" : "not lately");
    asio::io_context io;
    auto conn = std::make_shared<CountingConnection>(lately);
    testing::run(io, [&]() -> awaitable<void> {
      auto pool = std::make_shared<detail::Pool>(
          Backend::Postgres,
          [conn]() -> awaitable<std::shared_ptr<detail::Connection>> { co_return conn; }, testing::quiet(1));
      Database db(pool);
      for (int i = 0; i < 3; ++i) co_await db.execute("SELECT 1");
    });
    // The first lend opens the connection; each later one finds it idle.
    EXPECT_EQ(conn->pings, lately ? 0 : 2);
  }
}

TEST(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
  asio::io_context io;
  testing::run(io, [&]() -> awaitable<void> {
    SqliteOptions s;
    s.filename = "file:" + testing::unique_name("pool") + "?mode=memory&cache=shared";
    s.uri = true;
    PoolOptions o;
    o.max_connections = 1;
    o.acquire_timeout = 2s;
    auto db = co_await connect_sqlite(s, o);
    // Written by the waiters, which may run on any of the context's threads.
    std::mutex mu;
    std::vector<int> order;
    auto served = [&] {
      std::lock_guard lock(mu);
      return order;
    };
    auto held = co_await db.acquire();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, [&, i]() -> awaitable<void> {
        auto c = co_await db.acquire();
        std::lock_guard lock(mu);
        order.push_back(i);
      }, asio::detached);
      // Let each waiter queue before the next one arrives.
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(db.stats().waiters, 5u);
    { auto release = std::move(held); }
    while (served().size() < 5) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(served(), (std::vector<int>{0, 1, 2, 3, 4}));

    PoolOptions quick = o;
    quick.acquire_timeout = 50ms;
    auto db2 = co_await connect_sqlite(s, quick);
    auto hold2 = co_await db2.acquire();
    try {
      co_await db2.acquire();
      ADD_FAILURE() << "acquire did not time out";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "pool timed out while waiting for an open connection");
    }
    EXPECT_EQ(db2.stats().waiters, 0u);
  });
}

// A caller cancelled while it waits for a connection leaves the line; one cancelled after the
// connection was handed to it gives the connection on. Either way the next waiter gets it and
// the pool keeps its one connection.
TEST(Pool, ACancelledWaiterLeavesTheLineAndTheConnectionGoesOn) {
  for (const bool handed_before_cancel : {false, true}) {
    SCOPED_TRACE(handed_before_cancel ? "cancelled after the hand-over" : "cancelled while waiting");
    asio::io_context io;
    testing::run(io, [&]() -> awaitable<void> {
      SqliteOptions s;
      s.filename = "file:" + testing::unique_name("cancel") + "?mode=memory&cache=shared";
      s.uri = true;
      PoolOptions o;
      o.max_connections = 1;
      o.acquire_timeout = 30s;
      o.log_statements = false;
      auto db = co_await connect_sqlite(s, o);
      auto first_lease = co_await db.acquire();
      std::optional<PooledConnection> held(std::move(first_lease));
      auto ex = co_await asio::this_coro::executor;
      // The first waiter runs on a strand, and the hand-over and the cancellation are made in one
      // turn of it: on a context run by several threads the waiter could otherwise resume, or
      // see its cancellation, while the other is still being made.
      auto strand = asio::make_strand(ex);
      asio::cancellation_signal cancel_first;
      std::string first = "pending";
      std::atomic<bool> first_done{false};
      std::stop_source second_served;
      asio::co_spawn(strand, [&]() -> awaitable<void> { auto c = co_await db.acquire(); },
                     asio::bind_cancellation_slot(cancel_first.slot(), [&](std::exception_ptr e) {
                       try {
                         if (e) std::rethrow_exception(e);
                         first = "served";
                       } catch (const boost::system::system_error& err) {
                         first = err.code() == asio::error::operation_aborted ? "aborted" : err.what();
                       }
                       first_done = true;
                     }));
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        auto c = co_await db.acquire();
        co_await c.query_one(Statement("SELECT 1"));
        second_served.request_stop();
      }, asio::detached);
      while (db.stats().waiters < 2) co_await asio::post(ex, asio::use_awaitable);

      // Emitted on the context's own thread, the cancellation takes effect before the first
      // waiter resumes.
      std::atomic<bool> emitted{false};
      asio::post(strand, [&] {
        if (handed_before_cancel) held.reset();  // hands the connection to the first waiter
        cancel_first.emit(asio::cancellation_type::terminal);
        emitted = true;
      });
      while (!emitted) co_await asio::post(ex, asio::use_awaitable);
      if (!handed_before_cancel) {
        while (db.stats().waiters > 1) co_await asio::post(ex, asio::use_awaitable);
        held.reset();
      }
      co_await wait_for_stop(second_served.get_token());
      while (!first_done) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(first, "aborted");
      EXPECT_EQ(db.stats().waiters, 0u);
      auto again = co_await db.acquire();
      EXPECT_EQ(db.stats().size, 1u);
    });
  }
}

TEST(Sqlite, EveryConnectionGetsItsSettingsAndAnEmptyPathIsRefused) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    SqliteOptions s;
    s.filename = (dir.path / "x.db").string();
    s.journal_mode = "WAL";
    s.synchronous = "NORMAL";
    s.busy_timeout = 1234ms;
    PoolOptions o;
    o.max_connections = 2;
    auto db = co_await connect_sqlite(s, o);
    auto c1 = co_await db.acquire();
    auto c2 = co_await db.acquire();  // a second, separately opened connection
    const std::array<PooledConnection*, 2> both{&c1, &c2};
    for (auto* c : both) {
      EXPECT_EQ((co_await c->query_one("PRAGMA journal_mode")).get<std::string>(std::size_t{0}), "wal");
      EXPECT_EQ((co_await c->query_one("PRAGMA synchronous")).get<std::int64_t>(std::size_t{0}), 1);
      EXPECT_EQ((co_await c->query_one("PRAGMA foreign_keys")).get<std::int64_t>(std::size_t{0}), 1);
      EXPECT_EQ((co_await c->query_one("PRAGMA busy_timeout")).get<std::int64_t>(std::size_t{0}), 1234);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path / "x.db"));

    SqliteOptions empty;
    EXPECT_THROW(co_await connect_sqlite(empty, o), Error);
    EXPECT_THROW(parse_sqlite_url("postgres://x"), Error);
    EXPECT_THROW(parse_sqlite_url("sqlite:"), Error);
    auto mem = parse_sqlite_url("sqlite:file:abc?mode=memory&cache=shared");
    EXPECT_TRUE(mem.uri);
    EXPECT_EQ(mem.filename, "file:abc?mode=memory&cache=shared");
  });
}

// More writers than there are blocking threads, each keeping its transaction open across a
// suspension and reading through another connection meanwhile: every one commits. Writers
// waiting inside SQLite for the write lock would hold every thread, and the lock holder could
// not finish before the busy timeout.
// The 64 transactions take their turns one after another, each over a timer, a read and a
// synced commit, and every waiter's busy timeout runs from its arrival: on a loaded machine (or
// under a sanitizer) the whole line takes seconds, so the timeout is generous here; a writer
// stuck inside SQLite would still fail the test when it runs out.
TEST(Sqlite, ManyConcurrentWritersAllCommit) {
  asio::io_context io;
  testing::TempDir dir;
  testing::run(io, [&]() -> awaitable<void> {
    SqliteOptions s;
    s.filename = (dir.path / "busy.db").string();
    s.journal_mode = "WAL";
    s.busy_timeout = 30s;
    PoolOptions o;
    o.max_connections = 80;
    o.log_statements = false;
    auto db = co_await connect_sqlite(s, o);
    co_await db.execute_script("CREATE TABLE t (writer INTEGER NOT NULL, step INTEGER NOT NULL)");

    constexpr int kWriters = 64;
    // The writers may run on several threads at once.
    std::atomic<int> committed{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::atomic<int> finished{0};
    auto executor = co_await asio::this_coro::executor;
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(
          executor,
          [&, w]() -> awaitable<void> {
            auto tx = co_await db.begin();
            Statement first("INSERT INTO t (writer, step) VALUES (?, 1)");
            first.bind(std::int64_t{w});
            co_await tx.execute(std::move(first));
            asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
            co_await pause.async_wait(asio::use_awaitable);
            // A read through the pool while this transaction holds the write lock.
            co_await db.query_one("SELECT count(*) FROM t");
            Statement second("INSERT INTO t (writer, step) VALUES (?, 2)");
            second.bind(std::int64_t{w});
            co_await tx.execute(std::move(second));
            co_await tx.commit();
            ++committed;
          },
          [&](std::exception_ptr e) {
            ++finished;
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (...) {
              const std::lock_guard lock(failures_mutex);
              failures.push_back(current_exception_as_error().message());
            }
          });
    }
    asio::steady_timer wait(executor);
    for (int i = 0; i < 12000 && finished < kWriters; ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(finished.load(), kWriters);
    EXPECT_EQ(committed.load(), kWriters);
    {
      const std::lock_guard lock(failures_mutex);
      EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
    }
    EXPECT_EQ((co_await db.query_one("SELECT count(*) FROM t")).get<std::int64_t>(std::size_t{0}), 2 * kWriters);
  });
}

TEST(Placeholders, QuestionMarksInsideQuotesAndCommentsStay) {
  EXPECT_EQ(detail::rewrite_placeholders("SELECT ?, 'it''s ?', \"?\" -- ?\n, ? /* ? */ ?"),
            "SELECT $1, 'it''s ?', \"?\" -- ?\n, $2 /* ? */ $3");
  EXPECT_EQ(Dialect(Backend::Postgres).quote("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(Dialect(Backend::MySql).quote("a`b"), "`a``b`");
}

}  // namespace sql_test
}  // namespace corvantis::db

// libpq and libmariadb leave OpenSSL's per-thread state on the main thread, whose thread-local
// destructors never run at exit; that is not a leak of ours. Only allocations made through
// those two libraries are excused, so a leak of our own OpenSSL use still fails the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpq.so\nleak:libmariadb.so\n"; }
