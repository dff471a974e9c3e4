// The discovery configuration endpoints through the route table, on the real store of an SQLite
// database: secrets never read back and survive a save that sends them back masked, subnets
// the scan cannot read are refused, and schedules are stored as written.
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

TEST(DiscoveryConfigApi, CalendarsAreStoredAsWritten) {
  // Schedules are not judged on save: a month 13 simply never comes, and a subnet larger than
  // the scan expands is skipped with a warning when the configuration runs. Each save answers
  // 204 and reads back exactly as written.
  DiscoveryApi api;
  const struct {
    std::string subnet;
    std::string schedule;
  } cases[] = {
      {R"({"ip":"10.0.0.0","mask":"255.255.255.0")", R"({"interval_secs":0})"},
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

// An address or a mask the scan cannot read is refused at save, naming the field, and nothing
// of the configuration is stored: kept, it would only be skipped at every run (a run that
// queues nothing, the reason only in the log). A mask is a dotted quad of contiguous ones.
TEST(DiscoveryConfigApi, AddressesAndMasksTheScanCannotReadAreRefusedNamingTheField) {
  DiscoveryApi api;
  const std::string syntax = "': invalid IPv4 address syntax";
  const std::string gaps = "': bits are not a contiguous run of 1s followed by 0s";
  const struct {
    std::string ip, mask;
    std::string refusal;  // empty: stored
  } cases[] = {
      {"10.0.0.0", "255.255.255.300", "subnets[1].mask: invalid subnet mask '255.255.255.300" + syntax},
      {"10.0.0.0", "255.0.255.0", "subnets[1].mask: invalid subnet mask '255.0.255.0" + gaps},
      {"10.0.0.0", "255.255.255.1", "subnets[1].mask: invalid subnet mask '255.255.255.1" + gaps},
      {"10.0.0.0", "abc", "subnets[1].mask: invalid subnet mask 'abc" + syntax},
      {"10.0.0.0", "", "subnets[1].mask: invalid subnet mask '" + syntax},
      {"10.0.0.0", "24", "subnets[1].mask: invalid subnet mask '24" + syntax},
      {"10.0.0.0", "255.255.255.00", "subnets[1].mask: invalid subnet mask '255.255.255.00" + syntax},
      {"10.0.0.300", "255.255.255.0", "subnets[1].ip: invalid ip '10.0.0.300" + syntax},
      {"abc", "255.255.255.300", "subnets[1].ip: invalid ip 'abc" + syntax},
      {"10.0.0.0", "255.255.255.0", ""},
      {"10.0.0.0", "255.255.0.0", ""},
      {"10.0.0.4", "255.255.255.252", ""},
      {"10.0.0.7", "255.255.255.255", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + "/" + c.mask);
    ASSERT_EQ(call(api.io, api.router, Verb::delete_, "/api/discovery-configs/lab").status(), Status::no_content);
    const std::string subnet = R"({"ip":")" + c.ip + R"(","mask":")" + c.mask + R"("})";
    const auto answer = api.post(config_with(R"({"ip":"10.1.0.0","mask":"255.255.255.0"},)" + subnet));
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status(), Status::no_content) << answer.body();
      EXPECT_THAT(api.get("/lab"), HasSubstr(subnet.substr(0, subnet.size() - 1)));
      continue;
    }
    EXPECT_EQ(answer.status(), Status::unprocessable_entity);
    EXPECT_EQ(answer.body(), c.refusal);
    EXPECT_EQ(api.get("/lab"), "no such discovery config");
  }
}

}  // namespace discovery_test
}  // namespace corvantis::web
