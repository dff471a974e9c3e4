/*
 * Runs the group alert rule store against Postgres, MySQL and SQLite, each test on a fresh
 * database. Two tests migrate the schema first and check round trips, deletes and resaves; the
 * third leaves the schema out to force a failure. The rule helper builds the values that are saved
 * and later compared whole with what the store returns.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "config_store/group_alert_rules.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in GroupAlertRule's own
// namespace, outside the anonymous one below. The id is not printed: two rules that differ only
// there look alike in a failure message.
void PrintTo(const GroupAlertRule& r, std::ostream* os) {
  *os << "{" << r.name << ", enabled=" << r.enabled << ", cause=" << r.cause_expression
      << ", effect=" << r.effect_expression << "}";
}

namespace {

using db::Backend;
using db::testing::run;

db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

const db::Uuid kUplink = uuid("c0000000-0000-4000-8000-000000000001");
const db::Uuid kPower = uuid("c0000000-0000-4000-8000-000000000002");
const db::Uuid kMissing = uuid("c0000000-0000-4000-8000-0000000000ff");

using db::testing::quiet;

GroupAlertRule rule(db::Uuid id, std::string name, bool enabled = true) {
  GroupAlertRule r;
  r.id = id;
  r.name = std::move(name);
  r.enabled = enabled;
  r.cause_expression = R"(name == "device_down")";
  r.effect_expression = R"(level == "critical")";
  return r;
}

class GroupAlertRuleStoreTest : public ::testing::TestWithParam<Backend> {};

TEST_P(GroupAlertRuleStoreTest, SaveListGetAndDelete) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlGroupAlertRuleStore store(db);
    EXPECT_TRUE((co_await store.list()).empty());

    // Names are not unique, and disabled rules are listed too.
    const auto uplink = rule(kUplink, "upstream down");
    const auto power = rule(kPower, "upstream down", false);
    co_await store.save(uplink);
    co_await store.save(power);
    auto all = co_await store.list();
    // The store promises no order, so sort by id before comparing; kUplink ends in 01 and comes
    // before kPower, ending in 02.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(all, (std::vector<GroupAlertRule>{uplink, power}));
    EXPECT_EQ(co_await store.get(kPower), power);

    EXPECT_FALSE((co_await store.get(kMissing)).has_value());
    // Removing an id that was never saved must not throw, and must leave the other rows alone: two
    // saved less kUplink gives the one row counted below.
    co_await store.remove(kMissing);
    co_await store.remove(kUplink);
    EXPECT_FALSE((co_await store.get(kUplink)).has_value());
    EXPECT_EQ((co_await store.list()).size(), 1u);
  });
}

TEST_P(GroupAlertRuleStoreTest, ResavingReplacesEveryFieldAndKeepsCreatedAt) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlGroupAlertRuleStore store(db);
    const auto long_ago = db::Timestamp(std::chrono::seconds(1'700'000'000));
    // Inserted by hand because save stamps the current time itself and could not produce an old
    // created_at.
    db::Statement old("INSERT INTO group_alert_rules (id, name, cause_expression, effect_expression, enabled, "
                      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Values are bound in the order of the column list, so `enabled` comes fifth, ahead of the two
    // times.
    old.bind(kUplink).bind("old").bind("true").bind("true").bind(true).bind(long_ago).bind(long_ago);
    co_await db.execute(std::move(old));

    // Name, flag and both expressions all differ from the seeded row, so a column left out of the
    // upsert's update list would show up in the comparison.
    auto changed = rule(kUplink, "renamed", false);
    co_await store.save(changed);
    co_await store.save(changed);  // a save that changes nothing is no error
    EXPECT_EQ(co_await store.get(kUplink), changed);
    db::Statement times("SELECT created_at, updated_at FROM group_alert_rules WHERE id = ?");
    times.bind(kUplink);
    auto row = co_await db.query_one(std::move(times));
    EXPECT_EQ(row.get<db::Timestamp>(std::size_t{0}), long_ago);
    EXPECT_GT(row.get<db::Timestamp>(std::size_t{1}), long_ago);
    EXPECT_EQ((co_await store.list()).size(), 1u);
  });
}

TEST_P(GroupAlertRuleStoreTest, DatabaseFailuresPassUnchanged) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());  // no schema
    SqlGroupAlertRuleStore store(db);
    // Stays empty if save does not throw, so the size check below fails in that case too.
    std::vector<std::string> chain;
    try {
      co_await store.save(rule(kUplink, "x"));
    } catch (const db::DatabaseError& e) {
      chain = e.chain();
    }
    EXPECT_EQ(chain.size(), 1u) << "no context is added";
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupAlertRuleStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace
}  // namespace corvantis::config_store
