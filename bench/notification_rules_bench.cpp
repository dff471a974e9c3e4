// What an alert transition pays to pick its notification rules: testing every rule (level,
// scope, days and window) and asking the escalation recipients of those that match, with 10,
// 100 and 1000 rules; and listing the rules afresh from SQLite first (the store keeps no cache).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <boost/uuid/random_generator.hpp>

#include "config_store/notification_matching.hpp"
#include "config_store/notification_rules.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace notification_rules_bench {

using namespace corvantis;
using config_store::NotificationRule;
using config_store::RecipientRef;
using db::testing::run;

// A mix of the scopes operators write: subnets with profiles, device lists, weekday windows.
std::vector<NotificationRule> rules(int count) {
  boost::uuids::random_generator gen;
  std::vector<NotificationRule> out;
  for (int i = 0; i < count; ++i) {
    NotificationRule r;
    r.id = gen();
    r.name = "rule " + std::to_string(i);
    r.enabled = true;
    r.min_level = static_cast<alerts::AlertLevel>(i % 3);
    for (int s = 0; s < 3; ++s)
      r.subnets.push_back({"10." + std::to_string(i % 200) + "." + std::to_string(s * 16) + ".0", "255.255.240.0"});
    if (i % 2 == 0) r.profiles = {"cisco-ios", "junos", "routeros"};
    r.device_ids = {gen(), gen()};
    if (i % 3 == 0) {
      r.days_of_week = {"Mon", "Tue", "Wed", "Thu", "Fri"};
      r.active_from = TimeOfDay{22, 0, 0, 0};
      r.active_to = TimeOfDay{6, 0, 0, 0};
    }
    r.notify_on_activate = true;
    r.recipients = {RecipientRef::user(gen()), RecipientRef::role(gen())};
    r.repeat_after_seconds = 300;
    r.repeat_interval_seconds = 600;
    r.max_repeats = 5;
    r.escalation_levels = {{1, {RecipientRef::role(gen())}, std::nullopt}, {3, {RecipientRef::user(gen())}, "lead"}};
    out.push_back(std::move(r));
  }
  return out;
}

// Selects the rules of one activation and counts their recipients, as the fan-out does.
std::size_t select(const std::vector<NotificationRule>& list, const config_store::Uuid& device,
                   config_store::TimePoint now) {
  const std::optional<std::string_view> profile = "routeros";
  std::size_t recipients = 0;
  for (const auto& r : list) {
    if (!r.enabled || !r.notify_on_activate) continue;
    if (!config_store::matches(r, "10.7.17.9", profile, device, alerts::AlertLevel::Critical, now)) continue;
    recipients += config_store::recipients_for_repeat(r, 2).size();
  }
  return recipients;
}

void BM_SelectRules(benchmark::State& state) {
  const auto list = rules(static_cast<int>(state.range(0)));
  const auto device = boost::uuids::random_generator()();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto n = select(list, device, now);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SelectRules)->Arg(10)->Arg(100)->Arg(1000);

void BM_ListThenSelectSqlite(benchmark::State& state) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::PoolOptions options;
  options.log_statements = false;
  auto db = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await db::connect("sqlite:" + (tmp.path / "bench.db").string(), options);
    co_await migration::run_pending(d);
    co_return d;
  });
  config_store::SqlNotificationRuleStore store(db);
  for (const auto& r : rules(static_cast<int>(state.range(0)))) run(io, [&]() { return store.save(r); });
  const auto device = boost::uuids::random_generator()();
  for (auto _ : state) {
    auto list = run(io, [&]() { return store.list(); });
    auto n = select(list, device, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListThenSelectSqlite)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace notification_rules_bench
