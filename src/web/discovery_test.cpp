// The discovery configuration endpoints through the route table, on the real store of an SQLite
// database: secrets never read back and survive a save that sends them back masked, and what
// the scan judges when it runs is stored as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_store/discovery_config.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "migration/test_support.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace discovery_test {

using ::testing::HasSubstr;
using ::testing::Not;
using http::Status;
using http::Verb;
using testing::call;

struct DiscoveryApi {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  std::optional<db::Database> database;
  std::shared_ptr<config_store::SqlDiscoveryConfigStore> store;
  http::Router router;

  DiscoveryApi() {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto db = co_await migration::testing::connect_migrated_sqlite(tmp.path / "d.db");
      database.emplace(std::move(db));
    });
    store = config_store::SqlDiscoveryConfigStore::create(*database, secret::testing::key(3));
    AppState state;
    state.discovery_configs = store;
    router = api_router(state, testing::open_gates());
  }
  http::Response post(const std::string& body) { return call(io, router, Verb::post, "/api/discovery-configs", body); }
  std::string get(const std::string& path) {
    return std::string(call(io, router, Verb::get, "/api/discovery-configs" + path).body());
  }
  std::vector<SnmpAuth> stored_credentials(const std::string& name) {
    return db::testing::run(io, [&]() -> db::awaitable<std::vector<SnmpAuth>> {
      for (auto& c : co_await store->list())
        if (c.name == name) co_return c.subnets.at(0).credentials;
      co_return std::vector<SnmpAuth>{};
    });
  }
};

const std::string kCredentials =
    R"([{"kind":"community","version":"v2c","community":"s3cret-ro"},)"
    R"({"kind":"usm_v3","user":"ops","auth":{"protocol":"sha1","passphrase":"authpass123"}}])";

std::string config_with(const std::string& subnet, const std::string& schedule = R"({"interval_secs":600})") {
  return R"({"name":"lab","schedule":)" + schedule + R"(,"subnets":[)" + subnet + "]}";
}

TEST(DiscoveryConfigApi, SecretsNeverReadBackAndAMaskedSaveKeepsThem) {
  DiscoveryApi api;
  const std::string subnet = R"({"ip":"10.0.0.0","mask":"255.255.255.0","credentials":)" + kCredentials + "}";
  ASSERT_EQ(api.post(config_with(subnet)).status(), Status::no_content);
  const auto stored = api.stored_credentials("lab");

  for (const std::string path : {"", "/lab"}) {
    const auto answer = api.get(path);
    EXPECT_THAT(answer, HasSubstr(R"({"kind":"community","version":"v2c","community":""})")) << path;
    EXPECT_THAT(answer, HasSubstr(R"("user":"ops","auth":{"protocol":"sha1","passphrase":""})")) << path;
    EXPECT_THAT(answer, Not(HasSubstr("s3cret-ro"))) << path;
    EXPECT_THAT(answer, Not(HasSubstr("authpass123"))) << path;
  }

  // The answer sent back as it was, with a label added: every secret stays as stored.
  std::string edited = api.get("/lab");
  edited.replace(edited.find(R"("labels":{})"), 11, R"("labels":{"site":"msk"})");
  const auto saved = api.post(edited);
  ASSERT_EQ(saved.status(), Status::no_content) << saved.body();
  EXPECT_EQ(api.stored_credentials("lab"), stored);
  EXPECT_THAT(testing::details_text(saved), Not(HasSubstr("s3cret-ro")));

  // Pointed at another subnet, a masked community is no longer the stored one.
  ASSERT_EQ(api.post(config_with(R"({"ip":"10.9.0.0","mask":"255.255.255.0","credentials":[{"kind":"community","version":"v2c","community":""}]})"))
                .status(),
            Status::no_content);
  EXPECT_EQ(api.stored_credentials("lab"), (std::vector<SnmpAuth>{SnmpCommunity{SnmpVersion::V2c, ""}}));
}

TEST(DiscoveryConfigApi, SubnetsAndCalendarsAreStoredAsWritten) {
  // Addresses, masks and calendars are not judged on save: a subnet the scan cannot expand is
  // skipped with a warning when the configuration runs, and a month 13 simply never comes.
  // Each save answers 204 and reads back exactly as written.
  DiscoveryApi api;
  const struct {
    std::string subnet;
    std::string schedule;
  } cases[] = {
      {R"({"ip":"abc","mask":"255.255.255.0")", R"({"interval_secs":600})"},
      {R"({"ip":"10.0.0.0","mask":"zzz")", R"({"interval_secs":600})"},
      {R"({"ip":"10.0.0.0","mask":"255.0.255.0")", R"({"interval_secs":0})"},
      {R"({"ip":"10.0.0.0","mask":"255.254.0.0")", R"({"months":[1,13],"days_of_month":[0,32],"time":"02:30:00"})"},
  };
  for (const auto& c : cases) {
    const auto answer = api.post(config_with(c.subnet + "}", c.schedule));
    ASSERT_EQ(answer.status(), Status::no_content) << c.subnet << "\n" << answer.body();
    const auto stored = api.get("/lab");
    EXPECT_THAT(stored, HasSubstr(c.subnet)) << stored;
    EXPECT_THAT(stored, HasSubstr(R"("schedule":)" + c.schedule)) << stored;
  }
}

}  // namespace discovery_test
}  // namespace corvantis::web
