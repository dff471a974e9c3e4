#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
  if (!r.watched_metrics) {
    *os << "<none>";
  } else {
    for (const auto& m : *r.watched_metrics) *os << m << ";";
  }
  *os << "}";
}

namespace {

using db::Backend;
using db::testing::run;

db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

const db::Uuid kLldp = uuid("b0000000-0000-4000-8000-000000000001");
const db::Uuid kCdp = uuid("b0000000-0000-4000-8000-000000000002");
const db::Uuid kMissing = uuid("b0000000-0000-4000-8000-0000000000ff");
const db::Timestamp kLongAgo = db::Timestamp(std::chrono::seconds(1'700'000'000));

using db::testing::quiet;

TopologyRule rule(db::Uuid id, std::string name) {
  TopologyRule r;
  r.id = id;
  r.name = std::move(name);
  r.my_key_expression = "facts.sys_name";
  return r;
}

struct Times {
  db::Timestamp created_at;
  db::Timestamp updated_at;
};

db::awaitable<Times> times_of(db::Database& db, db::Uuid id) {
  db::Statement st("SELECT created_at, updated_at FROM topology_rules WHERE id = ?");
  st.bind(id);
  auto row = co_await db.query_one(std::move(st));
  co_return Times{row.get<db::Timestamp>(std::size_t{0}), row.get<db::Timestamp>(std::size_t{1})};
}

// A row as an older release or a hand edit left it, `watched` being the column's JSON text.
db::awaitable<void> put_raw(db::Database& db, db::Uuid id, std::string name, std::optional<std::string> watched) {
  db::Statement st(
      "INSERT INTO topology_rules (id, name, my_key_expression, claimed_neighbors_expression, rank_expression, "
      "watched_metrics, enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(id).bind(std::move(name)).bind("facts.sys_name").bind(std::nullopt).bind(std::nullopt);
  if (watched) {
    st.bind(db::Json(std::move(*watched)));
  } else {
    st.bind(db::Null{db::ValueKind::Json});
  }
  st.bind(true).bind(kLongAgo).bind(kLongAgo);
  co_await db.execute(std::move(st));
}

template <class F>
db::awaitable<std::string> failure_of(F f) {
  std::string message;
  try {
    co_await f();
  } catch (const Error& e) {
    message = e.message();
  }
  co_return message;
}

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
      db::Statement st("SELECT watched_metrics FROM topology_rules WHERE id = ?");
      st.bind(kLldp);
      auto row = co_await db.query_one(std::move(st));
      auto stored = row.get<std::optional<db::Json>>(std::size_t{0});
      EXPECT_EQ(stored.has_value(), cases[i].stored.has_value());
      if (stored && cases[i].stored) {
        EXPECT_TRUE(json::parse(stored->text).value() == json::parse(*cases[i].stored).value()) << stored->text;
      }
    }
    EXPECT_EQ((co_await store.list()).size(), 1u);
  });
}

TEST_P(TopologyRuleStoreTest, ResavingReplacesEveryFieldAndKeepsCreatedAt) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlTopologyRuleStore store(db);
    co_await put_raw(db, kLldp, "lldp", R"(["a"])");
    db::Statement fill("UPDATE topology_rules SET rank_expression = 'facts.rank', "
                       "claimed_neighbors_expression = 'metrics.peers' WHERE id = ?");
    fill.bind(kLldp);
    co_await db.execute(std::move(fill));

    auto r = rule(kLldp, "lldp-renamed");
    r.my_key_expression = "facts.ip";
    r.enabled = false;
    co_await store.save(r);  // both optional expressions and the metrics left out
    EXPECT_EQ(co_await store.get(kLldp), r);
    const auto t = co_await times_of(db, kLldp);
    EXPECT_EQ(t.created_at, kLongAgo);
    EXPECT_GT(t.updated_at, kLongAgo);
    db::Statement raw("SELECT claimed_neighbors_expression, rank_expression, watched_metrics FROM topology_rules");
    auto row = co_await db.query_one(std::move(raw));
    EXPECT_TRUE(row.is_null(std::size_t{0}) && row.is_null(std::size_t{1}) && row.is_null(std::size_t{2}));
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
    const std::vector<TopologyRule> refused{thief, rule(kCdp, "lldp")};
    for (const auto& bad : refused) {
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
    co_await store.remove(kLldp);
    co_await store.save(thief);
    EXPECT_EQ(co_await store.get(kMissing), thief);
  });
}

TEST_P(TopologyRuleStoreTest, AWatchedMetricsColumnThatIsNotAListOfNamesFailsTheRead) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlTopologyRuleStore store(db);
    co_await put_raw(db, kCdp, "cdp", std::nullopt);
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"a": 1})", "invalid type: map, expected a sequence"},
        {"null", "invalid type: unit value, expected a sequence"},
        {"[1, 2]", "invalid type: integer `1`, expected a string"},
        {R"(["ok", null])", "invalid type: unit value, expected a string"},
        {R"("if_oper_status")", "invalid type: string \"if_oper_status\", expected a sequence"},
    };
    for (const auto& [stored, message] : cases) {
      SCOPED_TRACE(stored);
      co_await put_raw(db, kLldp, "lldp", stored);
      EXPECT_EQ(co_await failure_of([&] { return store.get(kLldp); }), message);
      EXPECT_EQ(co_await failure_of([&] { return store.list(); }), message);
      auto good = co_await store.get(kCdp);
      EXPECT_TRUE(good && !good->watched_metrics);
      co_await store.remove(kLldp);
    }
  });
}

TEST_P(TopologyRuleStoreTest, MissingRowsAndDatabaseFailures) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    SqlTopologyRuleStore store(db);
    // No schema yet: the database's error comes through with no context added.
    std::vector<std::string> chain;
    try {
      co_await store.list();
    } catch (const db::DatabaseError& e) {
      chain = e.chain();
    }
    EXPECT_EQ(chain.size(), 1u);

    co_await migration::run_pending(db);
    EXPECT_FALSE((co_await store.get(kMissing)).has_value());
    co_await store.remove(kMissing);
    EXPECT_FALSE((co_await store.get(kMissing)).has_value());
    co_await store.save(rule(kLldp, "lldp"));
    co_await store.remove(kLldp);
    EXPECT_TRUE((co_await store.list()).empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, TopologyRuleStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace
}  // namespace corvantis::config_store
