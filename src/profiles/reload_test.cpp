#include "profiles/reload.hpp"

#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "json/value.hpp"
#include "logging/log.hpp"
#include "migration/test_support.hpp"
#include "profiles/fingerprint.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::profiles {
namespace reload_test {

using db::testing::quiet;
using db::testing::run;
using std::chrono::milliseconds;

ProfileFile profile(std::string name, std::int32_t priority, std::string expression) {
  ProfileFile p;
  p.profile.name = std::move(name);
  p.profile.priority = priority;
  p.match.expression = std::move(expression);
  p.profile_version = profile_fingerprint(p);
  return p;
}

// A store that lists what the test put in it, or fails.
struct MemoryStore final : ProfileStore {
  std::vector<ProfileFile> stored;
  bool fail = false;
  int lists = 0;
  db::awaitable<std::vector<ProfileFile>> list() override {
    ++lists;
    if (fail) throw Error("database unavailable");
    co_return stored;
  }
  db::awaitable<void> save(ProfileFile) override { co_return; }
  db::awaitable<void> remove(std::string) override { co_return; }
};

// The real queue store on SQLite, so de-duplication and the batch are the real ones.
struct Queue {
  boost::asio::io_context& io;
  db::testing::TempDir dir;
  db::Database database;
  std::shared_ptr<queue::SqlQueueStore> store;
  explicit Queue(boost::asio::io_context& i)
      : io(i), database(run(io, [&]() -> db::awaitable<db::Database> {
          auto d = co_await migration::testing::connect_migrated_sqlite(dir.path / "q.db");
          co_return d;
        })),
        store(std::make_shared<queue::SqlQueueStore>(database)) {}
  std::vector<std::string> jobs() {
    return run(io, [&]() -> db::awaitable<std::vector<std::string>> {
      auto rows = co_await database.query("SELECT dedupe_key, payload FROM jobs WHERE queue_type = 'snmp_poll' ORDER BY id");
      std::vector<std::string> out;
      for (const auto& r : rows)
        out.push_back(r.get<std::string>(std::size_t{0}) + " " + r.get<db::Json>(std::size_t{1}).text);
      co_return out;
    });
  }
};

DeviceAddressLister devices(std::vector<std::string> ips) {
  return [ips]() -> db::awaitable<std::vector<std::string>> { co_return ips; };
}

TEST(ProfileReload, ReplacesOnlyOnChangeAndRechecksEveryDeviceOnce) {
  boost::asio::io_context io;
  Queue q(io);
  MemoryStore store;
  store.stored = {profile("a", 1, "true"), profile("b", 2, "false")};
  auto set = build_profile_set(store.stored);
  auto lister = devices({"10.0.0.1", "10.0.0.2", "10.0.0.1"});
  auto reload = [&] { return run(io, [&] { return reload_profiles_now(store, *set, lister, *q.store); }); };

  EXPECT_FALSE(reload());
  EXPECT_TRUE(q.jobs().empty());

  // A priority alone changes the matching order: it is a change.
  store.stored[0].profile.priority = 5;
  EXPECT_EQ(profile_set_fingerprint(store.stored), set->fingerprint());
  EXPECT_TRUE(reload());
  EXPECT_EQ(set->snapshot()->ordered.front()->profile.name, "a");
  const std::vector<std::string> want{R"(10.0.0.1 {"ip":"10.0.0.1","recurring":false})",
                                      R"(10.0.0.2 {"ip":"10.0.0.2","recurring":false})"};
  EXPECT_EQ(q.jobs(), want);

  // Another change while those jobs are pending queues nothing twice.
  store.stored.pop_back();
  EXPECT_TRUE(reload());
  EXPECT_EQ(set->get("b"), nullptr);
  EXPECT_EQ(q.jobs(), want);

  // A failing store leaves the set as it was.
  store.fail = true;
  store.stored.clear();
  EXPECT_THROW(reload(), Error);
  EXPECT_NE(set->get("a"), nullptr);
  store.fail = false;

  // Deleting the last profile leaves an empty set; a failed device listing still counts.
  lister = []() -> db::awaitable<std::vector<std::string>> {
    if (true) throw Error("devices unavailable");
    co_return std::vector<std::string>{};
  };
  EXPECT_TRUE(reload());
  EXPECT_TRUE(set->snapshot()->ordered.empty());
  EXPECT_FALSE(reload());
}

TEST(ProfileReload, BatchesRecheckJobsAcrossChunksAndKeepsKeysUnique) {
  boost::asio::io_context io;
  Queue q(io);
  // More devices than one chunk, one of them already pending.
  std::vector<std::string> ips;
  for (int i = 0; i < 450; ++i) ips.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  run(io, [&]() -> db::awaitable<void> {
    co_await q.store->enqueue(QueueKind::SnmpPoll, json::parse(R"({"ip":"10.1.0.7","recurring":true})").value(),
                              std::string("10.1.0.7"));
  });
  auto failed = run(io, [&] { return q.store->enqueue_batch(QueueKind::SnmpPoll, recheck_jobs(ips)); });
  EXPECT_TRUE(failed.empty());
  const auto jobs = q.jobs();
  ASSERT_EQ(jobs.size(), 450u);
  EXPECT_EQ(jobs[0], R"(10.1.0.7 {"ip":"10.1.0.7","recurring":true})");
  EXPECT_EQ(jobs[1], R"(10.1.0.0 {"ip":"10.1.0.0","recurring":false})");
  EXPECT_EQ(jobs[449], R"(10.1.1.193 {"ip":"10.1.1.193","recurring":false})");
}

// Sleeps recorded, never waited; the loop ends after `cycles` sleeps.
struct FakeClock final : journal::LoopClock {
  std::vector<milliseconds> sleeps;
  std::size_t cycles = 1;
  std::function<db::awaitable<void>()> on_sleep;
  journal::Timestamp now() override { return {}; }
  db::awaitable<bool> sleep(milliseconds d, std::stop_token) override {
    sleeps.push_back(d);
    if (on_sleep) co_await on_sleep();
    co_return sleeps.size() <= cycles;
  }
};

TEST(ProfileReload, LoopSleepsFirstRereadsItsPeriodAndSurvivesFailures) {
  boost::asio::io_context io;
  Queue q(io);
  auto settings = config_store::SqlSettingsStore::create(q.database, nullptr);
  auto store = std::make_shared<MemoryStore>();
  auto set = build_profile_set({});
  auto clock = std::make_shared<FakeClock>();
  clock->cycles = 2;
  // Before the first sleep: no reload yet. Then the period changes to 0 (one second) and the
  // store starts failing; the loop goes on.
  int sleep_no = 0;
  clock->on_sleep = [&]() -> db::awaitable<void> {
    ++sleep_no;
    if (sleep_no == 1) {
      EXPECT_EQ(store->lists, 0);
      store->stored = {profile("p", 0, "true")};
      auto doc = co_await settings->poll_intervals();
      doc.profiles_reload_secs = 0;
      co_await settings->set_poll_intervals(doc);
    }
    if (sleep_no == 2) store->fail = true;
  };
  run(io, [&] {
    return profile_reload::run(settings, store, set, devices({}), q.store, clock);
  });
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{milliseconds(5000), milliseconds(1000), milliseconds(1000)}));
  EXPECT_EQ(store->lists, 2);
  EXPECT_NE(set->get("p"), nullptr);
}

}  // namespace reload_test
}  // namespace corvantis::profiles
