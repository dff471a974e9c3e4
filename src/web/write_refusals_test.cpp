// Writes the database refuses because of the operator's request (a name that is taken, a
// reference to something that does not exist) answered as the operator's mistake, and an
// operator action that can be asked for again once cancelled; through the route table on real
// stores of each database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "auth/session.hpp"
#include "auth/store.hpp"
#include "config_store/topology_rules.hpp"
#include "core/async_lock.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "http/answers.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"
#include "topology/store.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace write_refusals_test {

using db::Backend;
using http::Status;
using http::Verb;

// The route table over one freshly migrated database, with an administrator already signed in and
// one registered device. AppState members that the constructor does not set keep their defaults,
// so a test on other routes has to add their stores here.
struct StoresApi {
  // Declared first and therefore destroyed last: the stores and the router go before the
  // io_context their work ran on.
  boost::asio::io_context io;
  AppState state;
  http::Router router;
  std::string cookie;
  std::string admin_id;
  std::string device_id;

  // A constructor cannot co_await, so the set-up runs as one coroutine on io. The migrations come
  // first because creating the user, the session and the device needs their tables.
  explicit StoresApi(const std::string& url) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto db = co_await db::connect(url, db::testing::quiet());
      co_await migration::run_pending(db);
      auto devices = std::make_shared<devices::SqlDeviceStore>(db, devices::SqlMetricStore::create(db), nullptr);
      auto auth = auth::SqlAuthStore::create(db);
      const auto admin = co_await auth->create_user("admin", "admin-password", true, false, std::nullopt);
      const auto token = co_await auth->create_session(admin.id, std::chrono::hours(1));
      const auto device = co_await devices->register_ip("10.0.0.1");
      cookie = std::string(auth::kSessionCookieName) + "=" + token;
      admin_id = boost::uuids::to_string(admin.id);
      device_id = boost::uuids::to_string(device.device_id);
      state.queue = std::make_shared<queue::SqlQueueStore>(db);
      state.devices = devices;
      state.auth = auth;
      state.topology_rules = config_store::SqlTopologyRuleStore::create(db);
      state.topology = topology::SqlTopologyStore::create(db);
      state.operator_action_lock = std::make_shared<AsyncMutex>();
    });
    // Built only once state is filled, so that the routes get the stores set above.
    router = api_router(state, testing::open_gates());
  }

  // One request as the signed-in administrator.
  http::Response send(Verb method, const std::string& target, const std::string& body = {}) {
    http::Request request(method, target);
    request.message.set("cookie", cookie);
    // Requests without a body, such as the reads, the cancellation and the action posts, go out
    // without a content type.
    if (!body.empty()) {
      request.message.set("content-type", "application/json");
      request.message.body() = body;
    }
    return db::testing::run(io, [&]() -> boost::asio::awaitable<http::Response> {
      co_return co_await router.handle(std::move(request));
    });
  }
};

// The parameter is the database engine, so every test below runs once per engine listed at the
// end.
class WriteRefusals : public ::testing::TestWithParam<Backend> {};

// Declares url_io_ and url_ beside the fixture, so it can be used once per scope and only where
// GetParam() is available.
#define STORES_API(api)                                     \
  boost::asio::io_context url_io_;                          \
  CORVANTIS_FRESH_DATABASE_URL(url_io_, GetParam(), url_); \
  StoresApi api(url_)

// No id is sent, so each post asks for a new rule; that is why a second "core" is a duplicate and
// not a replacement. The rule is disabled, so no recompute is queued. The name is pasted in
// unescaped and must hold no quotes or backslashes.
std::string rule_body(const std::string& name) {
  return R"({"name":")" + name + R"(","enabled":false,"my_key_expression":"metrics.sysName"})";
}

// The cases run in order against one database, and the later ones build on the "core" rule made
// first.
TEST_P(WriteRefusals, ATakenNameOrAMissingReferentIsTheOperatorsMistake) {
  STORES_API(api);
  ASSERT_EQ(api.send(Verb::post, "/api/topology/rules", rule_body("core")).status(), Status::ok);
  // The second id is the administrator's user id, merely a well-formed UUID at hand. The pair
  // passes the handler's check because the upstream is its first id.
  const std::string pair = "/hierarchy/" + api.device_id + "/" + api.admin_id;
  const std::string upstream = R"({"upstream_device_id":")" + api.device_id + R"("})";
  const std::string unknown = "00000000-0000-4000-8000-000000000001";

  struct Case {
    Verb method;
    std::string target;
    std::string body;
    Status status;
    std::string answer;  // the whole body; unchecked when empty
  };
  // Each refusal is followed by a twin that succeeds, which shows that the taken name or missing
  // referent was at fault and not the form of the request. The blanks in " core " check that names
  // are trimmed before they are compared.
  const std::vector<Case> cases = {
      {Verb::post, "/api/topology/rules", rule_body(" core "), Status::conflict,
       "topology rule name 'core' is already taken"},
      {Verb::post, "/api/topology/rules", rule_body("edge"), Status::ok, ""},
      {Verb::put, "/api/topology/rules/ghost" + pair, upstream, Status::not_found, "no such topology rule"},
      {Verb::put, "/api/topology/rules/core" + pair, upstream, Status::no_content, ""},
      {Verb::put, "/api/devices/" + unknown + "/metrics/cpu/enabled", R"({"enabled":false})", Status::not_found,
       "device not found"},
      {Verb::put, "/api/devices/" + api.device_id + "/metrics/cpu/enabled", R"({"enabled":false})",
       Status::no_content, ""},
      {Verb::put, "/api/users/" + api.admin_id + "/role", R"({"role_id":")" + unknown + R"("})", Status::not_found,
       "no such role"},
      {Verb::put, "/api/users/" + api.admin_id + "/role", R"({"role_id":null})", Status::no_content, ""},
  };
  // Opened after the set-up, so the check after the loop concerns the log lines of these cases.
  logging::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::verb_text(c.method)) + " " + c.target + " " + c.body);
    const auto answer = api.send(c.method, c.target, c.body);
    EXPECT_EQ(answer.status(), c.status) << answer.body();
    // An empty answer marks the accepted cases, for which only the status is compared.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body(), c.answer);
      EXPECT_EQ(answer.header("content-type"), http::kTextPlain);
      // A refusal carries nothing for the journal.
      EXPECT_FALSE(answer.journal().has_value());
    }
  }
  // None of them was a server fault.
  EXPECT_TRUE(capture.find("internal request failure").empty());
  // The taken name left the rule that holds it alone.
  EXPECT_THAT(std::string(api.send(Verb::get, "/api/topology/rules").body()),
              ::testing::HasSubstr(R"("name":"core","enabled":false)"));
}

// Cuts the value out of the JSON text: {"job_id":17,"status":... gives "17". It relies on an
// unquoted value with a comma after it, and returns an empty string when the key is absent.
std::string job_id_of(std::string_view view) {
  const auto at = view.find(R"("job_id":)");
  if (at == std::string_view::npos) return {};
  // Nine is the length of "job_id": with its quotes and colon.
  const auto start = at + 9;
  return std::string(view.substr(start, view.find(',', start) - start));
}

// A cancelled action never ran: the same action may be asked for again at once.
TEST_P(WriteRefusals, ACancelledActionBlocksNothing) {
  STORES_API(api);
  const std::string base = "/api/devices/" + api.device_id + "/actions";
  const auto first = api.send(Verb::post, base + "/test");
  ASSERT_EQ(first.status(), Status::accepted) << first.body();
  // The fixture starts no worker, so the first job is still pending and the same action is
  // refused.
  const auto while_pending = api.send(Verb::post, base + "/test");
  EXPECT_EQ(while_pending.status(), Status::conflict);
  EXPECT_EQ(while_pending.body(), "device already has a pending or running action");

  const std::string job = job_id_of(first.body());
  // An empty id would turn the cancellation below into a request for another path, so the test
  // stops here.
  ASSERT_FALSE(job.empty()) << first.body();
  ASSERT_EQ(api.send(Verb::delete_, base + "/jobs/" + job).status(), Status::no_content);
  // Cancelling keeps the job readable, with its new status, instead of removing it.
  EXPECT_THAT(std::string(api.send(Verb::get, base + "/jobs/" + job).body()),
              ::testing::HasSubstr(R"("status":"cancelled")"));

  const auto again = api.send(Verb::post, base + "/test");
  EXPECT_EQ(again.status(), Status::accepted) << again.body();
  EXPECT_THAT(std::string(again.body()), ::testing::HasSubstr(R"("action":"test","status":"pending")"));
  // The second request made a job of its own and did not revive the cancelled one.
  EXPECT_NE(job_id_of(again.body()), job);
}

// The lambda puts the engine's name in the test name in place of an index; GoogleTest needs these
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, WriteRefusals, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace write_refusals_test
}  // namespace corvantis::web
