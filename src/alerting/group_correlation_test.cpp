/*
 * Checks how an alert is traced to an earlier alert on an upstream device. The first tests call
 * the cause search and the upstream index directly, with hand-built alerts and edges. The fixture
 * tests then run a whole correlator over rules and edges held in memory and alerts held in a
 * SQLite database. There a test stores its alerts first, changes the in-memory rules or moves the
 * hand-driven clock, correlates one activation, and checks the result, the number of listings and
 * the log lines.
 */
#include "alerting/group_correlation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "alerting/group_test_support.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"

namespace corvantis::alerting {
namespace group_correlation_test {

using namespace testing;
using std::chrono::seconds;
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));

// Ids compare byte by byte from the front, so id(49) < id(50) < id(51) and the tie-break cases can
// be read off the numbers. Only the low eight bits of n count: 256 would give the same id as 0.
Uuid id(int n) {
  Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n);
  u.data[15] = 0x11;
  return u;
}
const Uuid kUp = id(0xa0);
const Uuid kUp2 = id(0xa1);
const Uuid kDown = id(0xb0);

// The address ends in the first byte of the device id, so kUp (0xa0) becomes 10.0.0.160. Both
// times start equal; the tests vary only first_seen, which orders cause and effect.
Alert alert(int n, Uuid device, std::string name, TimePoint first_seen,
            alerts::AlertLevel level = alerts::AlertLevel::Critical) {
  Alert a;
  a.id = id(n);
  a.device_id = device;
  a.device_ip = "10.0.0." + std::to_string(device.data[0]);
  a.name = std::move(name);
  a.level = level;
  a.message = "m";
  a.first_seen = a.last_seen = first_seen;
  return a;
}

// Each case asks which of the listed upstream alerts, if any, is the cause of one fixed effect. A
// candidate must come before the effect in (first_seen, id) order, and one rule must accept both
// the candidate and the effect.
TEST(FindUpstreamCause, CandidatesRulesAndTheWinner) {
  auto engine = dsl::build_group_alert_engine();
  // Ten seconds after kT0 leaves room for causes before, at and after this moment, and id 50 lies
  // between the 49 and 51 used for the same-instant cases.
  const auto effect = alert(50, kDown, "if_down", kT0 + seconds(10));
  const auto down_rule = group_rule(R"(name == "device_down" && level == "critical")", R"(name == "if_down")");
  // Calls something that cannot be evaluated. It stands ahead of facts_rule in its case, so the
  // expected match shows that an evaluation error counts as no match and does not end the search.
  const auto broken = group_rule("name.nothing()", "true");
  const auto facts_rule = group_rule(R"(facts.site == "x")", "true");
  struct Case {
    const char* what;
    std::vector<Alert> upstream_alerts;
    std::vector<config_store::GroupAlertRule> rules;
    // Number of the expected cause, turned into an id in the loop; empty when no alert qualifies.
    std::optional<int> want;
  };
  // facts_rule reads facts.site, which the plain alert() helper does not set, so the candidate of
  // that case gets it here.
  auto with_facts = [](Alert a) {
    a.facts = json::parse(R"({"site":"x"})").value();
    return a;
  };
  const std::vector<Case> cases = {
      {"an earlier matching alert", {alert(60, kUp, "device_down", kT0)}, {down_rule}, 60},
      {"no rules", {alert(60, kUp, "device_down", kT0)}, {}, std::nullopt},
      {"a later alert is no cause", {alert(10, kUp, "device_down", kT0 + seconds(11))}, {down_rule}, std::nullopt},
      {"same instant, smaller id", {alert(49, kUp, "device_down", kT0 + seconds(10))}, {down_rule}, 49},
      {"same instant, equal id", {alert(50, kUp, "device_down", kT0 + seconds(10))}, {down_rule}, 50},
      {"same instant, greater id", {alert(51, kUp, "device_down", kT0 + seconds(10))}, {down_rule}, std::nullopt},
      {"level word", {alert(60, kUp, "device_down", kT0, alerts::AlertLevel::Warning)}, {down_rule}, std::nullopt},
      {"effect side false", {alert(60, kUp, "device_down", kT0)}, {group_rule("true", R"(name == "x")")},
       std::nullopt},
      {"a failing rule does not stop a later one", {with_facts(alert(60, kUp, "any", kT0))}, {broken, facts_rule}, 60},
      {"non-boolean is false", {alert(60, kUp, "any", kT0)}, {group_rule("1", "true")}, std::nullopt},
      {"earliest wins, then smallest id",
       {alert(70, kUp, "device_down", kT0 + seconds(2)), alert(62, kUp, "device_down", kT0 + seconds(1)),
        alert(61, kUp, "device_down", kT0 + seconds(1))},
       {down_rule},
       61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AlertsByDevice listed;
    // All candidates of a case belong to kUp, the one device passed as upstream, so a missing
    // match comes from time, id or rules and not from the device.
    listed[kUp] = c.upstream_alerts;
    auto got = find_upstream_cause(effect, {kUp}, listed, c.rules, *engine);
    EXPECT_EQ(got, c.want ? std::optional<Uuid>(id(*c.want)) : std::nullopt);
  }
  // Only the devices named upstream are searched.
  AlertsByDevice elsewhere;
  // The same alert matched in the first case; here it is listed under kUp2 while only kUp is
  // searched.
  elsewhere[kUp2] = {alert(60, kUp2, "device_down", kT0)};
  EXPECT_EQ(find_upstream_cause(effect, {kUp}, elsewhere, {down_rule}, *engine), std::nullopt);
}

TEST(FindUpstreamCause, TimesCompareAtTheStoresPrecision) {
  // The effect still in memory carries nanoseconds its stored copy has lost; a cause stored at
  // the same microsecond with a greater id must be judged alike in both.
  auto engine = dsl::build_group_alert_engine();
  const auto rule = group_rule("true", "true");
  // At microsecond precision the extra 500 ns vanish and both alerts fall on kT0. The ids then
  // decide, and 60 is greater than 50, so there is no cause. At nanosecond precision the cause is
  // truly earlier and its id no longer matters.
  const auto in_memory = alert(50, kDown, "e", kT0 + std::chrono::nanoseconds(500));
  AlertsByDevice listed;
  listed[kUp] = {alert(60, kUp, "c", kT0)};
  EXPECT_EQ(find_upstream_cause(in_memory, {kUp}, listed, {rule}, *engine, std::chrono::microseconds(1)),
            std::nullopt);
  EXPECT_EQ(find_upstream_cause(in_memory, {kUp}, listed, {rule}, *engine, std::chrono::nanoseconds(1)), id(60));
  // Whole seconds (MariaDB): 0.9 s later is the same second.
  const auto later = alert(50, kDown, "e", kT0 + std::chrono::milliseconds(900));
  // At whole seconds, 0.1 s and 0.9 s are the same instant, and id 40 is below 50, so the alert
  // still counts as the cause.
  listed[kUp] = {alert(40, kUp, "c", kT0 + std::chrono::milliseconds(100))};
  EXPECT_EQ(find_upstream_cause(later, {kUp}, listed, {rule}, *engine, seconds(1)), id(40));
}

// The index maps a device to the devices directly above it, merged over the edge lists of several
// topology rules.
TEST(UpstreamIndex, DistinctUpstreamsInOrderOfFirstAppearance) {
  // kDown first gets kUp; the edge to kUp2 without an upstream adds nothing. The second list adds
  // kUp2 and repeats kUp, which is dropped. kUp itself sits below kUp2, while nothing is above
  // kUp2, so that one has no entry at all.
  const auto index = build_upstream_index({
      {edge(kUp, kDown, kUp), edge(kUp2, kDown, std::nullopt), edge(kUp, kUp2, kUp2)},
      {edge(kUp2, kDown, kUp2), edge(kUp, kDown, kUp)},
  });
  EXPECT_EQ(index.at(kDown), (std::vector<Uuid>{kUp, kUp2}));
  EXPECT_EQ(index.at(kUp), (std::vector<Uuid>{kUp2}));
  EXPECT_FALSE(index.contains(kUp2));
}

// Holds a correlator whose topology is one enabled edge, kUp above kDown. Rules, edges and clock
// are shared with the correlator through pointers or a reference to the fixture, so a test can
// change them between two activations.
class CorrelatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      auto database = co_await migration::testing::connect_migrated_sqlite(tmp_.path / "t.db");
      sql_ = alerts::SqlAlertStore::create(database);
    });
    alerts_ = std::make_shared<SuppressionStore>(sql_);
    // The disabled "off" rule has an edge of its own. Were it read, edge_reads would be 2 after
    // the first refresh, not 1.
    topology_rules_->rules = {topology_rule("lldp"), topology_rule("off", false)};
    topology_->edges_by_rule["lldp"] = {edge(kUp, kDown, kUp)};
    topology_->edges_by_rule["off"] = {edge(kUp2, kDown, kUp2)};
    // The second rule would match any pair of alerts; it is disabled, so a correlator that
    // overlooked the flag would suppress too much.
    group_rules_->rules = {group_rule(R"(name == "device_down")", "true"), group_rule("true", "true", false)};
    CorrelatorOptions options;
    // Reads clock_ anew at each call, so adding to clock_ ages the snapshot without real waiting.
    options.clock = [this] { return clock_; };
    correlator_ = std::make_shared<SnapshotCorrelator>(topology_rules_, topology_, group_rules_, alerts_, options);
  }

  // Goes to the SQL store directly, past the wrapper that counts listings, so the counter reflects
  // the correlator's own queries.
  void store(const Alert& a) {
    db::testing::run(io_, [&]() -> db::awaitable<void> { co_await sql_->upsert_alert(a); });
  }
  GroupAlertCorrelator::Result correlate(const Alert& a) {
    GroupAlertCorrelator::Result r{};
    db::testing::run(io_, [&]() -> db::awaitable<void> { r = co_await correlator_->correlate_activation(a); });
    return r;
  }
  // The alert must have been stored before, since the lookup result is dereferenced without a
  // test.
  std::optional<Uuid> suppressed_by(const Uuid& alert_id) {
    std::optional<Uuid> out;
    db::testing::run(io_, [&]() -> db::awaitable<void> { out = (co_await sql_->get_alert(alert_id))->suppressed_by_alert_id; });
    return out;
  }

  boost::asio::io_context io_;
  db::testing::TempDir tmp_;
  alerts::AlertStoreHandle sql_;
  std::shared_ptr<SuppressionStore> alerts_;
  std::shared_ptr<MemoryTopologyRules> topology_rules_ = std::make_shared<MemoryTopologyRules>();
  std::shared_ptr<MemoryTopology> topology_ = std::make_shared<MemoryTopology>();
  std::shared_ptr<MemoryGroupRules> group_rules_ = std::make_shared<MemoryGroupRules>();
  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1)};
  std::shared_ptr<SnapshotCorrelator> correlator_;
};

TEST_F(CorrelatorTest, ActivationSuppressedByAnUpstreamCauseThatArrivesLate) {
  const auto cause = alert(1, kUp, "device_down", kT0);
  const auto effect = alert(2, kDown, "if_down", kT0 + seconds(1));
  // The effect is stored before it is correlated, because the suppression is written to its stored
  // record and read back from there below.
  store(effect);
  logging::Capture capture;
  // The cause reaches the store 50 ms after the correlation started: a later attempt sees it.
  GroupAlertCorrelator::Result result{};
  db::testing::run(io_, [&]() -> db::awaitable<void> {
    // The store has no cause when the correlation begins. The detached task adds it while the
    // correlation waits between attempts, so a single look at the alerts would end in
    // NotSuppressed.
    boost::asio::co_spawn(
        io_,
        [&]() -> awaitable<void> {
          boost::asio::steady_timer t(io_, std::chrono::milliseconds(50));
          co_await t.async_wait(boost::asio::use_awaitable);
          co_await sql_->upsert_alert(cause);
        },
        boost::asio::detached);
    result = co_await correlator_->correlate_activation(effect);
  });
  EXPECT_EQ(result, GroupAlertCorrelator::Result::Suppressed);
  EXPECT_EQ(suppressed_by(effect.id), cause.id);
  auto held = capture.find(
      "reactive group correlation: activation suppressed by an upstream cause — notification dispatch held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].field("root_id"), std::optional<std::string>(boost::uuids::to_string(cause.id)));
  // Disabled topology rules are not read.
  EXPECT_EQ(topology_->edge_reads, 1);

  // A device with no upstream, or no cause within six attempts: not suppressed.
  const auto lone = alert(3, kUp, "device_down", kT0 + seconds(2));
  store(lone);
  // Drops the listings made by the first part. kUp has nothing above it, so the correlator can
  // answer without listing any alerts.
  alerts_->listings = 0;
  EXPECT_EQ(correlate(lone), GroupAlertCorrelator::Result::NotSuppressed);
  EXPECT_EQ(alerts_->listings, 0);
  group_rules_->rules = {group_rule(R"(name == "nothing")", "true")};
  // The rule change above takes effect only with a new snapshot, and one is built once the old one
  // is 60 s old.
  clock_ += seconds(60);
  const auto other = alert(4, kDown, "cpu", kT0 + seconds(3));
  store(other);
  EXPECT_EQ(correlate(other), GroupAlertCorrelator::Result::NotSuppressed);
  // One listing per attempt: kDown has an upstream and an enabled rule exists, but no alert is
  // named "nothing", so all six attempts are used up.
  EXPECT_EQ(alerts_->listings, 6);
}

// Follows one correlator through the life of its snapshot: first build, reuse, expiry, a failed
// rebuild and a rebuild with one unreadable topology rule.
TEST_F(CorrelatorTest, SnapshotAgeAndFailedRefreshes) {
  const auto cause = alert(1, kUp, "device_down", kT0);
  store(cause);
  group_rules_->rules.clear();
  const auto first = alert(2, kDown, "if_down", kT0 + seconds(1));
  store(first);
  // The initial snapshot is always refreshed; without an enabled rule nothing is listed.
  EXPECT_EQ(correlate(first), GroupAlertCorrelator::Result::NotSuppressed);
  EXPECT_EQ(alerts_->listings, 0);
  ASSERT_TRUE(correlator_->snapshot()->built_at);

  // A rule added later is seen only once the snapshot is 60 s old.
  group_rules_->rules = {group_rule("true", "true")};
  // At 59 s the snapshot without rules is still in use, so nothing can be suppressed; one second
  // more reaches the limit, which is inclusive, and the new rule applies.
  clock_ += seconds(59);
  EXPECT_EQ(correlate(first), GroupAlertCorrelator::Result::NotSuppressed);
  clock_ += seconds(1);
  EXPECT_EQ(correlate(first), GroupAlertCorrelator::Result::Suppressed);

  // A failed refresh: this activation goes unsuppressed, the stored snapshot stays as it was.
  const auto kept = correlator_->snapshot();
  clock_ += seconds(61);
  group_rules_->fail = true;
  logging::Capture capture;
  // The old snapshot holds a rule that matches everything and would suppress this alert, so
  // NotSuppressed shows that an expired snapshot is not used as a fallback.
  const auto second = alert(3, kDown, "if_down", kT0 + seconds(2));
  store(second);
  EXPECT_EQ(correlate(second), GroupAlertCorrelator::Result::NotSuppressed);
  EXPECT_EQ(capture
                .find("group correlation: on-demand snapshot refresh failed — disabling suppression for this "
                      "activation")
                .size(),
            1u);
  EXPECT_EQ(correlator_->snapshot(), kept);

  // Unreadable edges of one rule: skipped with a warning, the refresh goes on.
  group_rules_->fail = false;
  // The clock need not move here: the failed refresh left the old snapshot in place, still 61 s
  // old, so the next activation tries again. The "lldp" edges load as before and supply the
  // upstream that suppresses the alert.
  topology_rules_->rules.push_back(topology_rule("broken"));
  topology_->failing.insert("broken");
  capture.clear();
  EXPECT_EQ(correlate(second), GroupAlertCorrelator::Result::Suppressed);
  auto skipped = capture.find("group correlation: failed to load resolved edges for a topology rule, skipping it");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("rule"), std::optional<std::string>("broken"));
}

}  // namespace group_correlation_test
}  // namespace corvantis::alerting
