/*
 * Runs the SQL journal store against real databases, once per backend listed at the end. Each test
 * gets its own migrated database through with_store, filled with the same four entries, and passes
 * a coroutine that queries or prunes it. Most expectations are compact "user#id" strings, which
 * show both which rows came back and in what order. The fixtures are shared constants, so a test
 * that needs a different entry copies one and changes the copy.
 */
#include "journal/store.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::journal {
namespace store_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// The Boost generator throws on malformed text. For the entries below that would happen during
// static initialisation, before any test runs.
db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

// Whole seconds: MariaDB keeps no fraction in `timestamp` columns.
const Timestamp kT = Clock::time_point(seconds(1'800'000'000));

JournalEntry entry(std::string_view id, Timestamp ts, std::string user, std::string domain, std::string action,
                   std::string method, std::string path, std::optional<std::string> object,
                   std::optional<json::Value> details) {
  JournalEntry e;
  e.id = uuid(id);
  e.ts = ts;
  e.username = std::move(user);
  e.domain = std::move(domain);
  e.action = std::move(action);
  e.method = std::move(method);
  e.path = std::move(path);
  e.object = std::move(object);
  e.details = std::move(details);
  return e;
}

// e1 and e2 share their time; ids ascend e1 < e2 < e3 < e4, inserted out of that order.
const JournalEntry e1 = entry("00000000-0000-4000-8000-000000000001", kT, "admin", "devices", "Создано устройство",
                              "POST", "/api/devices", "10.0.0.1", json::parse(R"({"b":[1,2.5,"x"],"a":null})").value());
const JournalEntry e2 = entry("00000000-0000-4000-8000-000000000002", kT, "alice", "alerts", "Закрыта тревога", "POST",
                              "/api/alerts/:id/close", std::nullopt, std::nullopt);
// The details here are a JSON null, while e2 has no details at all. These are two different states
// of the optional field, and the fixtures cover both.
const JournalEntry e3 = entry("00000000-0000-4000-8000-000000000003", kT + seconds(10), "admin", "users",
                              "Изменена роль пользователя", "PUT", "/api/users/:id/role", "bob", json::Value(nullptr));
const JournalEntry e4 = entry("00000000-0000-4000-8000-000000000004", kT + seconds(20), "bob", "devices",
                              "Удалено устройство", "DELETE", "/api/devices/:id", std::nullopt, json::Value(3));

// Labels an entry by its user and the last byte of its id, so e1 becomes "admin#1". This tells
// entries apart only while their ids differ in that byte.
std::vector<std::string> usernames_and_ids(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.username + "#" + std::to_string(e.id.data[15]));
  return out;
}

// The parameter is the backend, so each TEST_P below runs once for every value given at the
// instantiation.
class JournalStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A migrated database holding e1..e4 and the store over it.
  template <class F>
  void with_store(F&& body) {
    boost::asio::io_context io;
    CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
    // The lambda captures by reference and awaits the body before it ends, so the store, the
    // database and the test's own locals outlive everything the body does.
    run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect(url, quiet());
      co_await migration::run_pending(database);
      auto store = SqlJournalStore::create(database);
      // Insertion order differs from both id and time order, so a query that lost its ORDER BY
      // could not pass by returning rows as they were stored.
      const std::array<const JournalEntry*, 4> out_of_order{&e3, &e1, &e4, &e2};
      for (const auto* e : out_of_order) co_await store->append(*e);
      co_await body(*store, database);
    });
  }
};

TEST_P(JournalStoreTest, AppendStoresEveryColumnAsGivenAndDefaultOrderIsNewestFirst) {
  with_store([&](JournalStore& store, db::Database&) -> db::awaitable<void> {
    // An untouched filter sorts by ts descending with a limit of 50, well above the four rows.
    JournalFilter all;
    auto page = co_await store.query(all);
    EXPECT_EQ(page.total, 4);
    const std::vector<JournalEntry> newest_first{e4, e3, e1, e2};  // e1, e2 tie: id ascending
    EXPECT_EQ(page.entries, newest_first);

    // A fraction of a second survives to the microsecond, except in MariaDB's whole seconds.
    auto fractional = e2;
    fractional.id = uuid("00000000-0000-4000-8000-0000000000ff");
    // The last 999 nanoseconds show that the time is cut and not rounded: 250,000,999 ns must come
    // back as 250,000 microseconds, where rounding would give 250,001.
    fractional.ts = kT + seconds(30) + std::chrono::nanoseconds(250'000'999);
    co_await store.append(fractional);
    JournalFilter newest;
    // The new entry is ten seconds later than e4, so it must be the one row of the page, while the
    // total counts all five.
    newest.limit = 1;
    auto top = co_await store.query(newest);
    EXPECT_EQ(top.total, 5);
    // The size is checked by hand because a fatal ASSERT_ macro expands to a plain return, which a
    // coroutine doesn't allow. The check also keeps entries[0] from being read on an empty page.
    if (top.entries.size() == 1) {
      const auto expected = GetParam() == Backend::MySql ? kT + seconds(30)
                                                         : kT + seconds(30) + std::chrono::microseconds(250'000);
      EXPECT_EQ(top.entries[0].ts, expected);
      EXPECT_EQ(top.entries[0].id, fractional.id);
    } else {
      ADD_FAILURE() << "one entry expected";
    }
  });
}

TEST_P(JournalStoreTest, SortColumnsBreakTiesByIdAscendingInBothDirections) {
  with_store([&](JournalStore& store, db::Database&) -> db::awaitable<void> {
    // Descending order reverses only the sort column. By username it gives bob, alice, then
    // admin#1 before admin#3. By domain it gives users (#3), the two devices rows as #1 then #4,
    // and alerts (#2) last.
    const struct {
      JournalSortField sort;
      bool descending;
      std::vector<std::string> order;
    } cases[] = {
        {JournalSortField::Ts, false, {"admin#1", "alice#2", "admin#3", "bob#4"}},
        {JournalSortField::Username, false, {"admin#1", "admin#3", "alice#2", "bob#4"}},
        {JournalSortField::Username, true, {"bob#4", "alice#2", "admin#1", "admin#3"}},
        {JournalSortField::Domain, true, {"admin#3", "admin#1", "bob#4", "alice#2"}},
        {JournalSortField::Action, false, {"alice#2", "admin#3", "admin#1", "bob#4"}},  // З < И < С < У in any collation
    };
    for (const auto& c : cases) {
      JournalFilter f;
      f.sort = c.sort;
      f.descending = c.descending;
      auto page = co_await store.query(f);
      EXPECT_EQ(usernames_and_ids(page.entries), c.order) << static_cast<int>(c.sort) << " " << c.descending;
    }
  });
}

TEST_P(JournalStoreTest, SearchFiltersAndBoundsAreBoundAndInclusive) {
  with_store([&](JournalStore& store, db::Database&) -> db::awaitable<void> {
    // Builds an ascending filter and lets the case adjust it. Ascending time with ties by id
    // equals id order for these fixtures, so every expected list reads from the lowest id up.
    auto f = [](auto&& set) {
      JournalFilter out;
      out.descending = false;
      set(out);
      return out;
    };
    // "a%n" becomes "%a%n%" and needs an "a" with an "n" somewhere after it in a single column,
    // which "admin" has and no column of e2 or e4 does. The case joining domain and search guards
    // the parentheses of the OR group: without them, ":id" in the path would also let e2 and e3
    // through, although their domains differ.
    const struct {
      const char* what;
      JournalFilter filter;
      std::vector<std::string> found;
    } cases[] = {
        {"capitals find the lower-case action", f([](auto& x) { x.search = "УСТРОЙСТВО"; }), {"admin#1", "bob#4"}},
        {"underscore is a wildcard", f([](auto& x) { x.search = "_"; }), {"admin#1", "alice#2", "admin#3", "bob#4"}},
        {"percent is a wildcard", f([](auto& x) { x.search = "a%n"; }), {"admin#1", "admin#3"}},
        {"user name", f([](auto& x) { x.search = "ALICE"; }), {"alice#2"}},
        {"object", f([](auto& x) { x.search = "10.0.0"; }), {"admin#1"}},
        {"path", f([](auto& x) { x.search = ":id/c"; }), {"alice#2"}},
        {"quote in the text is only text", f([](auto& x) { x.search = "' OR 1=1 --"; }), {}},
        {"domain", f([](auto& x) { x.domain = "devices"; }), {"admin#1", "bob#4"}},
        {"user", f([](auto& x) { x.username = "admin"; }), {"admin#1", "admin#3"}},
        {"domain and search", f([](auto& x) { x.domain = "devices"; x.search = ":id"; }), {"bob#4"}},
        {"since is inclusive", f([](auto& x) { x.since = kT + seconds(10); }), {"admin#3", "bob#4"}},
        {"until is inclusive", f([](auto& x) { x.until = kT + seconds(10); }), {"admin#1", "alice#2", "admin#3"}},
        {"one instant", f([](auto& x) { x.since = x.until = kT + seconds(10); }), {"admin#3"}},
        {"since after until", f([](auto& x) { x.since = kT + seconds(11); x.until = kT + seconds(9); }), {}},
    };
    for (const auto& c : cases) {
      auto page = co_await store.query(c.filter);
      EXPECT_EQ(usernames_and_ids(page.entries), c.found) << c.what;
      // The total can be compared with the number of rows found because no case reaches the
      // default limit of 50.
      EXPECT_EQ(page.total, static_cast<std::int64_t>(c.found.size())) << c.what;
    }
  });
}

TEST_P(JournalStoreTest, LimitAndOffsetNeverGoBelowZero) {
  with_store([&](JournalStore& store, db::Database&) -> db::awaitable<void> {
    // With limit 2 and offset 1 the page skips e1 and holds e2 and e3. An offset of 4 lies just
    // past the last row and gives an empty page, not an error.
    const struct {
      std::int64_t limit, offset;
      std::vector<std::string> page;
    } cases[] = {
        {2, 1, {"alice#2", "admin#3"}},
        {0, 0, {}},
        {-5, 0, {}},  // SQLite would read LIMIT -5 as no limit at all
        {2, -3, {"admin#1", "alice#2"}},
        {10, 3, {"bob#4"}},
        {10, 4, {}},
    };
    for (const auto& c : cases) {
      JournalFilter f;
      f.descending = false;
      f.limit = c.limit;
      f.offset = c.offset;
      auto page = co_await store.query(f);
      EXPECT_EQ(usernames_and_ids(page.entries), c.page) << c.limit << "/" << c.offset;
      EXPECT_EQ(page.total, 4) << "total counts before paging";
    }
  });
}

TEST_P(JournalStoreTest, PruneBeforeIsStrict) {
  with_store([&](JournalStore& store, db::Database&) -> db::awaitable<void> {
    // e1 and e2 lie exactly at kT, so this cutoff must not remove them.
    auto none = co_await store.prune_before(kT);
    EXPECT_EQ(none, 0u) << "entries at the cutoff stay";
    // Ten seconds later both fall before the cutoff, while e3, which lies exactly on it, stays.
    auto two = co_await store.prune_before(kT + seconds(10));
    EXPECT_EQ(two, 2u);
    JournalFilter f;
    f.descending = false;
    auto page = co_await store.query(f);
    EXPECT_EQ(usernames_and_ids(page.entries), (std::vector<std::string>{"admin#3", "bob#4"}));
  });
}

// The last argument names each run after its backend. GoogleTest requires these suffixes to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, JournalStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace store_test
}  // namespace corvantis::journal
