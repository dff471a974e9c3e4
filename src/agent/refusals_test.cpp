// Saves the running process refuses with the reason the operator can act on, leaving nothing
// half-stored: credentials that need the secret key when none is configured, and addresses no
// device can have. And the start-up's sealing of communities an earlier version kept in clear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/running_agent.hpp"
#include "core/base64.hpp"
#include "core/secret.hpp"
#include "db/test_support.hpp"
#include "json/value.hpp"

namespace corvantis::agent {
namespace refusals_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentOptions;
using testing::RunningAgent;

std::vector<std::string> column(const std::string& url, const std::string& sql) {
  boost::asio::io_context io;
  return db::testing::run(io, [&]() -> db::awaitable<std::vector<std::string>> {
    auto db = co_await db::connect(url, db::testing::quiet(1));
    auto rows = co_await db.query(sql);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.get<std::string>(std::size_t{0}));
    co_return out;
  });
}

void exec(const std::string& url, const std::string& sql) {
  boost::asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, db::testing::quiet(1));
    co_await db.execute(sql);
  });
}

std::string sqlite_config(const std::string& file) {
  return "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\nkind = \"sqlite\"\n"
         "file_path = \"" + file + "\"\n";
}

std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-" + name + "-");
}

// The lines of the process's log that hold `text`.
std::vector<std::string> log_lines(const RunningAgent& agent, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream log(agent.out());
  for (std::string line; std::getline(log, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// Without CORVANTIS_SECRET_KEY every route that saves a credential with a secret (a community,
// SNMPv3 pass phrases, SSH secrets, the providers' keys and tokens) answers 400 with the secret
// box's message and stores nothing: no device row, no credentials on an existing device, no
// configuration, no provider settings.
TEST(RefusalsBinary, CredentialSavesThatNeedTheKeyAreRefusedWithItsMessageAndStoreNothing) {
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  RunningAgent agent(run_dir("no-key"), AgentOptions{sqlite_config(file), {}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json) {
    return agent.request(method, path, token, json);
  };
  const auto plain = ask("POST", "/api/devices", R"({"ip":"10.0.0.20"})");
  ASSERT_EQ(status_code(plain), 200) << plain;
  const std::string id = member(body_of(plain), "id");
  ASSERT_EQ(id.size(), 36u) << plain;
  const std::string ssh_path = "/api/devices/" + id + "/ssh_credentials";

  const std::string community = R"({"kind":"community","version":"v2c","community":"c0mm-x"})";
  const std::string v3 = R"({"kind":"usm_v3","user":"ops","auth":{"protocol":"sha1","passphrase":"authpass-1"}})";
  const auto config = [](const std::string& name, const std::string& credential) {
    return R"({"name":")" + name + R"(","schedule":{"interval_secs":60},"subnets":[{"ip":"10.1.0.0",)"
           R"("mask":"255.255.255.0","credentials":[)" + credential + "]}]}";
  };
  // Service discovery registers the address when a check of a profile succeeds: here a port
  // of the agent's own host, its dashboard.
  const std::string port = agent.addr().substr(agent.addr().rfind(':') + 1);
  ASSERT_EQ(status_code(ask("POST", "/api/profiles",
                            R"({"profile":{"name":"svc","priority":1},"match":{"expression":"false"},)"
                            R"("service_checks":{"checks":[{"name":"port","protocol":"tcp","port":)" + port + "}]}}")),
            204);
  struct Case {
    std::string what, method, path, body;
  };
  const std::vector<Case> cases = {
      {"community, service discovery", "POST", "/api/service-discovery",
       R"({"ip":"127.0.0.1","protocols":["tcp"],"snmp_auth":)" + community + "}"},
      {"community, device creation", "POST", "/api/devices", R"({"ip":"10.0.0.21","snmp_auth":)" + community + "}"},
      {"SNMPv3, device creation", "POST", "/api/devices",
       R"({"ip":"10.0.0.22","metrics":{"sysName":"x"},"snmp_auth":)" + v3 + "}"},
      {"community, address registered already", "POST", "/api/devices",
       R"({"ip":"10.0.0.20","snmp_auth":)" + community + "}"},
      {"SSH password, device update", "PUT", ssh_path,
       R"({"username":"ops","auth":{"kind":"password","password":"hunter2"}})"},
      {"SSH key, device update", "PUT", ssh_path,
       R"({"username":"ops","auth":{"kind":"private_key","private_key":"-----BEGIN OPENSSH PRIVATE KEY-----"}})"},
      {"community, discovery configuration", "POST", "/api/discovery-configs", config("lab", community)},
      {"SNMPv3, discovery configuration", "POST", "/api/discovery-configs", config("lab-v3", v3)},
      {"assistant provider key", "PUT", "/api/settings/ai-assistant",
       R"({"enabled":true,"provider":"openrouter","openrouter_api_key":"sk-or-1","openrouter_model":"m"})"},
      {"notification provider token", "PUT", "/api/settings/notifications", R"({"telegram_bot_token":"123:abc"})"},
  };
  for (const auto& c : cases) {
    const auto answer = ask(c.method, c.path, c.body);
    EXPECT_EQ(status_code(answer), 400) << c.what << "\n" << answer;
    EXPECT_EQ(body_of(answer), "these credentials require CORVANTIS_SECRET_KEY to be configured") << c.what;
  }
  EXPECT_EQ(column(url, "SELECT ip FROM devices"), std::vector<std::string>{"10.0.0.20"});
  EXPECT_EQ(column(url, "SELECT ip FROM devices WHERE snmp_auth IS NOT NULL OR ssh_auth IS NOT NULL"),
            std::vector<std::string>{});
  EXPECT_EQ(column(url, "SELECT name FROM discovery_configs"), std::vector<std::string>{});
  EXPECT_EQ(column(url, "SELECT ip FROM discovery_subnets"), std::vector<std::string>{});
  EXPECT_EQ(column(url, "SELECT key FROM settings WHERE key IN ('ai_assistant_provider', 'notification_provider')"),
            std::vector<std::string>{});
  EXPECT_THAT(agent.out(), Not(HasSubstr("internal request failure")));
}

// An address no device can have is refused at creation with the text service discovery
// answers for it, so no device exists that its checks could never reach; IPv6 forms (also
// those carrying such an IPv4 address) are refused as not IPv4. The addresses next to those
// ranges are devices like any other.
TEST(RefusalsBinary, AddressesNoDeviceCanHaveAreRefusedAtCreation) {
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  RunningAgent agent(run_dir("addresses"), AgentOptions{sqlite_config(file), {}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& path, const std::string& json) { return agent.request("POST", path, token, json); };

  const std::string refused = "ip must not be an unspecified, link-local, multicast, reserved or broadcast address (";
  const std::string not_v4 = "' is not a valid IPv4 address (IPv6 is not currently supported)";
  struct Case {
    std::string ip;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"169.254.169.254", 422, refused + "169.254.169.254)"},
      {"169.254.0.1", 422, refused + "169.254.0.1)"},
      {"0.0.0.0", 422, refused + "0.0.0.0)"},
      {"0.1.2.3", 422, refused + "0.1.2.3)"},
      {"224.0.0.1", 422, refused + "224.0.0.1)"},
      {"239.255.255.250", 422, refused + "239.255.255.250)"},
      {"240.0.0.1", 422, refused + "240.0.0.1)"},
      {"255.255.255.255", 422, refused + "255.255.255.255)"},
      {"::ffff:169.254.169.254", 400, "ip '::ffff:169.254.169.254" + not_v4},
      {"::", 400, "ip '::" + not_v4},
      {"ff02::1", 400, "ip 'ff02::1" + not_v4},
  };
  for (const auto& c : cases) {
    const auto answer = ask("/api/devices", R"({"ip":")" + c.ip + R"("})");
    EXPECT_EQ(status_code(answer), c.status) << c.ip << "\n" << answer;
    EXPECT_EQ(body_of(answer), c.text) << c.ip;
    // Service discovery of the same address answers the same.
    if (c.status == 422) {
      const auto probed = ask("/api/service-discovery", R"({"ip":")" + c.ip + R"(","protocols":["tcp"]})");
      EXPECT_EQ(status_code(probed), 422) << c.ip << "\n" << probed;
      EXPECT_EQ(body_of(probed), c.text) << c.ip;
    }
  }
  for (const std::string ip : {"169.253.255.255", "1.0.0.0", "223.255.255.255", "127.0.0.1"})
    EXPECT_EQ(status_code(ask("/api/devices", R"({"ip":")" + ip + R"("})")), 200) << ip;
  EXPECT_EQ(column(url, "SELECT ip FROM devices ORDER BY ip"),
            (std::vector<std::string>{"1.0.0.0", "127.0.0.1", "169.253.255.255", "223.255.255.255"}));
}

// Communities an earlier version stored in clear are sealed by the first start with a key, in
// place, every other credential as it was; the start logs how many per table, and the next
// start finds nothing to seal and changes no byte.
TEST(RefusalsBinary, TheStartWithAKeySealsClearCommunitiesOnce) {
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + file;
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const AgentOptions options{sqlite_config(file), {{"CORVANTIS_SECRET_KEY", key}}};
  const std::string sealed_message = "sealed SNMP communities stored in clear by an earlier version";
  {
    RunningAgent agent(run_dir("seal-seed"), options);
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    const std::string token = admin_token(agent);
    ASSERT_EQ(token.size(), 64u);
    auto ask = [&](const std::string& path, const std::string& json) {
      return agent.request("POST", path, token, json);
    };
    for (const std::string ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
      ASSERT_EQ(status_code(ask("/api/devices", R"({"ip":")" + ip + R"("})")), 200);
    ASSERT_EQ(status_code(ask("/api/devices",
                              R"({"ip":"10.0.0.4","snmp_auth":{"kind":"usm_v3","user":"ops",)"
                              R"("auth":{"protocol":"sha1","passphrase":"authpass-1"}}})")),
              200);
    ASSERT_EQ(status_code(ask("/api/discovery-configs",
                              R"({"name":"lab","schedule":{"interval_secs":3600},"enabled":false,"subnets":[)"
                              R"({"ip":"10.1.0.0","mask":"255.255.255.0","credentials":[]},)"
                              R"({"ip":"10.2.0.0","mask":"255.255.255.0","credentials":[{"kind":"usm_v3","user":"ops",)"
                              R"("auth":{"protocol":"sha1","passphrase":"authpass-2"}}]}]})")),
              204);
    agent.stop();
    EXPECT_THAT(agent.out(), Not(HasSubstr(sealed_message)));
  }
  // The rows as an earlier version left them: two devices and one subnet with clear
  // communities, the subnet's beside a sealed SNMPv3 credential.
  const auto clear = [](const std::string& community) {
    return R"({"community":")" + community + R"(","kind":"community","version":"v2c"})";
  };
  exec(url, "UPDATE devices SET snmp_auth = '" + clear("first-c0mm") + "' WHERE ip = '10.0.0.1'");
  exec(url, "UPDATE devices SET snmp_auth = '" + clear("second-c0mm") + "' WHERE ip = '10.0.0.2'");
  const auto v3_device = column(url, "SELECT snmp_auth FROM devices WHERE ip = '10.0.0.4'");
  const auto v3_subnet = column(url, "SELECT credentials FROM discovery_subnets WHERE ip = '10.2.0.0'");
  ASSERT_EQ(v3_subnet.size(), 1u);
  exec(url, "UPDATE discovery_subnets SET credentials = '[" + clear("subnet-c0mm") + "," +
                v3_subnet[0].substr(1, v3_subnet[0].size() - 2) + "]' WHERE ip = '10.1.0.0'");

  const auto stored = [&] {
    auto out = column(url, "SELECT ip || ' ' || COALESCE(snmp_auth, '-') FROM devices ORDER BY ip");
    for (auto& s : column(url, "SELECT ip || ' ' || credentials FROM discovery_subnets ORDER BY ip")) out.push_back(s);
    return out;
  };
  std::vector<std::string> sealed;
  {
    RunningAgent agent(run_dir("seal-first"), options);
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    agent.stop();
    const auto lines = log_lines(agent, sealed_message);
    ASSERT_EQ(lines.size(), 2u) << agent.out();
    EXPECT_THAT(lines[0], HasSubstr("table=devices count=2")) << lines[0];
    EXPECT_THAT(lines[1], HasSubstr("table=discovery_subnets count=1")) << lines[1];
    sealed = stored();
  }
  // Each community sealed in place and opening to what it was; nothing else changed.
  const auto cipher = secret::parse_key(key);
  ASSERT_TRUE(cipher);
  const auto opened = [&](const std::string& value, std::size_t at) {
    const auto parsed = json::parse(value);
    if (!parsed) return std::string("not JSON: ") + value;
    const json::Value* object = parsed->is_array() ? &(*parsed->as_array())[at] : &*parsed;
    if (object->find("sealed") == nullptr || !object->find("sealed")->as_bool().value_or(false))
      return std::string("not sealed: ") + value;
    auto plain = secret::decrypt(**cipher, *object->find("community")->as_string());
    return plain ? *plain : std::string("does not open: ") + value;
  };
  const auto after = column(url, "SELECT snmp_auth FROM devices WHERE snmp_auth IS NOT NULL ORDER BY ip");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(opened(after[0], 0), "first-c0mm");
  EXPECT_EQ(opened(after[1], 0), "second-c0mm");
  EXPECT_EQ(after[2], v3_device.at(0));
  const auto subnets = column(url, "SELECT credentials FROM discovery_subnets ORDER BY ip");
  ASSERT_EQ(subnets.size(), 2u);
  EXPECT_EQ(opened(subnets[0], 0), "subnet-c0mm");
  EXPECT_THAT(subnets[0], HasSubstr(v3_subnet[0].substr(1, v3_subnet[0].size() - 2)));
  EXPECT_EQ(subnets[1], v3_subnet[0]);
  for (const auto& s : sealed) EXPECT_THAT(s, Not(HasSubstr("c0mm"))) << s;

  RunningAgent again(run_dir("seal-again"), options);
  ASSERT_TRUE(again.wait_serving()) << again.err();
  const std::string token = admin_token(again);
  // The discovery configuration still answers its community in its place, readable.
  EXPECT_THAT(body_of(again.request("GET", "/api/discovery-configs/lab", token, "")),
              HasSubstr(R"("credentials":[{"kind":"community","version":"v2c","community":""},)"));
  again.stop();
  EXPECT_EQ(log_lines(again, sealed_message).size(), 0u) << again.out();
  EXPECT_EQ(stored(), sealed);
}

}  // namespace refusals_test
}  // namespace corvantis::agent
