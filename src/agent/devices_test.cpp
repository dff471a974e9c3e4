// The device inventory through the running process: every device and device-metric endpoint
// asked over HTTP with curl, against the stores start-up built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"

namespace corvantis::agent {
namespace devices_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentOptions;
using testing::RunningAgent;

// Drives one device through its whole life over HTTP: created, refused variants, listed, switched
// off and on, given credentials, journalled, deleted and created again. A lambda sends each
// request with the admin token to a started agent process, status_code and body_of split the
// reply, and most checks are substring matches on raw JSON; the helper here cuts single values out
// of that text without a parser. The steps share one database and one device id, so their order
// matters: totals, history and journal entries asserted later depend on the writes made earlier.
std::string field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  // The 3 covers the two quotes around the key and the colon after it. Matching the opening quote
  // too keeps "id" from being found inside a longer key such as "device_id".
  auto start = at + key.size() + 3;
  auto end = json.find_first_of(",}", start);
  // A string value may contain commas or braces, so it ends at its closing quote, and both quotes
  // stay in the result. For {"id":"abc"} start is 6, the closing quote is at 10, end becomes 11,
  // and the five characters "abc" with quotes are returned.
  if (json[start] == '"') end = json.find('"', start + 1) + 1;
  return json.substr(start, end - start);
}

TEST(DeviceEndpoints, EveryRouteThroughTheRunningAgent) {
  db::testing::TempDir dir;
  // The database file lies in dir, which is declared before the agent and so is destroyed after
  // it.
  const std::string storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n"
                              "kind = \"sqlite\"\nfile_path = \"" + (dir.path / "main.db").string() + "\"\n";
  // The requests below store an SNMP community and an SSH password; the agent refuses to store a
  // community when no key is configured.
  AgentOptions options{storage, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-devices-"), options);
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u);
  auto ask = [&](const std::string& method, const std::string& path, const std::string& json = "") {
    return agent.request(method, path, token, json);
  };

  // Creation: the address is trimmed, credentials and metrics go to a new device only.
  auto created = ask("POST", "/api/devices",
                     R"({"ip":"  10.0.0.5 ","snmp_auth":{"kind":"community","version":"v2c","community":" c0mm "},)"
                     R"("metrics":{"sysName":"core-1","sysLocation":"rack 3"}})");
  ASSERT_EQ(status_code(created), 200) << created;
  const auto view = body_of(created);
  EXPECT_THAT(view, HasSubstr(R"("facts":{"ip":"10.0.0.5"})"));
  EXPECT_THAT(view, HasSubstr(R"("snmp_credentials":null)"));
  EXPECT_THAT(view, HasSubstr(R"("name":"sysName","value":"core-1","error":null)"));
  EXPECT_THAT(view, HasSubstr(R"("enabled_override":null,"effective_enabled":true)"));
  // Matching the end of the body also pins the order of the last members, with "created" closing
  // the object.
  EXPECT_TRUE(view.ends_with(R"("active_alert_count":0,"under_maintenance":false,"created":true})")) << view;
  // The value comes back with its quotes, so the cut starts at 1 and takes the 36 characters of a
  // UUID, 32 hex digits and 4 hyphens.
  const std::string id = field(view, "id").substr(1, 36);
  ASSERT_EQ(id.size(), 36u) << view;

  // Posting a known address still answers 200 and returns the existing device; the "other" sent
  // for sysName is dropped.
  auto again = ask("POST", "/api/devices", R"({"ip":"10.0.0.5","metrics":{"sysName":"other"}})");
  EXPECT_EQ(status_code(again), 200);
  EXPECT_THAT(body_of(again), HasSubstr(R"("created":false})"));
  EXPECT_THAT(body_of(again), HasSubstr(R"("value":"core-1")"));

  struct Refusal {
    std::string body;
    int status;
    std::string text;
  };
  const Refusal refusals[] = {
      {R"({"ip":"   "})", 400, "ip must not be empty"},
      {R"({"ip":" 010.0.0.5"})", 400, "ip '010.0.0.5' is not a valid IPv4 address (IPv6 is not currently supported)"},
      {R"({"ip":"10.0.0.256"})", 400, "ip '10.0.0.256' is not a valid IPv4 address (IPv6 is not currently supported)"},
      {R"({"ip":"::1"})", 400, "ip '::1' is not a valid IPv4 address (IPv6 is not currently supported)"},
      {R"({"ip":"10.0.0.5","profile":" nope "})", 400, "no such profile 'nope'"},
      {R"({"ip":"10.0.0.7","metrics":{"a":1}})", 422,
       "Failed to deserialize the JSON body into the target type: metrics.a: invalid type: integer `1`, expected a "
       "string at line 1 column 33"},
      {R"({"ip":"10.0.0.7","snmp_port":70000})", 422,
       "Failed to deserialize the JSON body into the target type: snmp_port: invalid value: integer `70000`, "
       "expected u16 at line 1 column 34"},
  };
  for (const auto& r : refusals) {
    auto answer = ask("POST", "/api/devices", r.body);
    EXPECT_EQ(status_code(answer), r.status) << r.body << "\n" << answer;
    EXPECT_EQ(body_of(answer), r.text) << r.body;
  }

  // Reads: the list by the store and by the in-memory path, the single device.
  auto list = body_of(ask("GET", "/api/devices"));
  EXPECT_THAT(list, HasSubstr(R"("total":1})"));
  EXPECT_THAT(list, Not(HasSubstr("\"created\"")));
  // The search ignores case and reaches metric values, since "rack" occurs only in sysLocation.
  EXPECT_THAT(body_of(ask("GET", "/api/devices?search=RACK")), HasSubstr(R"("total":1})"));
  EXPECT_THAT(body_of(ask("GET", "/api/devices?cidr=10.0.1.0/24")), HasSubstr(R"({"items":[],"total":0})"));
  auto bad_query = ask("GET", "/api/devices?page=x");
  EXPECT_EQ(status_code(bad_query), 400);
  EXPECT_THAT(body_of(bad_query), HasSubstr("Failed to deserialize query string: "));
  auto one = body_of(ask("GET", "/api/devices/" + id));
  EXPECT_THAT(one, Not(HasSubstr("\"created\"")));
  EXPECT_THAT(one, HasSubstr(R"("name":"sysLocation","value":"rack 3")"));
  EXPECT_EQ(body_of(ask("GET", "/api/devices/00000000-0000-4000-8000-000000000000")), "no such device");
  EXPECT_EQ(status_code(ask("GET", "/api/devices/not-a-uuid")), 400);

  // Enabling, one and all.
  EXPECT_EQ(status_code(ask("PUT", "/api/devices/" + id + "/enabled", R"({"enabled":false})")), 204);
  EXPECT_THAT(body_of(ask("GET", "/api/devices/" + id)), HasSubstr(R"("enabled":false)"));
  // The bulk route takes the list's filters in its query; "core" selects the device by its
  // sysName, core-1.
  auto bulk = ask("PUT", "/api/devices/enabled?search=core&sort_by=profile", R"({"enabled":true})");
  EXPECT_EQ(body_of(bulk), R"({"touched":1})") << bulk;
  // The device's metrics carry no error, so this filter selects nothing and the device stays
  // enabled.
  EXPECT_EQ(body_of(ask("PUT", "/api/devices/enabled?has_error=true", R"({"enabled":false})")), R"({"touched":0})");

  // SSH credentials: the user name trimmed, the secret never answered.
  EXPECT_EQ(status_code(ask("PUT", "/api/devices/" + id + "/ssh_credentials",
                          R"({"username":" admin ","auth":{"kind":"password","password":"hunter2"}})")),
            204);
  one = body_of(ask("GET", "/api/devices/" + id));
  // The password comes back as an empty string, and port 22 is filled in because the request named
  // none.
  EXPECT_THAT(one, HasSubstr(R"("ssh_credentials":{"username":"admin","auth":{"kind":"password","password":""},)"
                             R"("port":22,"known_host_key":null})"));

  // Metric overrides and history.
  EXPECT_EQ(status_code(ask("PUT", "/api/devices/" + id + "/metrics/sysName/enabled", R"({"enabled":false})")), 204);
  EXPECT_THAT(body_of(ask("GET", "/api/devices/" + id)),
              HasSubstr(R"("enabled_override":false,"effective_enabled":false)"));
  EXPECT_EQ(status_code(ask("DELETE", "/api/devices/" + id + "/metrics/sysName/enabled")), 204);
  // Removing an override that is already gone succeeds as well, so the call can be repeated.
  EXPECT_EQ(status_code(ask("DELETE", "/api/devices/" + id + "/metrics/sysName/enabled")), 204);
  // A page size of 0 still returns the record. The total of 1 shows that neither the ignored
  // "other" nor the override changes added to the history.
  auto history = body_of(ask("GET", "/api/devices/" + id + "/metrics/sysName/history?page_size=0"));
  EXPECT_THAT(history, HasSubstr(R"({"records":[{"value":"core-1","error":null,"first_observed_at":")"));
  EXPECT_THAT(history, HasSubstr(R"("total":1})"));
  EXPECT_EQ(body_of(ask("GET", "/api/devices/" + id + "/metrics/none/history")), R"({"records":[],"total":0})");
  EXPECT_EQ(status_code(ask("POST", "/api/devices/" + id + "/sync-profile")), 204);
  EXPECT_EQ(body_of(ask("POST", "/api/devices/00000000-0000-4000-8000-000000000000/sync-profile")), "device not found");

  // The journal holds the writes with their objects and details, and no secret.
  auto journal = body_of(ask("GET", "/api/journal?page_size=100"));
  EXPECT_THAT(journal, HasSubstr(R"("object":"10.0.0.5","details":{"created":true})"));
  EXPECT_THAT(journal, HasSubstr(R"("object":"10.0.0.5","details":{"created":false})"));
  EXPECT_THAT(journal, HasSubstr(R"("details":{"enabled":{"new":false,"old":true}})"));
  EXPECT_THAT(journal, HasSubstr(R"("object":"10.0.0.5 / sysName","details":{"enabled":false})"));
  EXPECT_THAT(journal, Not(HasSubstr("hunter2")));
  // Searched without the spaces it was sent with, so a trimmed or an untrimmed copy would both be
  // caught.
  EXPECT_THAT(journal, Not(HasSubstr("c0mm")));
  EXPECT_THAT(agent.out(), Not(HasSubstr("hunter2")));

  // Deletion: the device and its history go; an unknown id is no error.
  EXPECT_EQ(status_code(ask("DELETE", "/api/devices/" + id)), 204);
  EXPECT_EQ(status_code(ask("GET", "/api/devices/" + id)), 404);
  EXPECT_EQ(body_of(ask("GET", "/api/devices/" + id + "/metrics/sysName/history")), R"({"records":[],"total":0})");
  EXPECT_EQ(status_code(ask("DELETE", "/api/devices/" + id)), 204);
  // The address makes a new device. Whether this request creates it or an identity check queued
  // before the deletion registered it first (a device's address is found or registered, as
  // discovery does), it is not the deleted one.
  auto recreated = ask("POST", "/api/devices", R"({"ip":"10.0.0.5"})");
  // Stops the test on a failed request, because field would then find no id and substr(1, 36)
  // throws on an empty string.
  ASSERT_EQ(status_code(recreated), 200) << recreated;
  const std::string new_id = field(body_of(recreated), "id").substr(1, 36);
  EXPECT_EQ(new_id.size(), 36u) << recreated;
  EXPECT_NE(new_id, id);
}

}  // namespace devices_test
}  // namespace corvantis::agent
