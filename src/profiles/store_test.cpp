#include "profiles/store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "profiles/fingerprint.hpp"

namespace corvantis::profiles {
namespace store_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;

ProfileFile read(std::string_view body) {
  auto p = read_profile_file(body);
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : ProfileFile{};
}

// Every section filled, every metric form, a section schedule without checks.
constexpr std::string_view kRich = R"json({"profile":{"name":"core","priority":-4},"match":{"expression":"facts.ip != \"\""},
  "metrics":{"poll":{
    "uptime":"1.3.6.1.2.1.1.3.0",
    "ifs":{"oid":"1.3.6.1.2.1.2.2.1","columns":{"descr":"2"},"derive":"rate","history_retention_secs":18446744073709551615},
    "ver":{"command":"show version","schedule":{"months":[3],"days_of_month":[1,15],"time":"04:05"},"enabled":false}}},
  "traps":{"bindings":{"link":{"variants":[{"trap_oid":"1.3.6.1.6.3.1.1.5.3","varbinds":{"if_index":"1.3.6.1.2.1.2.2.1.1"},"key_expression":"varbinds.if_index"}],"ttl_secs":600}}},
  "syslog":{"bindings":{"auth":{"variants":[{"pattern":"fail (\\w+)","max_severity":4,"facility":10}],"history_retention_secs":9}}},
  "service_checks":{"checks":[],"schedule":{"interval_secs":30}},
  "alerts":[{"name":"cpu","level":"critical","expression":"metrics.cpu > 90","message":"{metrics.cpu}","flap_threshold":4294967295,"clear_after_seconds":12},
            {"name":"mem","level":"warning","row_metric":"ifs","expression":"true","message":"m","enabled":false}]})json";

// The rows the profile has in each child table, in table order.
db::awaitable<std::vector<std::int64_t>> child_counts(db::Database& db, std::string name) {
  std::vector<std::int64_t> out;
  for (std::string_view table :
       {"profile_metrics", "profile_traps", "profile_syslog", "profile_service_checks", "profile_alerts"}) {
    db::Statement s("SELECT COUNT(*) FROM " + std::string(table) + " WHERE profile_name = ?");
    s.bind(name);
    auto row = co_await db.query_one(std::move(s));
    out.push_back(row.get<std::int64_t>(std::size_t{0}));
  }
  co_return out;
}

class ProfileStoreTest : public ::testing::TestWithParam<Backend> {};

TEST_P(ProfileStoreTest, SavedProfilesReadBackNormalisedWithTheirVersion) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlProfileStore store(db);
    EXPECT_TRUE((co_await store.list()).empty());

    auto rich = read(kRich);
    rich.profile_version = "ignored";
    co_await store.save(rich);
    auto listed = co_await store.list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 1u);
    // The bare OID comes back in its detailed form, with the same version.
    auto want = rich;
    MetricSpecDetailed up;
    up.oid = "1.3.6.1.2.1.1.3.0";
    want.metrics.poll["uptime"] = up;
    want.profile_version = profile_fingerprint(rich);
    EXPECT_EQ(profile_to_text(listed[0]), profile_to_text(want));
    EXPECT_EQ(listed[0].profile_version, want.profile_version);
    EXPECT_EQ(listed[0], want);
    auto counts1 = co_await child_counts(db, std::string("core"));
    EXPECT_EQ(counts1, (std::vector<std::int64_t>{3, 1, 1, 1, 2}));

    // The stored forms: a command metric with an empty oid and no derive; the section row
    // with an empty check list.
    auto ver = co_await db.query_one("SELECT oid, command, columns, derive FROM profile_metrics WHERE name = 'ver'");
    EXPECT_EQ(ver.get<std::string>(std::size_t{0}), "");
    EXPECT_EQ(ver.get<std::optional<std::string>>(std::size_t{1}), "show version");
    EXPECT_TRUE(ver.is_null(2));
    EXPECT_TRUE(ver.is_null(3));
    auto up_row = co_await db.query_one(
        "SELECT columns, schedule, derive, command, history_retention_secs, enabled, history_keep_last_success, "
        "history_keep_last_attempt FROM profile_metrics WHERE name = 'uptime'");
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(up_row.is_null(i)) << i;
    for (std::size_t i = 5; i < 8; ++i) EXPECT_TRUE(up_row.get<bool>(i)) << i;
    auto derive = co_await db.query_one("SELECT derive FROM profile_metrics WHERE name = 'ifs'");
    EXPECT_EQ(json::parse(derive.get<db::Json>(std::size_t{0}).text).value(), json::Value("rate"));
    auto checks = co_await db.query_one("SELECT checks FROM profile_service_checks");
    EXPECT_EQ(json::parse(checks.get<db::Json>(std::size_t{0}).text).value(), json::Value(json::Array{}));

    // A second save of the same document keeps created_at and moves updated_at.
    auto times = co_await db.query_one("SELECT created_at, updated_at FROM profiles");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    co_await store.save(rich);
    auto times2 = co_await db.query_one("SELECT created_at, updated_at FROM profiles");
    EXPECT_EQ(times2.get<db::Timestamp>(std::size_t{0}), times.get<db::Timestamp>(std::size_t{0}));
    EXPECT_GT(times2.get<db::Timestamp>(std::size_t{1}), times.get<db::Timestamp>(std::size_t{1}));
    EXPECT_EQ((co_await store.list())[0], want);

    // A smaller document replaces every section; the default check section leaves no row.
    auto small = read(R"({"profile":{"name":"core","priority":9},"match":{"expression":"false"},
        "metrics":{"poll":{"uptime":"1.3.6.1.2.1.1.3.0"}}})");
    co_await store.save(small);
    auto counts2 = co_await child_counts(db, std::string("core"));
    EXPECT_EQ(counts2, (std::vector<std::int64_t>{1, 0, 0, 0, 0}));
    listed = co_await store.list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].profile.priority, 9);
    EXPECT_EQ(listed[0].profile_version, profile_fingerprint(small));

    // No rename: a new name is a second profile; the list is in byte order of the names.
    auto other = small;
    other.profile.name = "Zeta";
    co_await store.save(other);
    other.profile.name = "alpha";
    co_await store.save(other);
    listed = co_await store.list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].profile.name, "Zeta");
    EXPECT_EQ(listed[1].profile.name, "alpha");
    EXPECT_EQ(listed[2].profile.name, "core");

    // Delete takes every section with it; an unknown name is no failure.
    co_await store.save(rich);
    co_await store.remove(std::string("core"));
    co_await store.remove(std::string("never-saved"));
    auto counts3 = co_await child_counts(db, std::string("core"));
    EXPECT_EQ(counts3, (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ((co_await store.list()).size(), 2u);
  });
}

TEST_P(ProfileStoreTest, AFailedSaveLeavesTheStoredProfileAsItWas) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlProfileStore store(db);
    co_await store.save(read(kRich));
    const auto before = profile_to_text((co_await store.list())[0]);
    const auto before_version = (co_await store.list())[0].profile_version;

    // Two rules of one name collide on the key, after the profile row and every other
    // section have been rewritten inside the transaction.
    auto clash = read(R"({"profile":{"name":"core","priority":1},"match":{"expression":"x"},
        "alerts":[{"name":"a","level":"l","expression":"e","message":"m"},{"name":"a","level":"l","expression":"e","message":"m"}]})");
    bool failed = false;
    try {
      co_await store.save(clash);
    } catch (const db::DatabaseError& e) {
      failed = e.kind() == db::DatabaseError::Kind::UniqueViolation;
    }
    EXPECT_TRUE(failed);
    auto after = co_await store.list();
    CORVANTIS_CO_ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(profile_to_text(after[0]), before);
    EXPECT_EQ(after[0].profile_version, before_version);

    // A new name that fails leaves nothing behind.
    clash.profile.name = "new";
    try {
      co_await store.save(clash);
    } catch (const db::DatabaseError&) {
    }
    EXPECT_EQ((co_await store.list()).size(), 1u);
  });
}

TEST_P(ProfileStoreTest, StoredJsonValuesReadByTheDocumentRules) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlProfileStore store(db);
    co_await store.save(read(R"({"profile":{"name":"p"},"match":{"expression":"x"},
        "metrics":{"poll":{"m":"1.3"}},"alerts":[{"name":"a","level":"l","expression":"e","message":"m"}]})"));

    auto set = [&](std::string sql) -> db::awaitable<void> { co_await db.execute(db::Statement(std::move(sql))); };
    // The derive object form reads; a command row ignores even an unreadable derive.
    co_await set(R"(UPDATE profile_metrics SET derive = '{"delta":null}')");
    auto p = (co_await store.list())[0];
    EXPECT_EQ(std::get<MetricSpecDetailed>(p.metrics.poll.at("m")).derive, DeriveKind::Delta);
    co_await set(R"(UPDATE profile_metrics SET derive = '"Rate"', command = 'show x')");
    p = (co_await store.list())[0];
    EXPECT_EQ(std::get<MetricSpecSshCommand>(p.metrics.poll.at("m")).command, "show x");
    co_await set("UPDATE profile_metrics SET command = NULL");
    // A stored flap threshold beyond 32 bits keeps its low bits.
    co_await set("UPDATE profile_alerts SET flap_threshold = 4294967297");
    co_await set(R"(UPDATE profile_metrics SET derive = NULL)");
    p = (co_await store.list())[0];
    EXPECT_EQ(p.alerts.at(0).flap_threshold, 1u);

    // Values that do not read fail the whole list, JSON null included.
    const std::vector<std::string> bad{
        R"(UPDATE profile_metrics SET derive = '"Rate"')",
        R"(UPDATE profile_metrics SET derive = 'null')",
        R"(UPDATE profile_metrics SET columns = 'null')",
        R"(UPDATE profile_metrics SET schedule = 'null')",
        R"(UPDATE profile_metrics SET columns = '{"a":1}')",
    };
    for (const auto& sql : bad) {
      // Not SCOPED_TRACE: gtest keeps traces per thread, and this frame resumes on any of them.
      co_await set("UPDATE profile_metrics SET derive = NULL, columns = NULL, schedule = NULL");
      co_await set(sql);
      bool failed = false;
      try {
        co_await store.list();
      } catch (const Error&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << sql;
    }
  });
}

// The metric flags the device views use come from one statement over two tables: the same
// flags the full list gives, every stored profile present, a profile without metrics too.
TEST_P(ProfileStoreTest, MetricFlagsAgreeWithTheFullList) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlProfileStore store(db);
    EXPECT_TRUE((co_await store.metric_flags()).empty());
    co_await store.save(read(kRich));
    co_await store.save(read(R"({"profile":{"name":"Edge","priority":1},"match":{"expression":"true"},
        "metrics":{"poll":{"ver":{"command":"uname","enabled":true},"cpu":{"oid":"1.3.6.1.4.1.9.2.1.58.0","enabled":false}}}})"));
    co_await store.save(read(R"({"profile":{"name":"bare","priority":2},"match":{"expression":"true"}})"));
    const auto flags = co_await store.metric_flags();
    const MetricFlagsByProfile want = {
        {"Edge", {{"cpu", false}, {"ver", true}}},
        {"bare", {}},
        {"core", {{"ifs", true}, {"uptime", true}, {"ver", false}}},
    };
    EXPECT_EQ(flags, want);
    auto from_list = co_await store.ProfileStore::metric_flags();
    EXPECT_EQ(from_list, want);
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, ProfileStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace store_test
}  // namespace corvantis::profiles
