// PostgreSQL connections keep their statements prepared: each distinct statement is parsed and
// planned once per connection, a bounded number of them stay, and neither failed transactions,
// refused statements nor plans gone stale under DDL leave a connection or its cache unusable.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/test_support.hpp"

namespace corvantis::db {
namespace postgres_test {

using namespace std::chrono_literals;

struct PreparedRow {
  std::string statement;
  std::int64_t runs = 0;
  friend bool operator==(const PreparedRow&, const PreparedRow&) = default;
};

std::ostream& operator<<(std::ostream& os, const PreparedRow& r) {
  return os << "{" << r.statement << ", " << r.runs << " runs}";
}

constexpr std::string_view kListing =
    "SELECT statement, generic_plans + custom_plans AS runs FROM pg_prepared_statements ORDER BY length(name), name";

// What the connection's session holds prepared, oldest first (names count up), leaving out the listing itself
// (which is prepared like any other statement).
awaitable<std::vector<PreparedRow>> prepared_on(Executor& conn) {
  std::vector<PreparedRow> out;
  for (const auto& row : co_await conn.query(std::string(kListing))) {
    auto text = row.get<std::string>("statement");
    if (text == kListing) continue;
    out.push_back(PreparedRow{std::move(text), row.get<std::int64_t>("runs")});
  }
  co_return out;
}

// The SQLSTATE a statement fails with; "" when it succeeds.
awaitable<std::string> failure_of(Executor& conn, Statement statement) {
  try {
    co_await conn.query(std::move(statement));
  } catch (const DatabaseError& e) {
    co_return e.code();
  }
  co_return "";
}

class PostgresTest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F&& f) {
    return testing::run(io_, std::forward<F>(f));
  }
  boost::asio::io_context io_;
};

// One preparation per statement and parameter types, reused by later calls whether they come
// through the pool, a checked-out connection or a transaction. The same text with a parameter
// of another type is a statement of its own: reusing the first preparation would read "x" as
// a bigint.
TEST_F(PostgresTest, RepeatedStatementsReuseTheirPreparation) {
  CORVANTIS_FRESH_DATABASE_URL(io_, Backend::Postgres, url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, testing::quiet(1));
    for (std::int64_t i = 0; i < 3; ++i) {
      auto row = co_await db.query_one(Statement("SELECT CAST(? AS bigint) + 1 AS v").bind(i));
      EXPECT_EQ(row.get<std::int64_t>("v"), i + 1);
    }
    {
      auto tx = co_await db.begin();
      auto row = co_await tx.query_one(Statement("SELECT CAST(? AS bigint) + 1 AS v").bind(std::int64_t{9}));
      EXPECT_EQ(row.get<std::int64_t>("v"), 10);
      co_await tx.commit();
    }
    auto conn = co_await db.acquire();
    for (std::string v : {"x", "y"}) {
      auto row = co_await conn.query_one(Statement("SELECT CAST(? AS text) AS v").bind(v));
      EXPECT_EQ(row.get<std::string>("v"), v);
    }
    auto typed = co_await conn.query_one(Statement("SELECT CAST(? AS text) AS v").bind(std::int64_t{7}));
    EXPECT_EQ(typed.get<std::string>("v"), "7");
    const std::vector<PreparedRow> expected{
        {"SELECT CAST($1 AS bigint) + 1 AS v", 4},
        {"SELECT CAST($1 AS text) AS v", 2},
        {"SELECT CAST($1 AS text) AS v", 1},
    };
    auto held = co_await prepared_on(conn);
    EXPECT_EQ(held, expected);
  });
}

// At most 100 statements stay prepared per connection; a new one deallocates the least recently
// used. A failed transaction neither prepares nor deallocates (both would fail there), and the
// bound holds after it.
TEST_F(PostgresTest, PreparedStatementsAreBoundedByRecentUse) {
  CORVANTIS_FRESH_DATABASE_URL(io_, Backend::Postgres, url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, testing::quiet(1));
    auto conn = co_await db.acquire();
    auto select = [](int i) { return "SELECT " + std::to_string(i) + " AS v"; };
    for (int i = 0; i < 100; ++i) co_await conn.query_one(select(i));
    co_await conn.query_one(select(0));  // now the most recently used
    auto newest = co_await conn.query_one(select(100));
    EXPECT_EQ(newest.get<std::int64_t>("v"), 100);

    auto texts = [&]() -> awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const auto& row : co_await conn.query(std::string(kListing))) out.push_back(row.get<std::string>("statement"));
      std::sort(out.begin(), out.end());
      co_return out;
    };
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
      return std::binary_search(v.begin(), v.end(), s);
    };
    // The listing itself took the place of the then least recently used, select(2).
    auto held = co_await texts();
    EXPECT_EQ(held.size(), 100u);
    EXPECT_TRUE(has(held, select(0)));
    EXPECT_TRUE(has(held, select(100)));
    EXPECT_FALSE(has(held, select(1)));
    EXPECT_FALSE(has(held, select(2)));
    EXPECT_TRUE(has(held, select(3)));

    co_await conn.run_script("BEGIN");
    // Prepared in place of select(3) while the transaction is still sound, then failing it.
    EXPECT_EQ(co_await failure_of(conn, Statement("SELECT 1 / 0 AS v")), "22012");
    EXPECT_EQ(co_await failure_of(conn, Statement(select(200))), "25P02");
    EXPECT_EQ(co_await failure_of(conn, Statement(select(3))), "25P02");
    co_await conn.run_script("ROLLBACK");

    // A dropped statement is prepared again when it comes back, in the place of the least
    // recently used, select(4): the statements the failed transaction refused took none.
    auto back = co_await conn.query_one(select(1));
    EXPECT_EQ(back.get<std::int64_t>("v"), 1);
    held = co_await texts();
    EXPECT_EQ(held.size(), 100u);
    EXPECT_TRUE(has(held, select(1)));
    EXPECT_FALSE(has(held, select(200)));
    EXPECT_FALSE(has(held, select(4)));
    EXPECT_TRUE(has(held, select(5)));
  });
}

// Statement failures inside and outside transactions: the failed transaction refuses what
// follows until it is rolled back, then the connection and the statements it had prepared work
// as before. A statement the server refuses to prepare is not kept: asked again, it fails with
// its own error, not with a missing preparation.
TEST_F(PostgresTest, FailuresLeaveTheConnectionAndItsStatementsUsable) {
  CORVANTIS_FRESH_DATABASE_URL(io_, Backend::Postgres, url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, testing::quiet(1));
    co_await db.execute_script("CREATE TABLE t (k bigint PRIMARY KEY)");
    const std::string insert = "INSERT INTO t VALUES (?)", count = "SELECT count(*) AS n FROM t";
    EXPECT_EQ((co_await db.query_one(count)).get<std::int64_t>("n"), 0);
    {
      auto tx = co_await db.begin();
      co_await tx.execute(Statement(insert).bind(1));
      EXPECT_EQ(co_await failure_of(tx, Statement(insert).bind(1)), "23505");
      EXPECT_EQ(co_await failure_of(tx, Statement(count)), "25P02");            // prepared before
      EXPECT_EQ(co_await failure_of(tx, Statement("SELECT 42 AS v")), "25P02");  // not prepared
      co_await tx.rollback();
    }
    {
      auto tx = co_await db.begin();
      EXPECT_EQ(co_await failure_of(tx, Statement("SELEC 1")), "42601");
      EXPECT_EQ(co_await failure_of(tx, Statement(count)), "25P02");
      co_await tx.rollback();
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(co_await failure_of(db, Statement("SELEC 1")), "42601");
    co_await db.execute(Statement(insert).bind(2));
    EXPECT_EQ((co_await db.query_one(count)).get<std::int64_t>("n"), 1);
    EXPECT_EQ((co_await db.query_one("SELECT 42 AS v")).get<std::int64_t>("v"), 42);
    auto conn = co_await db.acquire();
    const std::vector<PreparedRow> expected{
        {"SELECT count(*) AS n FROM t", 2},
        {"INSERT INTO t VALUES ($1)", 3},
        {"SELECT 42 AS v", 1},
    };
    auto held = co_await prepared_on(conn);
    EXPECT_EQ(held, expected);
  });
}

// DDL that changes a prepared query's result columns makes its plan unusable ("cached plan must
// not change result type"). Outside a transaction the statement is prepared afresh and answers
// with the new columns; inside one the transaction fails as on any error, and the next call
// prepares anew. The stale preparation does not stay behind on the server.
TEST_F(PostgresTest, AStalePlanIsPreparedAfresh) {
  CORVANTIS_FRESH_DATABASE_URL(io_, Backend::Postgres, url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, testing::quiet(1));
    co_await db.execute_script("CREATE TABLE p (a bigint); INSERT INTO p VALUES (1)");
    const std::string all = "SELECT * FROM p";
    EXPECT_EQ((co_await db.query_one(all)).size(), 1u);

    co_await db.execute_script("ALTER TABLE p ADD COLUMN b bigint DEFAULT 2");
    auto widened = co_await db.query_one(all);
    EXPECT_EQ(widened.get<std::int64_t>("b"), 2);

    {
      auto tx = co_await db.begin();
      co_await tx.execute("ALTER TABLE p ADD COLUMN c bigint DEFAULT 3");
      EXPECT_EQ(co_await failure_of(tx, Statement(all)), "0A000");
      co_await tx.rollback();
    }
    auto again = co_await db.query_one(all);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(again.get<std::int64_t>("b"), 2);

    auto conn = co_await db.acquire();
    auto held = co_await prepared_on(conn);
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [&](const PreparedRow& r) { return r.statement == all; }), 1);
  });
}

// Feature-not-supported shares its SQLSTATE with a stale plan, but only the stale plan is sent
// again: any other such refusal is the statement's own answer and the statement goes out once
// (a function that counts its calls in a sequence, which no rollback undoes, tells).
TEST_F(PostgresTest, OnlyAStalePlanIsSentAgain) {
  CORVANTIS_FRESH_DATABASE_URL(io_, Backend::Postgres, url);
  run([&]() -> awaitable<void> {
    auto db = co_await connect(url, testing::quiet(1));
    co_await db.execute_script(
        "CREATE SEQUENCE sends; "
        "CREATE FUNCTION refuse() RETURNS bigint LANGUAGE plpgsql AS $$ BEGIN PERFORM nextval('sends'); "
        "RAISE EXCEPTION 'not here' USING ERRCODE = 'feature_not_supported'; END $$");
    EXPECT_EQ(co_await failure_of(db, Statement("SELECT refuse() AS v")), "0A000");
    const auto sends = co_await db.query_one("SELECT last_value FROM sends");
    EXPECT_EQ(sends.get<std::int64_t>("last_value"), 1);

    // An extension the server does not have is refused the same way, and the refusal reaches
    // the caller as the server worded it.
    std::string refused;
    try {
      co_await db.execute("CREATE EXTENSION timescaledb");
    } catch (const DatabaseError& e) {
      refused = e.code() + " " + e.message();
    }
    EXPECT_EQ(refused, "0A000 extension \"timescaledb\" is not available");
  });
}

}  // namespace postgres_test
}  // namespace corvantis::db
