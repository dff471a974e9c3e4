/*
 * Runs the topology recompute job against a migrated SQLite database and checks which rows end up
 * in the topology tables. The fixture builds the rule, topology, metric and device stores over one
 * database, registers one device and records a poll for it. Each test saves rules, runs the job
 * through the shared context, then reads the tables with plain SQL, so the check does not depend
 * on the store's own reads. Rules have to be saved before the job starts, because the context is
 * how the job reaches them. The tests cover the handling of expression results, a store failure
 * halfway through, and a malformed payload.
 */
#include "topology/recompute.hpp"

#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"
#include "queue/payloads.hpp"

namespace corvantis::topology {
namespace recompute_test {

using db::testing::run;

// Passes every call to the real store, failing the record of one chosen rule.
class FailingRecord final : public TopologyStore {
 public:
  FailingRecord(TopologyStoreHandle inner, std::string fail_rule) : inner_(std::move(inner)), fail_(std::move(fail_rule)) {}
  awaitable<void> record_device_topology(std::string rule, Uuid device, std::optional<std::string> key,
                                         std::vector<std::string> claims, std::optional<double> rank) override {
    // The comparison comes before the move below, which would leave the rule name unspecified. The
    // error reaches the caller when it awaits the call, as a database failure would.
    if (rule == fail_) throw Error("store is down");
    co_await inner_->record_device_topology(std::move(rule), device, std::move(key), std::move(claims), rank);
  }
  awaitable<std::vector<TopologyClaimView>> neighbors(std::string rule, Uuid device) override {
    co_return co_await inner_->neighbors(std::move(rule), device);
  }
  awaitable<std::vector<TopologyEdge>> edges(std::string rule) override { co_return co_await inner_->edges(std::move(rule)); }
  awaitable<void> set_hierarchy_override(std::string rule, Uuid a, Uuid b, Uuid up) override {
    co_await inner_->set_hierarchy_override(std::move(rule), a, b, up);
  }
  awaitable<void> clear_hierarchy_override(std::string rule, Uuid a, Uuid b) override {
    co_await inner_->clear_hierarchy_override(std::move(rule), a, b);
  }
  awaitable<void> delete_rule_topology(std::string rule) override { co_await inner_->delete_rule_topology(std::move(rule)); }
  awaitable<void> delete_device_topology(Uuid device) override { co_await inner_->delete_device_topology(device); }

 private:
  TopologyStoreHandle inner_;
  std::string fail_;
};

class RecomputeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run(io_, [&]() -> db::awaitable<void> {
      db_ = co_await migration::testing::connect_migrated_sqlite(tmp_.path / "t.db");
      c_.rules = config_store::SqlTopologyRuleStore::create(db_);
      store_ = SqlTopologyStore::create(db_);
      // The fixture keeps its own handle to the real store, so a test can put a wrapper into the
      // context and still have the original to wrap.
      c_.topology = store_;
      // Made before the device store, which is handed the same metric store.
      c_.metrics = devices::SqlMetricStore::create(db_);
      c_.devices = std::make_shared<devices::SqlDeviceStore>(db_, c_.metrics, [](Uuid) -> devices::awaitable<void> {
        co_return;
      });
      c_.engine = dsl::build_engine();
      device_ = (co_await c_.devices->register_ip("10.0.0.7")).device_id;
      // These two metrics are what the rule expressions of the tests read: sysName gives the key
      // "sw-7", and tier gives the rank 3.
      devices::OutcomeMap polled;
      polled["sysName"] = devices::MetricPollOutcome(MetricValue(std::string("sw-7")));
      polled["tier"] = devices::MetricPollOutcome(MetricValue(std::int64_t{3}));
      co_await c_.metrics->record_poll(device_, polled);
    });
  }

  void add_rule(int n, std::string name, std::string key, std::optional<std::string> claims,
                std::optional<std::string> rank, bool enabled = true) {
    config_store::TopologyRule r;
    // The number becomes the first byte of the id, so rules saved in one test need different
    // numbers to get different ids.
    r.id.data[0] = static_cast<std::uint8_t>(n);
    r.name = std::move(name);
    r.enabled = enabled;
    r.my_key_expression = std::move(key);
    r.claimed_neighbors_expression = std::move(claims);
    r.rank_expression = std::move(rank);
    run(io_, [&]() -> db::awaitable<void> { co_await c_.rules->save(r); });
  }

  // Runs one job for `device`; the failure text, or "" on success.
  std::string run_job(Uuid device) {
    queue::Job job;
    queue::TopologyRecomputePayload p;
    p.device_id = device;
    job.payload = queue::write_payload(p);
    // Written by the coroutine through a reference and read after run returns. It stays empty when
    // the job throws nothing.
    std::string failure;
    run(io_, [&]() -> db::awaitable<void> {
      try {
        co_await run_topology_recompute_job(c_, job);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    return failure;
  }

  // "key|rank|claims" of the device under the rule, or "none".
  std::string reported(const std::string& rule) {
    // Stays "none" unless a key row is found, so claims without a key row would not show here. The
    // queries filter by rule alone, which is enough with the fixture's single device.
    std::string out = "none";
    run(io_, [&]() -> db::awaitable<void> {
      db::Statement k("SELECT my_key, \"rank\" FROM topology_device_keys WHERE rule_name = ?");
      k.bind(rule);
      auto key = co_await db_.query_optional(std::move(k));
      if (!key) co_return;
      auto rank = key->get<std::optional<double>>(std::size_t{1});
      // A missing rank shows as "-", and each claim is followed by a comma: key "sw-7", rank 3 and
      // claims a and b give "sw-7|3.000000|a,b,".
      out = key->get<std::string>(std::size_t{0}) + "|" + (rank ? std::to_string(*rank) : "-") + "|";
      db::Statement c("SELECT claimed_key FROM topology_claims WHERE rule_name = ? ORDER BY claimed_key");
      c.bind(rule);
      for (const auto& row : co_await db_.query(std::move(c))) out += row.get<std::string>(std::size_t{0}) + ",";
    });
    return out;
  }

  // Members are destroyed in reverse order, so the context and the database handle go before the
  // temporary directory and the io_context they were built on.
  boost::asio::io_context io_;
  db::testing::TempDir tmp_;
  db::Database db_{nullptr};
  TopologyStoreHandle store_;
  RecomputeContext c_;
  Uuid device_{};
};

TEST_F(RecomputeTest, EveryEnabledRuleRecordsKeyClaimsAndRank) {
  // The claims list mixes a repeated text and a number on purpose, to show what is filtered out
  // before the store is called.
  add_rule(1, "lldp", "metrics.sysName", std::string(R"(["b", "a", 5, "b"])"), std::string("metrics.tier"));
  add_rule(2, "off", "metrics.sysName", std::nullopt, std::nullopt, false);
  add_rule(3, "broken", "metrics.sysName.nothing()", std::nullopt, std::nullopt);
  add_rule(4, "empty", R"("")", std::string(R"("single")"), std::string(R"("7")"));
  add_rule(5, "keyless", "()", std::string(R"(["x"])"), std::nullopt);
  // Seeds an earlier report for the rule without a key. The later "none" then proves that the job
  // removed the row, not merely that it wrote nothing.
  run(io_, [&]() -> db::awaitable<void> {
    std::vector<std::string> claims(1, "y");
    co_await store_->record_device_topology("keyless", device_, std::string("old"), std::move(claims), std::nullopt);
  });

  // Created before the job runs, so that the warning is there to be found.
  logging::Capture capture;
  EXPECT_EQ(run_job(device_), "");
  // The repeated claim is recorded once (the store would refuse it), the number dropped.
  EXPECT_EQ(reported("lldp"), "sw-7|3.000000|a,b,");
  EXPECT_EQ(reported("off"), "none");
  EXPECT_EQ(reported("broken"), "none");
  EXPECT_EQ(reported("empty"), "|-|");  // a single text is no list; a text is no rank
  EXPECT_EQ(reported("keyless"), "none");
  auto warned = capture.find("my_key_expression failed to evaluate — skipping this rule this tick");
  // One match means that only the broken rule gave this warning; the disabled, empty and keyless
  // rules did not.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "corvantis_agent::topology_recompute");
  EXPECT_EQ(warned[0].field("ip"), std::optional<std::string>("10.0.0.7"));
  EXPECT_EQ(warned[0].field("rule"), std::optional<std::string>("broken"));
  EXPECT_TRUE(warned[0].field("error")->starts_with("my_key expression error: "));

  // A deleted device: nothing to do, no failure.
  Uuid gone{};
  gone.data[0] = 0xee;
  EXPECT_EQ(run_job(gone), "");
}

TEST_F(RecomputeTest, AStoreFailureStopsTheJobAfterTheEarlierRules) {
  // The three rules differ only in name and id, and both sort in the order first, second, third.
  // The test relies on the job handling them in that order.
  add_rule(1, "first", "metrics.sysName", std::nullopt, std::nullopt);
  add_rule(2, "second", "metrics.sysName", std::nullopt, std::nullopt);
  add_rule(3, "third", "metrics.sysName", std::nullopt, std::nullopt);
  // Only the context gets the failing wrapper. The helper that reads the rows goes to the database
  // directly and is not affected.
  c_.topology = std::make_shared<FailingRecord>(store_, "second");
  EXPECT_EQ(run_job(device_), "store is down");
  EXPECT_EQ(reported("first"), "sw-7|-|");
  EXPECT_EQ(reported("third"), "none");

  queue::Job bad;
  // The run_job helper always writes a well-formed payload, so this job is built by hand with a
  // differently named field.
  bad.payload = json::parse(R"({"device":1})").value();
  std::string failure;
  run(io_, [&]() -> db::awaitable<void> {
    try {
      co_await run_topology_recompute_job(c_, bad);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  EXPECT_EQ(failure, "missing field `device_id`");
}

}  // namespace recompute_test
}  // namespace corvantis::topology
