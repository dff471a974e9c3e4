// The discovery configuration endpoints through the route table, on the real store of an SQLite
// database: secrets never read back and survive a save that sends them back masked, and a
// configuration that could never run is refused before anything is stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_store/discovery_config.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace {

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
      auto db = co_await db::connect("sqlite:" + (tmp.path / "d.db").string(), db::testing::quiet());
      co_await migration::run_pending(db);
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

TEST(DiscoveryConfigApi, AConfigurationThatCouldNeverRunIsRefused) {
  DiscoveryApi api;
  const struct {
    std::string body;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {config_with(R"({"ip":"abc","mask":"255.255.255.0"})"), "invalid subnet ip 'abc': invalid IPv4 address syntax"},
      {config_with(R"({"ip":"10.0.0.0","mask":"zzz"})"), "invalid subnet mask 'zzz': invalid IPv4 address syntax"},
      {config_with(R"({"ip":"10.0.0.0","mask":"255.0.255.0"})"),
       "invalid subnet mask '255.0.255.0': bits are not a contiguous run of 1s followed by 0s"},
      {config_with(R"({"ip":"10.0.0.0","mask":"255.254.0.0"})"),
       "subnet 10.0.0.0/15 expands to 131072 addresses, over the 65536 cap \xE2\x80\x94 split it into smaller ranges"},
      // The first subnet that cannot run is named, whatever comes after it.
      {config_with(R"({"ip":"10.0.0.0","mask":"255.255.255.0"},{"ip":"10.0.1.300","mask":"255.255.255.0"},{"ip":"x","mask":"y"})"),
       "invalid subnet ip '10.0.1.300': invalid IPv4 address syntax"},
      {config_with(R"({"ip":"10.0.0.0","mask":"255.255.255.0"})", R"({"months":[1,13],"time":"02:30"})"),
       "schedule months: 13 is not a month (1 to 12)"},
      {config_with(R"({"ip":"10.0.0.0","mask":"255.255.255.0"})", R"({"months":[0],"time":"02:30"})"),
       "schedule months: 0 is not a month (1 to 12)"},
      {config_with(R"({"ip":"10.0.0.0","mask":"255.255.255.0"})", R"({"days_of_month":[31,32],"time":"02:30"})"),
       "schedule days_of_month: 32 is not a day of a month (1 to 31)"},
      // What can run: every month and day at their ends, a /16, a /32, no subnet at all, and a
      // periodic interval of 0, which fires at every check.
      {config_with(R"({"ip":"10.1.0.0","mask":"255.255.0.0"},{"ip":"10.2.0.7","mask":"255.255.255.255"})",
                   R"({"months":[1,12],"days_of_month":[1,31],"time":"23:59:59"})"),
       ""},
      {R"({"name":"lab","schedule":{"interval_secs":0}})", ""},
  };
  for (const auto& c : cases) {
    const auto answer = api.post(c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status(), Status::no_content) << c.body << "\n" << answer.body();
      continue;
    }
    EXPECT_EQ(answer.status(), Status::bad_request) << c.body;
    EXPECT_EQ(answer.body(), c.refusal) << c.body;
  }
  // Refusals stored nothing: the last accepted configuration stands.
  EXPECT_THAT(api.get("/lab"), HasSubstr(R"("schedule":{"interval_secs":0},"subnets":[])"));
}

}  // namespace
}  // namespace corvantis::web
