// The agent the flood runs against: trap and syslog listeners on free loopback ports, an SQLite
// file, and one known device (127.0.0.1, community "public") whose profile turns a link-down
// trap and a "link down on port N" syslog line into binding rows, so a marker sent after (or
// during) a flood can be looked for in the device API. Shared by the flood test and benchmark.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/running_agent.hpp"
#include "flood.hpp"

namespace corvantis::soak {

inline constexpr const char* kMarkerProfile =
    R"J({"profile":{"name":"flood-marker","priority":0},"match":{"expression":"false"},)J"
    R"J("metrics":{"poll":{}},"traps":{"bindings":{)J"
    R"J("link":{"variants":[{"trap_oid":"1.3.6.1.6.3.1.1.5.3","varbinds":{"ifIndex":"1.3.6.1.2.1.2.2.1.1.3"},)J"
    R"J("key_expression":"varbinds.ifIndex"}],"ttl_secs":null,"history_retention_secs":null}}},)J"
    R"J("syslog":{"bindings":{"ports":{"variants":[{"pattern":"link down on port (?<port>\\d+)","max_severity":7,)J"
    R"J("facility":null,"key_expression":"fields.port"}],"ttl_secs":null,"history_retention_secs":null}}},)J"
    R"J("service_checks":{"checks":[],"schedule":null,"history_retention_secs":null},"alerts":[]})J";

struct IngestAgent {
  std::filesystem::path dir;
  int trap_port = 0;
  int syslog_port = 0;
  std::unique_ptr<agent::testing::RunningAgent> agent;
  std::string token;
  std::string device_id;  // the marker device, 127.0.0.1
  std::string snmp_env;   // net-snmp's private state for the senders
  std::string setup;      // the set-up answers, for a failure report

  // The device's API answer.
  std::string device() const { return agent::body_of(agent->request("GET", "/api/devices/" + device_id, token, "")); }
  bool has_row(const std::string& index) const {
    return device().find("\"index\":\"" + index + "\"") != std::string::npos;
  }
  std::string to() const { return " 127.0.0.1:" + std::to_string(trap_port) + " "; }
  int send_marker_trap(int if_index) const {
    return shell_status(snmp_env + "snmptrap -v2c -c public" + to() +
                        " '' 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.3 i " + std::to_string(if_index));
  }
  // snmpinform exits 0 only when the agent answered with a Response.
  int send_inform(int if_index) const {
    return shell_status(snmp_env + "snmpinform -r 2 -t 2 -v2c -c public" + to() +
                        " '' 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.3 i " + std::to_string(if_index));
  }
  int send_marker_line(int port) const {
    return shell_status("logger -d -n 127.0.0.1 -P " + std::to_string(syslog_port) +
                        " --rfc3164 -p local4.err 'link down on port " + std::to_string(port) + "'");
  }
};

// Starts the agent in `dir` and makes the marker device through the API. Empty `agent` on
// failure (the caller reports the agent's output).
inline IngestAgent start_ingest_agent(const std::filesystem::path& dir, std::uint32_t rate_limit = 20) {
  IngestAgent a;
  a.dir = dir;
  std::filesystem::create_directories(dir / "snmp");
  a.snmp_env = "SNMP_PERSISTENT_DIR=" + (dir / "snmp").string() + " SNMPCONFPATH=" + (dir / "snmp").string() +
               " HOME=" + dir.string() + " ";
  a.trap_port = agent::testing::free_port(SOCK_DGRAM);
  a.syslog_port = agent::testing::free_port(SOCK_DGRAM);
  const std::string config =
      "level = \"info,corvantis_sql=warn\"\n"
      "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\nkind = \"sqlite\"\n"
      "file_path = \"" + (dir / "main.db").string() + "\"\n"
      "[snmp_trap]\nenabled = true\nbind_addr = \"127.0.0.1:" + std::to_string(a.trap_port) + "\"\n"
      "rate_limit_per_source_per_sec = " + std::to_string(rate_limit) + "\n"
      "[syslog]\nenabled = true\nbind_addr = \"127.0.0.1:" + std::to_string(a.syslog_port) + "\"\n"
      "rate_limit_per_source_per_sec = " + std::to_string(rate_limit) + "\n";
  // The marker device's community is sealed at rest, which needs the key.
  a.agent = std::make_unique<agent::testing::RunningAgent>(
      dir / "agent",
      agent::testing::AgentOptions{config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}, {}, 0});
  if (!a.agent->wait_serving()) return a;
  a.token = agent::admin_token(*a.agent);
  a.setup = a.agent->request("POST", "/api/profiles", a.token, kMarkerProfile);
  const auto created = agent::body_of(a.agent->request(
      "POST", "/api/devices", a.token,
      R"({"ip":"127.0.0.1","profile":"flood-marker","snmp_auth":{"kind":"community","version":"v2c","community":"public"}})"));
  const auto at = created.find("\"id\":\"");
  if (at != std::string::npos) a.device_id = created.substr(at + 6, 36);
  a.setup += "\n" + created;
  return a;
}

}  // namespace corvantis::soak
