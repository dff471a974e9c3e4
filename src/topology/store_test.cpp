/*
 * Checks the SQL topology store against Postgres, MySQL and SQLite with the same test bodies. For
 * each test a fresh database is migrated and filled with two rules, and then the body gets the
 * store and the database. The body drives the store through its interface and checks either the
 * edges it returns or the raw rows, which a helper prints as one sorted line. The tests cover
 * replacing a report, reading edges and neighbours with overrides, and deleting by device and by
 * rule.
 */
#include "topology/store.hpp"

#include <gtest/gtest.h>

#include "config_store/topology_rules.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::topology {
namespace store_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;

// The first letter becomes the rule's id in with_store, so a name added here needs a first letter
// of its own.
constexpr const char* kRules[] = {"lldp", "cdp"};

// Builds a recognisable id: the number is its first byte, so ids sort by number and rows() can
// print the number back. It must fit in one byte.
Uuid d(int n) {
  Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n);
  u.data[15] = 1;
  return u;
}

// No brace-initialised temporaries inside co_await expressions (g++ 12 destroys them twice).
// "B,C" → {"B", "C"}; "" → {}. Written as text because initializer lists inside coroutines
// trip g++ 12.
std::vector<std::string> keys(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma the position is npos and substr takes the whole rest. "B,C" gives B, then C;
    // a repeated name, as in "X,X", is kept twice, which one test needs.
    out.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return out;
}

class TopologyStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  template <class F>
  void with_store(F&& body) {
    boost::asio::io_context io;
    CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
    // The store and database live in this coroutine's frame, and the body is awaited inside it, so
    // the references it gets stay valid until it ends.
    run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect(url, quiet());
      // The tables come from the migrations, so this has to run before the rules are saved.
      co_await migration::run_pending(database);
      auto rules = config_store::SqlTopologyRuleStore::create(database);
      for (const char* name : kRules) {
        config_store::TopologyRule r;
        r.id = boost::uuids::uuid{};
        r.id.data[0] = static_cast<std::uint8_t>(name[0]);
        r.name = name;
        r.my_key_expression = "facts.ip";
        co_await rules->save(r);
      }
      auto store = SqlTopologyStore::create(database);
      co_await body(*store, database);
    });
  }

  // "device:key:rank" of the rule's key rows and "claimer>key" of its claims, sorted.
  static db::awaitable<std::string> rows(db::Database& db, std::string rule) {
    // Reads the tables directly, so that rows which form no edge, such as a claim of an unknown
    // key, are visible too.
    std::vector<std::string> out;
    db::Statement k("SELECT device_id, my_key, " + db.dialect().quote("rank") +
                    " FROM topology_device_keys WHERE rule_name = ?");
    k.bind(rule);
    for (const auto& r : co_await db.query(std::move(k))) {
      auto rank = r.get<std::optional<double>>(std::size_t{2});
      // The rank is cut to a whole number for printing (2.0 becomes "2"), so tests should use
      // whole ranks. An empty key leaves nothing between the colons, as in "2::-".
      out.push_back(std::to_string(r.get<Uuid>(std::size_t{0}).data[0]) + ":" + r.get<std::string>(std::size_t{1}) + ":" +
                    (rank ? std::to_string(static_cast<int>(*rank)) : "-"));
    }
    db::Statement c("SELECT claimer_device_id, claimed_key FROM topology_claims WHERE rule_name = ?");
    c.bind(rule);
    for (const auto& r : co_await db.query(std::move(c)))
      out.push_back(std::to_string(r.get<Uuid>(std::size_t{0}).data[0]) + ">" + r.get<std::string>(std::size_t{1}));
    // The queries have no ORDER BY, so sorting makes the text the same on each backend. ':' sorts
    // before '>', which puts a device's key row ahead of its claims. Each entry ends in a space,
    // also the last.
    std::ranges::sort(out);
    std::string joined;
    for (const auto& r : out) joined += r + " ";
    co_return joined;
  }
};

TEST_P(TopologyStoreTest, RecordReplacesWhatADeviceReported) {
  with_store([&](TopologyStore& store, db::Database& db) -> db::awaitable<void> {
    co_await store.record_device_topology("lldp", d(1), std::string("A"), keys("B,C"), 2.0);
    // An empty text is still a key and gets a row, unlike the missing key at the end of this test.
    co_await store.record_device_topology("lldp", d(2), std::string(""), keys(""), std::nullopt);
    EXPECT_EQ(co_await rows(db, "lldp"), "1:A:2 1>B 1>C 2::- ");

    // The second report replaces key, rank and claims.
    co_await store.record_device_topology("lldp", d(1), std::string("A2"), keys("C"), std::nullopt);
    EXPECT_EQ(co_await rows(db, "lldp"), "1:A2:- 1>C 2::- ");

    // A key repeated in the claims is refused, and the previous report stays whole.
    bool refused = false;
    try {
      co_await store.record_device_topology("lldp", d(1), std::string("A3"), keys("X,X"), 1.0);
    } catch (const db::DatabaseError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // The new key A3 and the removal of claim C came before the refused insert, so the unchanged
    // rows show that the whole transaction was undone.
    EXPECT_EQ(co_await rows(db, "lldp"), "1:A2:- 1>C 2::- ");

    // No key: key row and claims go, whatever claims came with it.
    co_await store.record_device_topology("lldp", d(1), std::nullopt, keys("Q"), 3.0);
    // Device 2 is untouched, so the removal was limited to the reporting device.
    EXPECT_EQ(co_await rows(db, "lldp"), "2::- ");
  });
}

TEST_P(TopologyStoreTest, EdgesNeighborsAndOverrides) {
  with_store([&](TopologyStore& store, db::Database&) -> db::awaitable<void> {
    // Devices 1 and 2 claim each other, while 3 is claimed by 1 and claims nobody. That gives a
    // confirmed edge 1-2 and an unconfirmed edge 1-3.
    co_await store.record_device_topology("lldp", d(1), std::string("A"), keys("B,C"), 1.0);
    co_await store.record_device_topology("lldp", d(2), std::string("B"), keys("A"), 2.0);
    co_await store.record_device_topology("lldp", d(3), std::string("C"), keys(""), 2.0);

    auto edges = co_await store.edges("lldp");
    // The plain ASSERT macros contain a return statement, which a coroutine does not allow. This
    // check guards the indexing below.
    CORVANTIS_CO_ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].device_b, d(2));
    EXPECT_TRUE(edges[0].confirmed);
    // Device 1 has rank 1 and device 2 has rank 2; the lower number is expected upstream.
    EXPECT_EQ(edges[0].upstream_device_id, d(1));
    EXPECT_FALSE(edges[1].confirmed);

    // Given in either order, one row; a third device is refused before any statement.
    co_await store.set_hierarchy_override("lldp", d(2), d(1), d(1));
    // This second call replaces the first and names device 2, against the ranks, so the later
    // check can tell an override from the ranking.
    co_await store.set_hierarchy_override("lldp", d(1), d(2), d(2));
    std::string refusal;
    try {
      co_await store.set_hierarchy_override("lldp", d(1), d(2), d(3));
    } catch (const Error& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, "upstream_device_id must be one of the two devices in the edge");
    auto seen = co_await store.neighbors("lldp", d(2));
    CORVANTIS_CO_ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].neighbor_device_id, d(1));
    EXPECT_EQ(seen[0].upstream_device_id, d(2));
    EXPECT_TRUE(seen[0].direction_overridden);
    // Device 1 is in both edges, and its views follow the edge order: neighbour 2, then 3.
    auto from_one = co_await store.neighbors("lldp", d(1));
    CORVANTIS_CO_ASSERT_EQ(from_one.size(), 2u);
    EXPECT_EQ(from_one[1].neighbor_device_id, d(3));
    EXPECT_TRUE((co_await store.neighbors("lldp", d(9))).empty());
    EXPECT_TRUE((co_await store.edges("nope")).empty());

    co_await store.clear_hierarchy_override("lldp", d(2), d(1));
    co_await store.clear_hierarchy_override("lldp", d(2), d(1));  // none left: still fine
    edges = co_await store.edges("lldp");
    EXPECT_FALSE(edges[0].direction_overridden);
    // With the override gone, the direction comes from the ranks again.
    EXPECT_EQ(edges[0].upstream_device_id, d(1));
  });
}

TEST_P(TopologyStoreTest, DeletingADeviceOrARule) {
  with_store([&](TopologyStore& store, db::Database& db) -> db::awaitable<void> {
    for (const char* rule : kRules) {
      co_await store.record_device_topology(rule, d(1), std::string("A"), keys("B"), std::nullopt);
      co_await store.record_device_topology(rule, d(2), std::string("B"), keys("A"), std::nullopt);
      co_await store.set_hierarchy_override(rule, d(1), d(2), d(1));
      // Device 3 has reported nothing, so this pair is no edge. Device 2 is the higher end of 1-2
      // and the lower end of 2-3, so deleting it has to match both columns.
      co_await store.set_hierarchy_override(rule, d(2), d(3), d(3));
    }
    co_await store.delete_device_topology(d(2));
    // The other device's claim of the deleted device's key stays, and makes no edge.
    EXPECT_EQ(co_await rows(db, "cdp"), "1:A:- 1>B ");
    EXPECT_TRUE((co_await store.edges("lldp")).empty());
    // Read without a rule filter, so the overrides of both rules must be gone.
    auto overrides = co_await db.query("SELECT rule_name FROM topology_hierarchy_overrides");
    EXPECT_TRUE(overrides.empty());

    // Fills all three tables for one rule again, so that deleting the rule has something to remove
    // from each.
    co_await store.record_device_topology("cdp", d(2), std::string("B"), keys("A"), std::nullopt);
    co_await store.set_hierarchy_override("cdp", d(1), d(2), d(2));
    co_await store.delete_rule_topology("cdp");
    EXPECT_EQ(co_await rows(db, "cdp"), "");
    EXPECT_TRUE((co_await db.query("SELECT rule_name FROM topology_hierarchy_overrides")).empty());
    // The other rule keeps its rows, which shows that the deletion was limited by rule name.
    EXPECT_EQ(co_await rows(db, "lldp"), "1:A:- 1>B ");
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, TopologyStoreTest, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace store_test
}  // namespace corvantis::topology
