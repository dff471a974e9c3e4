/*
 * Runs the SQL rule store against Postgres, MySQL and SQLite. Each test makes a fresh database,
 * connects, runs the migrations and only then builds the store, as the table and its unique name
 * index must exist first. The test bodies are coroutines driven by run, so their checks are the
 * non-fatal EXPECT kind: ASSERT leaves with a plain return, which a coroutine does not allow.
 */
#include "config_store/topology_rules.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {

// Readable failure output.
void PrintTo(const TopologyRule& r, std::ostream* os) {
  *os << "{" << r.name << ", enabled=" << r.enabled << ", key=" << r.my_key_expression
      << ", claimed=" << r.claimed_neighbors_expression.value_or("<none>")
      << ", rank=" << r.rank_expression.value_or("<none>") << ", watched=";
  // Absent prints a marker while an empty list prints nothing, so the two can be told apart in a
  // failure.
  if (!r.watched_metrics) {
    *os << "<none>";
  } else {
    for (const auto& m : *r.watched_metrics) *os << m << ";";
  }
  *os << "}";
}

namespace topology_rules_test {

using db::Backend;
using db::testing::run;

db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

const db::Uuid kLldp = uuid("b0000000-0000-4000-8000-000000000001");
const db::Uuid kCdp = uuid("b0000000-0000-4000-8000-000000000002");
const db::Uuid kMissing = uuid("b0000000-0000-4000-8000-0000000000ff");

using db::testing::quiet;

// The smallest rule the tests save: the optional fields stay absent and enabled keeps its default
// of true.
TopologyRule rule(db::Uuid id, std::string name) {
  TopologyRule r;
  r.id = id;
  r.name = std::move(name);
  r.my_key_expression = "facts.sys_name";
  return r;
}

// Sorted because list gives rows in the database's order, which may differ between backends.
std::vector<std::string> names_of(std::vector<TopologyRule> rules) {
  std::vector<std::string> out;
  for (auto& r : rules) out.push_back(std::move(r.name));
  std::sort(out.begin(), out.end());
  return out;
}

class TopologyRuleStoreTest : public ::testing::TestWithParam<Backend> {};

TEST_P(TopologyRuleStoreTest, RulesReadBackAsSaved) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlTopologyRuleStore store(db);
    EXPECT_TRUE((co_await store.list()).empty());

    // watched_metrics: absent, empty and two names stay three different answers.
    struct Case {
      std::optional<std::vector<std::string>> watched;
      std::optional<std::string> stored;  // the column's text; none for SQL NULL
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {std::vector<std::string>{}, "[]"},
        {std::vector<std::string>{"lldp_rem_sys_name", "if_oper_status"}, R"(["lldp_rem_sys_name","if_oper_status"])"},
    };
    // All rounds save under one id: the first inserts, the later two overwrite. rank_expression
    // goes from absent to set after round 0, and enabled turns false in round 1 and true again in
    // round 2, so the update must carry these columns too.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      auto r = rule(kLldp, "lldp");
      r.watched_metrics = cases[i].watched;
      r.claimed_neighbors_expression = "metrics.lldp_rem_sys_name";
      r.rank_expression = i == 0 ? std::optional<std::string>() : "1";
      r.enabled = i != 1;
      co_await store.save(r);
      auto got = co_await store.get(kLldp);
      EXPECT_EQ(got, r);
      // Reads the column without the store, because get alone could not show what the column
      // really holds.
      db::Statement st("SELECT watched_metrics FROM topology_rules WHERE id = ?");
      st.bind(kLldp);
      auto row = co_await db.query_one(std::move(st));
      auto stored = row.get<std::optional<db::Json>>(std::size_t{0});
      EXPECT_EQ(stored.has_value(), cases[i].stored.has_value());
      if (stored && cases[i].stored) {
        // Compared as parsed JSON, because a database may change the spacing of stored JSON text.
        EXPECT_TRUE(json::parse(stored->text).value() == json::parse(*cases[i].stored).value()) << stored->text;
      }
    }
    // Three saves under one id leave one row.
    EXPECT_EQ((co_await store.list()).size(), 1u);
  });
}

TEST_P(TopologyRuleStoreTest, ATakenNameIsRefusedAndNothingChanges) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlTopologyRuleStore store(db);
    auto lldp = rule(kLldp, "lldp");
    lldp.watched_metrics = std::vector<std::string>{"x"};
    co_await store.save(lldp);
    co_await store.save(rule(kCdp, "cdp"));

    // A new rule under a taken name, and a rename onto a taken name.
    auto thief = rule(kMissing, "lldp");
    thief.my_key_expression = "facts.other";
    // The first would insert a new id and the second would update kCdp, so both paths of the
    // upsert meet the name index.
    const std::vector<TopologyRule> refused{thief, rule(kCdp, "lldp")};
    for (const auto& bad : refused) {
      // Stays empty when nothing is thrown, so a save that goes through fails the comparison
      // below.
      std::optional<db::DatabaseError::Kind> kind;
      try {
        co_await store.save(bad);
      } catch (const db::DatabaseError& e) {
        kind = e.kind();
      }
      EXPECT_EQ(kind, db::DatabaseError::Kind::UniqueViolation);
      EXPECT_EQ(co_await store.get(kLldp), lldp) << "the other rule's row must stay as it was";
      EXPECT_EQ(co_await store.get(kCdp), rule(kCdp, "cdp"));
      EXPECT_FALSE((co_await store.get(kMissing)).has_value());
    }
    const auto got1 = names_of(co_await store.list());
    EXPECT_EQ(got1, (std::vector<std::string>{"cdp", "lldp"}));

    // A rule may keep its own name across saves, and the freed name can be reused.
    co_await store.save(lldp);
    // Removing the row is what frees the name: thief was refused above with this same content and
    // now goes in.
    co_await store.remove(kLldp);
    co_await store.save(thief);
    EXPECT_EQ(co_await store.get(kMissing), thief);
  });
}

// The name generator puts the backend into each test's name, so a failure tells which database it
// came from.
INSTANTIATE_TEST_SUITE_P(Backends, TopologyRuleStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace topology_rules_test
}  // namespace corvantis::config_store
