/*
 * Checks the cache first by itself and then inside the four caching stores over real databases.
 * The first group uses a read that answers how often it was called, so the returned number shows
 * whether an answer came from memory or from a new read. The second group writes through a caching
 * store and compares its next read with one made directly on the SQL store beneath it. Both groups
 * run their steps in one coroutine, and overlap is produced by acting inside the read, so nothing
 * depends on thread timing.
 */
#include "config_store/read_cache.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <functional>

#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {
namespace read_cache_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;

// ---- the cache alone ----------------------------------------------------------------------------

// A read that counts its calls and answers the count; `during` runs inside the read, where a
// write of another task could land.
struct CountingRead {
  // A pointer, because the reader is passed on by value and all its copies must raise the same
  // counter.
  int* calls;
  std::function<void()> during;
  db::awaitable<int> operator()() const {
    // Counted before `during` runs, so a read that throws there has been counted too.
    const int n = ++*calls;
    // At this point `get` has noted the generation but not yet stored an answer, which is exactly
    // the gap in which a write matters. An empty function is skipped.
    if (during) during();
    co_return n;
  }
};

db::awaitable<int> value_of(ReadCache<int>& cache, CountingRead read) {
  auto answer = co_await cache.get(std::move(read));
  co_return *answer;
}

TEST(ReadCache, KeepsAnAnswerUntilAWriteAndNeverKeepsOneAWriteOverlapped) {
  boost::asio::io_context io;
  run(io, []() -> db::awaitable<void> {
    // With an age limit of an hour, nothing expires during the test and just `invalidate` can drop
    // an answer.
    ReadCache<int> cache(std::chrono::hours(1));
    int calls = 0;
    const CountingRead plain{&calls, {}};
    EXPECT_EQ(co_await value_of(cache, plain), 1);
    EXPECT_EQ(co_await value_of(cache, plain), 1) << "kept";
    cache.invalidate();
    EXPECT_EQ(co_await value_of(cache, plain), 2) << "a write drops the kept answer";

    // A write that ends while a read runs: the reader gets its answer, later readers do not.
    cache.invalidate();
    // The read begins at generation 2, after two invalidations, and raises it to 3 while running.
    // When the answer is to be stored the numbers differ, so it goes to its caller and is not
    // kept.
    const CountingRead overlapped{&calls, [&cache] { cache.invalidate(); }};
    EXPECT_EQ(co_await value_of(cache, overlapped), 3);
    EXPECT_EQ(co_await value_of(cache, plain), 4) << "the overlapped answer was kept";
    // The same number again: the answer of the undisturbed read was kept.
    EXPECT_EQ(co_await value_of(cache, plain), 4);
    // Six requests led to four reads; the second and the last were answered from memory.
    EXPECT_EQ(calls, 4);
  });
}

TEST(ReadCache, FailedReadsAreNotKeptAndFailedWritesStillDropTheAnswer) {
  boost::asio::io_context io;
  run(io, []() -> db::awaitable<void> {
    ReadCache<int> cache(std::chrono::hours(1));
    int calls = 0;
    bool failed = false;
    // The error leaves the read before it has an answer, so `get` does not reach the step that
    // stores one.
    const CountingRead failing{&calls, [] { throw Error("database is gone"); }};
    const CountingRead plain{&calls, {}};
    try {
      co_await value_of(cache, failing);
    } catch (const Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // The failed read was number 1, so 2 means that a new read took place.
    EXPECT_EQ(co_await value_of(cache, plain), 2);

    failed = false;
    const auto lost_answer = []() -> db::awaitable<void> {
      throw Error("lost the answer to a committed statement");
      // Not reached, but it makes the lambda a coroutine, so the error comes out of the await as
      // it would from a store.
      co_return;
    };
    try {
      co_await write_through(cache, lost_answer);
    } catch (const Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // Answer 2 was kept before the failed write; 3 shows that the write dropped it although it
    // threw.
    EXPECT_EQ(co_await value_of(cache, plain), 3);
  });
}

TEST(ReadCache, AnAnswerOlderThanTheMaximumAgeIsReadAgain) {
  boost::asio::io_context io;
  run(io, []() -> db::awaitable<void> {
    // An answer counts as current while its age is strictly below the limit. No age is below zero,
    // so each request reads again.
    ReadCache<int> cache(std::chrono::nanoseconds(0));
    int calls = 0;
    const CountingRead plain{&calls, {}};
    EXPECT_EQ(co_await value_of(cache, plain), 1);
    EXPECT_EQ(co_await value_of(cache, plain), 2);
  });
}

// ---- the caching stores over each database --------------------------------------------------------

db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

// Runs `body(db)` on a fresh migrated database of `backend`.
template <class F>
void with_migrated_db(Backend backend, F body) {
  // The database lives in the coroutine frame below and the body is awaited there, so the body may
  // take it by reference and use it across its own awaits.
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, backend, url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    co_await body(db);
  });
}

class CachingStoresTest : public ::testing::TestWithParam<Backend> {};

// After every kind of write through the caching store (create, update, delete), its next read
// answers exactly what the store under it reads fresh from the database.
TEST_P(CachingStoresTest, EveryWriteIsSeenByTheNextRead) {
  with_migrated_db(GetParam(), [](db::Database& db) -> db::awaitable<void> {
    {
      auto sql = SqlDiscoveryConfigStore::create(db, secret::testing::key(3));
      // Wraps the same SQL store that the test keeps, so `sql->list()` reads past the cache while
      // both see the same table.
      CachingDiscoveryConfigStore cached(sql);
      // The closure is a named local because its coroutine reaches the stores through the
      // closure's captures and needs it alive until it ends.
      auto check = [&](std::string_view step, std::size_t count) -> db::awaitable<void> {
        // This read also fills the cache, so the write after each check has a kept answer to drop.
        // Without the drop, the next check would get the old list as long as it comes within the
        // maximum age of one second.
        auto seen = co_await cached.list();
        auto shared = co_await cached.list_shared();
        auto fresh = co_await sql->list();
        EXPECT_EQ(seen, fresh) << "discovery configurations after " << step;
        EXPECT_EQ(*shared, fresh) << "discovery configurations after " << step;
        // Equal lists alone would also pass if a write had been lost in both; the count rules that
        // out for creating and deleting.
        EXPECT_EQ(fresh.size(), count) << step;
      };
      // The empty list is cached like any other, so the first save has to drop it too.
      co_await check("nothing", 0);
      DiscoveryConfig config;
      config.name = "core";
      SubnetSpec subnet;
      subnet.ip = "10.0.0.0";
      subnet.mask = "255.255.255.0";
      subnet.credentials = {SnmpCommunity{SnmpVersion::V2c, "public"}};
      subnet.labels = {{"site", "msk"}};
      config.subnets = {subnet};
      co_await cached.save(config);
      co_await check("create", 1);
      // The name stays the same, so the save replaces the configuration and the count remains 1.
      config.subnets[0].snmp_timeout_ms = 700;
      config.subnets[0].labels = {{"site", "spb"}};
      co_await cached.save(config);
      co_await check("update", 1);
      const auto updated = co_await cached.list();
      // The check above just compares two reads with each other; this confirms that the new
      // timeout is really in them.
      EXPECT_EQ(updated.at(0).subnets.at(0).snmp_timeout_ms, std::optional<std::uint64_t>(700));
      co_await cached.remove("core");
      co_await check("delete", 0);
    }
    {
      auto sql = SqlTopologyRuleStore::create(db);
      CachingTopologyRuleStore cached(sql);
      auto check = [&](std::string_view step, std::size_t count) -> db::awaitable<void> {
        auto seen = co_await cached.list();
        auto fresh = co_await sql->list();
        EXPECT_EQ(seen, fresh) << "topology rules after " << step;
        EXPECT_EQ(fresh.size(), count) << step;
      };
      co_await check("nothing", 0);
      TopologyRule rule;
      rule.id = uuid("c1000000-0000-4000-8000-000000000001");
      rule.name = "lldp";
      rule.my_key_expression = "facts.sys_name";
      rule.watched_metrics = std::vector<std::string>{"lldp_peers"};
      co_await cached.save(rule);
      co_await check("create", 1);
      rule.enabled = false;
      // The update takes a value away instead of changing it, so an optional field has to be
      // cleared in the table too.
      rule.watched_metrics.reset();
      co_await cached.save(rule);
      co_await check("update", 1);
      co_await cached.remove(rule.id);
      co_await check("delete", 0);
    }
    {
      auto sql = SqlMaintenanceWindowStore::create(db);
      CachingMaintenanceWindowStore cached(sql);
      auto check = [&](std::string_view step, std::size_t count) -> db::awaitable<void> {
        auto seen = co_await cached.list();
        auto fresh = co_await sql->list();
        EXPECT_EQ(seen, fresh) << "maintenance windows after " << step;
        EXPECT_EQ(fresh.size(), count) << step;
      };
      co_await check("nothing", 0);
      MaintenanceWindow window;
      window.id = uuid("c1000000-0000-4000-8000-000000000002");
      window.name = "core upgrade";
      window.starts_at = db::Timestamp(std::chrono::seconds(1'800'000'000));
      // 7200 seconds after the start, a window of two hours; the update below moves the end to
      // 10800 seconds, three hours.
      window.ends_at = db::Timestamp(std::chrono::seconds(1'800'007'200));
      window.profiles = {"cisco-ios"};
      co_await cached.save(window);
      co_await check("create", 1);
      window.ends_at = db::Timestamp(std::chrono::seconds(1'800'010'800));
      window.profiles.clear();
      co_await cached.save(window);
      co_await check("update", 1);
      co_await cached.remove(window.id);
      co_await check("delete", 0);
    }
    {
      auto sql = SqlSettingsStore::create(db, nullptr);
      CachingSettingsStore cached(sql);
      // Both cached documents are compared at each step, as each has its own cache. There is no
      // delete step, because the settings interface offers reading and writing alone.
      auto check = [&](std::string_view step) -> db::awaitable<void> {
        auto intervals = co_await cached.get_poll_intervals();
        auto fresh_intervals = co_await sql->get_poll_intervals();
        EXPECT_EQ(intervals, fresh_intervals) << "poll intervals after " << step;
        auto ping = co_await cached.get_ping_config();
        auto fresh_ping = co_await sql->get_ping_config();
        EXPECT_EQ(ping, fresh_ping) << "ping settings after " << step;
      };
      co_await check("nothing");
      PollIntervalsConfig intervals;
      intervals.metric_secs = 30;
      co_await cached.set_poll_intervals(intervals);
      PingConfig ping;
      ping.retries = 3;
      co_await cached.set_ping_config(ping);
      co_await check("create");
      intervals.metric_secs = 45;
      co_await cached.set_poll_intervals(intervals);
      // `retries` keeps its 3 from the first write, since a write stores the whole document and
      // not just the changed field.
      ping.timeout_ms = 500;
      co_await cached.set_ping_config(ping);
      co_await check("update");
      // Besides the stored document, the variant that fills in defaults must show the new value as
      // well.
      const auto with_defaults = co_await cached.poll_intervals();
      EXPECT_EQ(with_defaults.metric_secs, 45u);
      const auto ping_with_defaults = co_await cached.ping_config();
      EXPECT_EQ(ping_with_defaults.timeout_ms, 500u);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, CachingStoresTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace read_cache_test
}  // namespace corvantis::config_store
