// Trap and syslog reception through the running process: real net-snmp senders (snmptrap,
// snmpinform) and logger against the listeners, the rows they leave in the device API, the
// informs answered (snmpinform exits 0 only on a Response), the SNMPv3 engine's boot count
// raised across a restart, and the drops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <sys/socket.h>

#include "agent/running_agent.hpp"
#include "config_store/settings_store.hpp"
#include "core/secret.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "migration/migrator.hpp"
#include "profiles/store.hpp"

namespace corvantis::agent {
namespace ingest_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentOptions;
using testing::RunningAgent;

constexpr const char* kSecretKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Runs a command; its exit status.
int shell(const std::string& cmd) {
  const int raw = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

constexpr const char* kProfile = R"J({"profile":{"name":"trapper","priority":0},"match":{"expression":"false"},)J"
    R"J("metrics":{"poll":{}},"traps":{"bindings":{)J"
    R"J("link":{"variants":[{"trap_oid":"1.3.6.1.6.3.1.1.5.3","varbinds":{"ifIndex":"1.3.6.1.2.1.2.2.1.1.3",)J"
    R"J("descr":"1.3.6.1.2.1.2.2.1.2.3"},"key_expression":"varbinds.ifIndex"}],"ttl_secs":null,"history_retention_secs":null},)J"
    R"J("vendor":{"variants":[{"trap_oid":"1.3.6.1.4.1.9999.0.3","varbinds":{"text":"1.3.6.1.4.1.9999.1"},"key_expression":null}],)J"
    R"J("ttl_secs":1,"history_retention_secs":null}}},)J"
    R"J("syslog":{"bindings":{"ports":{"variants":[{"pattern":"link down on port (?<port>\\d+)","max_severity":3,)J"
    R"J("facility":null,"key_expression":"fields.port"}],"ttl_secs":null,"history_retention_secs":null}}},)J"
    R"J("service_checks":{"checks":[],"schedule":null,"history_retention_secs":null},"alerts":[]})J";

struct Sender {
  std::string ip;
  SnmpAuth auth;
};

// The devices, their negotiated credentials and their profile, written before the agent starts
// (nothing on main negotiates credentials without a live discovery).
std::map<std::string, std::string> prepare(const std::string& url, const std::vector<Sender>& senders) {
  boost::asio::io_context io;
  std::map<std::string, std::string> ids;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await db::connect(url, db::testing::quiet(1));
    co_await db::sqlite_after_connect(database);
    co_await migration::run_pending(database);
    auto profile = profiles::read_profile_file(kProfile);
    if (!profile) throw Error("bad test profile");
    co_await profiles::SqlProfileStore::create(database)->save(*profile);
    std::array<unsigned char, 32> key{};
    auto cipher = std::make_shared<const secret::Cipher>(key);
    auto metrics = devices::SqlMetricStore::create(database);
    devices::DeviceCleanup none = [](devices::Uuid) -> db::awaitable<void> { co_return; };
    auto store = std::make_shared<devices::SqlDeviceStore>(
        devices::SqlDeviceStore(database, metrics, none).with_secret_key(cipher));
    for (const auto& s : senders) {
      const auto reg = co_await store->register_ip(s.ip);
      SnmpCredentials creds;
      creds.auth = s.auth;
      co_await store->set_snmp_credentials(reg.device_id, creds);
      (void)co_await store->apply_profile(reg.device_id, "trapper", "v1");
      ids[s.ip] = json::format_uuid(reg.device_id);
    }
  });
  return ids;
}

// The stored engine state as its JSON text.
std::string engine_state(const std::string& url) {
  boost::asio::io_context io;
  std::string out;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto database = co_await db::connect(url, db::testing::quiet(1));
    auto row = co_await database.query_one("SELECT value FROM settings WHERE key = 'trap_engine_state'");
    out = row.get<std::string>(std::size_t{0});
  });
  return out;
}

SnmpV3Credentials v3(std::string user, SnmpAuthProtocol a, std::string apass, std::optional<SnmpPrivProtocol> p,
                     std::string ppass) {
  SnmpV3Credentials c;
  c.user = std::move(user);
  c.auth = SnmpV3AuthCreds{a, std::move(apass)};
  if (p) c.priv_ = SnmpV3PrivCreds{*p, std::move(ppass)};
  return c;
}

TEST(IngestThroughTheAgent, TrapsInformsAndSyslogBecomeBindingRows) {
  db::testing::TempDir dir;
  const std::string db_file = (dir.path / "main.db").string();
  const std::string url = "sqlite:" + db_file;
  SnmpCommunity community;
  community.community = "public";
  const std::vector<Sender> senders = {
      {"127.0.0.1", community},
      {"127.0.0.2", v3("monitor", SnmpAuthProtocol::Sha256, "auth-pass-1", SnmpPrivProtocol::Aes128, "priv-pass-1")},
      {"127.0.0.3", v3("watcher", SnmpAuthProtocol::Sha1, "watch-pass", std::nullopt, "")},
      {"127.0.0.4", v3("big", SnmpAuthProtocol::Sha512, "big-auth-pass", SnmpPrivProtocol::Aes256Blumenthal, "big-priv-pass")},
      {"127.0.0.6", v3("md5only", SnmpAuthProtocol::Md5, "md5-pass-1", std::nullopt, "")},
      // Unusable for receiving: skipped with a warning, the others still served.
      {"127.0.0.7", v3("legacy", SnmpAuthProtocol::Sha1, "legacy-pass", SnmpPrivProtocol::Des, "legacy-priv")},
  };
  const auto ids = prepare(url, senders);
  const int trap_port = testing::free_port(SOCK_DGRAM);
  const int syslog_port = testing::free_port(SOCK_DGRAM);
  const std::string config =
      "level = \"info,corvantis_sql=warn,corvantis_agent::trap_ingest=debug,corvantis_agent::syslog_ingest=debug\"\n"
      "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\nkind = \"sqlite\"\n"
      "file_path = \"" + db_file + "\"\n"
      "[poll_intervals]\ntrap_ttl_sweep_secs = 1\n"
      "[snmp_trap]\nenabled = true\nbind_addr = \"127.0.0.1:" + std::to_string(trap_port) + "\"\n"
      "[syslog]\nenabled = true\nbind_addr = \"127.0.0.1:" + std::to_string(syslog_port) + "\"\n";
  AgentOptions options{config, {{"CORVANTIS_SECRET_KEY", kSecretKey}}};
  const auto agent_dir = std::filesystem::temp_directory_path() / db::testing::unique_name("agent-ingest-");
  // net-snmp keeps its own engine state; a private folder keeps runs apart.
  const std::string snmp_env = "SNMP_PERSISTENT_DIR=" + (dir.path / "snmp").string() + " SNMPCONFPATH=" +
                               (dir.path / "snmp").string() + " HOME=" + dir.path.string() + " ";
  std::filesystem::create_directories(dir.path / "snmp");
  const std::string to = " 127.0.0.1:" + std::to_string(trap_port) + " ";
  const std::string link_down = " '' 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.3 i ";
  {
    RunningAgent agent(agent_dir, options);
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    ASSERT_TRUE(agent.wait_until([&] { return agent.out().find("SNMP trap listener (re)built") != std::string::npos; }))
        << agent.out();
    EXPECT_THAT(agent.out(), HasSubstr("v3_users=5"));
    EXPECT_THAT(agent.out(), HasSubstr("trap listener: skipping an SNMPv3 trap user whose credentials cannot be used"));
    EXPECT_THAT(agent.out(), HasSubstr("DES/3DES privacy is not accepted for notification receiving"));
    const std::string token = admin_token(agent);
    auto device = [&](const std::string& ip) { return body_of(agent.request("GET", "/api/devices/" + ids.at(ip), token, "")); };

    // v2c trap and inform, v1 enterprise-specific trap.
    EXPECT_EQ(shell(snmp_env + "snmptrap -v2c -c public" + to + link_down + "3 1.3.6.1.2.1.2.2.1.2.3 s eth3"), 0);
    EXPECT_EQ(shell(snmp_env + "snmpinform -r 0 -t 5 -v2c -c public" + to + link_down + "4"), 0);
    EXPECT_EQ(shell(snmp_env + "snmptrap -v1 -c public" + to + "1.3.6.1.4.1.9999 127.0.0.1 6 3 '' 1.3.6.1.4.1.9999.1 s hi"), 0);
    // v3: an inform at authPriv (discovery, then the encrypted Response), a trap at authNoPriv
    // with the sender's own engine ID, an inform with SHA-512 and AES-256.
    EXPECT_EQ(shell(snmp_env + "snmpinform -r 0 -t 5 -v3 -u monitor -l authPriv -a SHA-256 -A auth-pass-1 -x AES "
                               "-X priv-pass-1 --clientaddr=127.0.0.2" + to + link_down + "5"), 0);
    EXPECT_EQ(shell(snmp_env + "snmptrap -v3 -e 0x80001f8880aabbccdd -u watcher -l authNoPriv -a SHA -A watch-pass "
                               "--clientaddr=127.0.0.3" + to + link_down + "9"), 0);
    EXPECT_EQ(shell(snmp_env + "snmpinform -r 0 -t 5 -v3 -u big -l authPriv -a SHA-512 -A big-auth-pass -x AES-256 "
                               "-X big-priv-pass --clientaddr=127.0.0.4" + to + link_down + "11"), 0);
    // Refused: a wrong passphrase (the inform gets a Report, never a Response), a v3 trap at
    // noAuthNoPriv, a wrong community, an unknown sender.
    EXPECT_NE(shell(snmp_env + "snmpinform -r 0 -t 2 -v3 -u md5only -l authNoPriv -a MD5 -A wrong-pass-1 "
                               "--clientaddr=127.0.0.6" + to + link_down + "12"), 0);
    EXPECT_EQ(shell(snmp_env + "snmptrap -v3 -e 0x80001f8880aabbccdd -u md5only -l noAuthNoPriv "
                               "--clientaddr=127.0.0.6" + to + link_down + "13"), 0);
    EXPECT_EQ(shell(snmp_env + "snmptrap -v2c -c private" + to + link_down + "14"), 0);
    EXPECT_EQ(shell(snmp_env + "snmptrap -v2c -c public --clientaddr=127.0.0.5" + to + link_down + "15"), 0);

    // Syslog in both header forms; severity 6 is above the binding's max_severity.
    const std::string logger = "logger -n 127.0.0.1 -P " + std::to_string(syslog_port) + " -d ";
    EXPECT_EQ(shell(logger + "--rfc5424 -p local4.err 'link down on port 7'"), 0);
    EXPECT_EQ(shell(logger + "--rfc3164 -p local4.crit 'uplink: link down on port 8'"), 0);
    EXPECT_EQ(shell(logger + "--rfc3164 -p local4.info 'link down on port 9'"), 0);
    // Raw datagrams no syslog client sends: no priority (severity 5, above the binding's 3), a
    // long one whose match lies inside the first 8192 bytes and one whose match lies beyond
    // them, a host name that is not UTF-8, structured data with an escaped "]".
    const auto raw = dir.path / "raw_syslog.py";
    std::ofstream(raw) << "import socket, sys\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "for m in [b'link down on port 21',\n"
                          "          b'<27>link down on port 22 ' + b'x' * 9000,\n"
                          "          b'<27>' + b'y' * 9000 + b' link down on port 25',\n"
                          "          b'<27>Jan  5 12:34:56 h\\xffst link down on port 23',\n"
                          "          b'<27>1 2026-12-14T10:00:00Z sd-host app - - [ex@1 k=\"a\\\\]b\"] link down on port 24']:\n"
                          "    s.sendto(m, ('127.0.0.1', int(sys.argv[1])))\n";
    EXPECT_EQ(shell("python3 " + raw.string() + " " + std::to_string(syslog_port)), 0);

    ASSERT_TRUE(agent.wait_until([&] {
      return device("127.0.0.1").find(R"("index":"4")") != std::string::npos &&
             device("127.0.0.2").find(R"("index":"5")") != std::string::npos &&
             device("127.0.0.3").find(R"("index":"9")") != std::string::npos &&
             device("127.0.0.4").find(R"("index":"11")") != std::string::npos &&
             device("127.0.0.1").find(R"("index":"8")") != std::string::npos &&
             device("127.0.0.1").find(R"("index":"24")") != std::string::npos;
    })) << device("127.0.0.1") << agent.out();
    const auto a = device("127.0.0.1");
    EXPECT_THAT(a, HasSubstr(R"({"index":"3","fields":{"_touched_at":")"));
    EXPECT_THAT(a, HasSubstr(R"("descr":"eth3","ifIndex":3,"trap_oid":"1.3.6.1.6.3.1.1.5.3"})"));
    EXPECT_THAT(a, HasSubstr(R"("facility":20,"hostname":")"));
    EXPECT_THAT(a, HasSubstr(R"("port":"7","severity":3})"));
    EXPECT_THAT(a, HasSubstr(R"("port":"8","severity":2})"));
    EXPECT_THAT(a, Not(HasSubstr(R"("port":"9")")));
    EXPECT_THAT(a, Not(HasSubstr(R"("index":"21")")));
    EXPECT_THAT(a, HasSubstr(R"({"index":"22","fields":{"_touched_at":")"));
    EXPECT_THAT(a, Not(HasSubstr(R"("index":"25")")));
    EXPECT_THAT(a, HasSubstr("\"hostname\":\"h\xEF\xBF\xBDst\",\"port\":\"23\",\"severity\":3}"));
    EXPECT_THAT(a, HasSubstr(R"("facility":3,"hostname":"sd-host","port":"24","severity":3})"));
    EXPECT_THAT(a, Not(HasSubstr(R"("index":"14")")));
    EXPECT_THAT(device("127.0.0.6"), Not(HasSubstr(R"("index":"1)")));
    const auto out = agent.out();
    EXPECT_THAT(out, HasSubstr("trap auth does not match this device's configured SNMP credentials — dropped"));
    EXPECT_THAT(out, HasSubstr("trap from an unknown source IP — dropped"));
    EXPECT_THAT(out, HasSubstr("127.0.0.5"));
    EXPECT_THAT(out, HasSubstr("syslog message matched no binding in this device's profile — dropped"));

    // The v1 vendor row lives one second; the sweep (every second) empties its table.
    ASSERT_TRUE(agent.wait_until([&] {
      const auto now = device("127.0.0.1");
      return now.find(R"("name":"trap_vendor","value":[])") != std::string::npos;
    })) << device("127.0.0.1");
  }
  const auto first = engine_state(url);
  EXPECT_THAT(first, HasSubstr(R"("engine_boots":1,"engine_id":[)")) << first;
  {
    RunningAgent again(agent_dir, options);
    ASSERT_TRUE(again.wait_until([&] { return again.out().find("SNMP trap listener (re)built") != std::string::npos; }))
        << again.out();
    // A fresh snmpinform discovers the new boot count and is answered.
    EXPECT_EQ(shell(snmp_env + "snmpinform -r 0 -t 5 -v3 -u monitor -l authPriv -a SHA-256 -A auth-pass-1 -x AES "
                               "-X priv-pass-1 --clientaddr=127.0.0.2" + to + link_down + "6"), 0);
  }
  const auto second = engine_state(url);
  EXPECT_THAT(second, HasSubstr(R"("engine_boots":2,"engine_id":[)")) << second;
  // The same 17-octet engine ID both times.
  EXPECT_EQ(first.substr(first.find("\"engine_id\"")), second.substr(second.find("\"engine_id\"")));
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 17);
}

}  // namespace ingest_test
}  // namespace corvantis::agent
