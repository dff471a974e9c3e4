// What the notification fan-out pays per alert transition for its recipients' channels: one
// `list_for_users` read on SQLite (every user has three channels, one a webhook with a sealed
// secret), for 1, 10 and 100 recipients; and the row conversion on its own, with and without
// a secret to open, to show what the secret box adds per row.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>

#include "config_store/notification_channels.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace notification_channels_bench {

using namespace corvantis;
using config_store::NotificationChannel;
using config_store::NotificationChannelKind;
using db::testing::run;

secret::CipherHandle bench_key() {
  std::array<unsigned char, 32> k{};
  k.fill(0x5a);
  return std::make_shared<const secret::Cipher>(k);
}

void BM_ChannelFromRow(benchmark::State& state) {
  const auto cipher = bench_key();
  entities::notification_channels::Record row;
  row.id = boost::uuids::random_generator()();
  row.user_id = boost::uuids::random_generator()();
  row.kind = "webhook";
  row.target = "https://hooks.example.net/corvantis";
  if (state.range(0) != 0) row.secret = secret::encrypt(*cipher, "a-webhook-signing-secret-of-32-by");
  for (auto _ : state) {
    auto c = config_store::channel_from_row(row, cipher.get());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ChannelFromRow)->ArgName("sealed_secret")->Arg(0)->Arg(1);

void BM_ListForUsersSqlite(benchmark::State& state) {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::PoolOptions options;
  options.log_statements = false;
  auto db = run(io, [&]() -> db::awaitable<db::Database> {
    auto d = co_await db::connect("sqlite:" + (tmp.path / "bench.db").string(), options);
    co_await migration::run_pending(d);
    co_return d;
  });
  config_store::SqlNotificationChannelStore store(db, bench_key());
  boost::uuids::random_generator gen;
  std::vector<db::Uuid> users;
  for (int u = 0; u < 200; ++u) {
    users.push_back(gen());
    for (int k = 0; k < 3; ++k) {
      NotificationChannel c;
      c.id = gen();
      c.user_id = users.back();
      c.kind = static_cast<NotificationChannelKind>(k);
      c.target = "target-" + std::to_string(u) + "-" + std::to_string(k);
      if (c.kind == NotificationChannelKind::Webhook) c.secret = "signing-secret-" + std::to_string(u);
      run(io, [&]() { return store.save(c); });
    }
  }
  const std::vector<db::Uuid> recipients(users.begin(), users.begin() + state.range(0));
  for (auto _ : state) {
    auto channels = run(io, [&]() { return store.list_for_users(recipients); });
    benchmark::DoNotOptimize(channels);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 3);
}
BENCHMARK(BM_ListForUsersSqlite)->ArgName("recipients")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace notification_channels_bench
