#include "web/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "auth/store.hpp"
#include "db/test_support.hpp"
#include "http/answers.hpp"
#include "http/embedded.hpp"
#include "http/test_support.hpp"
#include "journal/store.hpp"
#include "migration/test_support.hpp"
#include "web/api_test_support.hpp"
#include "logging/entry.hpp"

namespace corvantis::web {
namespace routes_test {

namespace asio = boost::asio;
using http::Status;
using http::Verb;
using http::test::call;

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RouteTable, IsTheCheckedInList) {
  // Path, method, layer, area, body type, handler: a change of any of them shows as a diff.
  EXPECT_EQ(route_table_dump(), slurp("testdata/routes.tsv"));

  std::set<std::string_view> paths;
  std::size_t handlers = 0;
  for (const auto& route : route_table()) {
    EXPECT_TRUE(paths.insert(route.path).second) << "listed twice: " << route.path;
    EXPECT_EQ(route.layer.area.has_value(), route.layer.gate == Gate::Area) << route.path;
    EXPECT_TRUE(!route.layer.admin_writes || route.layer.gate == Gate::Area) << route.path;
    handlers += route.methods.size();
  }
  EXPECT_EQ(paths.size(), 85u);
  EXPECT_EQ(handlers, 124u);
}

// Gates that refuse with 401 and count who asked, by gate.
struct CountingGates {
  std::shared_ptr<std::atomic<int>> user = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> admin = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<Domain>> areas = std::make_shared<std::vector<Domain>>();

  static http::Layer refusing(std::function<void()> note) {
    return [note](http::Request, http::Handler) -> asio::awaitable<http::Response> {
      note();
      co_return http::Response(Status::unauthorized);
    };
  }
  Gates gates() const {
    Gates g;
    g.user = [c = user] { return refusing([c] { ++*c; }); };
    g.admin = [c = admin] { return refusing([c] { ++*c; }); };
    g.area = [a = areas](Domain d) { return refusing([a, d] { a->push_back(d); }); };
    return g;
  }
};

// A concrete path for a pattern: every parameter becomes "x".
std::string concrete(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':') {
      out += "x";
      while (i < pattern.size() && pattern[i] != '/') ++i;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// An empty auth store of the real kind in `dir`: the sign-in routes answer from it themselves,
// and the process's gates need it.
AppState state_with_auth(asio::io_context& io, const db::testing::TempDir& dir) {
  AppState state;
  state.auth = db::testing::run(io, [&]() -> db::awaitable<std::shared_ptr<auth::SqlAuthStore>> {
    auto db = co_await migration::testing::connect_migrated_sqlite(dir.path / "a.db");
    co_return std::make_shared<auth::SqlAuthStore>(db);
  });
  return state;
}

// The text of the Error that refuses to build a router; "built" when none does.
template <class Build>
std::string refusal(Build build) {
  try {
    (void)build();
  } catch (const Error& e) {
    return e.message();
  }
  return "built";
}

// A method row cannot leave its binding out (a null one is refused as core/required_fn.hpp's
// tests show): the table needs no answer for a route that has no handler.
static_assert(!std::is_default_constructible_v<MethodEntry>);
static_assert(!std::is_constructible_v<Binding, std::nullptr_t>);

TEST(ApiRouter, EveryRouteIsBoundAndAnswersThroughItsLayer) {
  // Every binding of the table gives a handler, even over an empty state.
  EXPECT_EQ(refusal([] { return api_router(AppState{}, testing::open_gates()); }), "built");

  CountingGates counting;
  const auto router = api_router(AppState{}, counting.gates());
  for (const auto& route : route_table()) {
    // The sign-in routes carry no layer; the next test calls them.
    if (route.layer.gate == Gate::None) continue;
    for (const auto& m : route.methods) {
      const auto answer = call(router, m.method, concrete(route.path));
      EXPECT_EQ(answer.status(), Status::unauthorized) << http::verb_text(m.method) << " " << route.path;
    }
  }
  // A GET route also answers HEAD, through the same layer.
  counting.areas->clear();
  EXPECT_EQ(call(router, Verb::head, "/api/alerts").status(), Status::unauthorized);
  EXPECT_EQ(*counting.areas, std::vector<Domain>{Domain::Alerts});
  // A static segment wins over a parameter; a method the path lacks is 405 with its methods.
  const auto bulk = call(router, Verb::get, "/api/devices/enabled");
  EXPECT_EQ(bulk.status(), Status::method_not_allowed);
  EXPECT_EQ(bulk.header("allow"), "PUT");
  EXPECT_EQ(bulk.body(), "");
}

TEST(ApiRouter, EachPathRunsItsOwnLayerAndA405RunsNone) {
  CountingGates counting;
  // The sign-in routes answer from the auth store themselves: an empty one of the real kind.
  asio::io_context io;
  db::testing::TempDir dir;
  const auto router = api_router(state_with_auth(io, dir), counting.gates());
  struct Case {
    Verb method;
    std::string target;
    Status status;
    int user, admin;
    std::vector<Domain> areas;
  };
  const std::vector<Case> cases = {
      {Verb::patch, "/api/users", Status::method_not_allowed, 0, 0, {}},
      {Verb::get, "/api/devices/enabled", Status::method_not_allowed, 0, 0, {}},
      // The sign-in routes carry no layer: their own handlers answer.
      {Verb::post, "/api/auth/login", Status::unsupported_media_type, 0, 0, {}},
      {Verb::get, "/api/auth/me", Status::unauthorized, 0, 0, {}},
      {Verb::get, "/api/users", Status::unauthorized, 0, 1, {}},
      {Verb::get, "/api/journal", Status::unauthorized, 0, 1, {}},
      {Verb::post, "/api/assistant/conversations", Status::unauthorized, 1, 0, {}},
      {Verb::head, "/api/alerts", Status::unauthorized, 0, 0, {Domain::Alerts}},
      {Verb::put, "/api/devices/7/metrics/cpu/enabled", Status::unauthorized, 0, 0, {Domain::DeviceMetrics}},
      {Verb::delete_, "/api/queues/dedup/jobs", Status::unauthorized, 0, 0, {Domain::Jobs}},
      {Verb::put, "/api/settings/notifications", Status::unauthorized, 0, 0, {Domain::Notifications}},
      // The storage section and the restart: reads through the area, writes through the
      // administrator gate.
      {Verb::get, "/api/settings/databases", Status::unauthorized, 0, 0, {Domain::Settings}},
      {Verb::head, "/api/settings/routing", Status::unauthorized, 0, 0, {Domain::Settings}},
      {Verb::put, "/api/settings/databases", Status::unauthorized, 0, 1, {}},
      {Verb::put, "/api/settings/routing", Status::unauthorized, 0, 1, {}},
      {Verb::post, "/api/system/restart", Status::unauthorized, 0, 1, {}},
      {Verb::put, "/api/settings/ping", Status::unauthorized, 0, 0, {Domain::Settings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::verb_text(c.method)) + " " + c.target);
    *counting.user = 0;
    *counting.admin = 0;
    counting.areas->clear();
    EXPECT_EQ(call(router, c.method, c.target).status(), c.status);
    EXPECT_EQ(counting.user->load(), c.user);
    EXPECT_EQ(counting.admin->load(), c.admin);
    EXPECT_EQ(*counting.areas, c.areas);
  }
}

TEST(ApiRouter, AHandlerIsReachableOnlyThroughItsLayer) {
  const std::vector<RouteEntry> table = {
      {"/api/open", {Gate::None, std::nullopt}, {{Verb::get, "open", {}, [](const AppState&) -> http::Handler {
                                                   return [](http::Request) -> asio::awaitable<http::Response> {
                                                     co_return http::Response(Status::ok, "text/plain", "open");
                                                   };
                                                 }}}},
      {"/api/guarded", {Gate::Admin, std::nullopt}, {{Verb::get, "guarded", {}, [](const AppState&) -> http::Handler {
                                                        return [](http::Request) -> asio::awaitable<http::Response> {
                                                          co_return http::Response(Status::ok, "text/plain", "secret");
                                                        };
                                                      }}}},
  };
  // Without the admin gate the handler would be reachable without its layer: no router.
  EXPECT_EQ(refusal([&] { return api_router(table, AppState{}, Gates{}); }),
            "route /api/guarded needs the admin gate, which is not supplied");

  Gates pass;
  pass.admin = [] {
    return [](http::Request r, http::Handler next) -> asio::awaitable<http::Response> {
      auto answer = co_await next(std::move(r));
      answer.set_header("x-gate", "admin");
      co_return answer;
    };
  };
  const auto open = api_router(table, AppState{}, pass);
  EXPECT_EQ(call(open, Verb::get, "/api/open").body(), "open");
  const auto answer = call(open, Verb::get, "/api/guarded");
  EXPECT_EQ(answer.body(), "secret");
  EXPECT_EQ(answer.header("x-gate"), "admin");
}

// A router that could not serve one of its routes is refused when it is built, naming the
// route, so a process missing a gate or a handler does not start.
TEST(ApiRouter, ARouteItCannotServeRefusesTheRouter) {
  const auto pass = testing::open_gates();
  Gates no_area = pass;
  no_area.area = nullptr;
  Gates no_admin = pass;
  no_admin.admin = nullptr;
  Gates no_user = pass;
  no_user.user = nullptr;
  constexpr auto empty = [](const AppState&) { return http::Handler(); };
  constexpr auto ok = [](const AppState&) -> http::Handler {
    return [](http::Request) -> asio::awaitable<http::Response> { co_return http::Response(Status::no_content); };
  };
  const std::vector<RouteEntry> unbound = {
      {"/api/fine", {Gate::User, std::nullopt}, {{Verb::get, "fine", {}, ok}}},
      {"/api/empty", {Gate::User, std::nullopt}, {{Verb::get, "fine", {}, ok}, {Verb::put, "put_empty", {}, empty}}},
  };
  const std::vector<RouteEntry> no_area_named = {{"/api/x", {Gate::Area, std::nullopt}, {{Verb::get, "x", {}, ok}}}};
  const std::vector<RouteEntry> admin_writes = {
      {"/api/s", {Gate::Area, Domain::Settings, true}, {{Verb::get, "s", {}, ok}, {Verb::put, "put_s", {}, ok}}}};
  struct Case {
    std::string name;
    std::function<http::Router()> build;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no gates", [] { return api_router(AppState{}, Gates{}); },
       "route /api/users needs the admin gate, which is not supplied"},
      {"no area gate", [&] { return api_router(AppState{}, no_area); },
       "route /api/incidents needs the area gate, which is not supplied"},
      {"no user gate", [&] { return api_router(AppState{}, no_user); },
       "route /api/notifications/channels needs the user gate, which is not supplied"},
      // An area whose writes go through the administrator gate needs both.
      {"no admin gate for an area's writes", [&] { return api_router(admin_writes, AppState{}, no_admin); },
       "route /api/s needs the admin gate, which is not supplied"},
      {"both gates for an area's writes", [&] { return api_router(admin_writes, AppState{}, pass); }, "built"},
      {"a binding that gives no handler", [&] { return api_router(unbound, AppState{}, pass); },
       "route PUT /api/empty: its binding put_empty gives no handler"},
      {"an area route without its area", [&] { return api_router(no_area_named, AppState{}, pass); },
       "route /api/x has the area gate but no area"},
      // The process's gates come from the auth store.
      {"an application without the auth store", [] { return build_app(AppState{}, true, false); },
       "route /api/users needs the admin gate, which is not supplied"},
      {"an application without REST", [] { return build_app(AppState{}, false, false); }, "built"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.build), c.refusal) << c.name;
}

// An in-memory journal holding one entry.
class OneEntryJournal final : public journal::JournalStore {
 public:
  std::optional<journal::JournalFilter> asked;
  asio::awaitable<void> append(journal::JournalEntry) override { co_return; }
  asio::awaitable<journal::JournalPage> query(journal::JournalFilter filter) override {
    asked = filter;
    journal::JournalPage page;
    page.total = 1;
    page.entries.emplace_back();
    page.entries.back().username = "admin";
    co_return page;
  }
  asio::awaitable<std::uint64_t> prune_before(journal::Timestamp) override { co_return 0; }
};

TEST(ApiRouter, LogAndJournalPagesAnswerBehindTheirLayers) {
  AppState state;
  state.log_buffer = logging::LogBuffer::create(10);
  state.log_buffer->push(logging::LogEntry{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)),
                                           "WARN", "corvantis_agent::log_cleanup", "log cleanup: prune failed",
                                           {{"error", "boom"}}});
  state.log_buffer->push(logging::LogEntry{std::chrono::system_clock::now(), "INFO", "corvantis_web", "hello", {}});
  auto journal_store = std::make_shared<OneEntryJournal>();
  state.journal = journal_store;

  // Gates that let everything through and note which one ran.
  auto seen = std::make_shared<std::vector<std::string>>();
  Gates pass;
  pass.user = [seen] {
    return [seen](http::Request r, http::Handler next) -> asio::awaitable<http::Response> {
      seen->push_back("user");
      co_return co_await next(std::move(r));
    };
  };
  pass.admin = [seen] {
    return [seen](http::Request r, http::Handler next) -> asio::awaitable<http::Response> {
      seen->push_back("admin");
      co_return co_await next(std::move(r));
    };
  };
  pass.area = [seen](Domain d) {
    return [seen, d](http::Request r, http::Handler next) -> asio::awaitable<http::Response> {
      seen->push_back(std::string(as_str(d)));
      co_return co_await next(std::move(r));
    };
  };
  const auto router = api_router(state, pass);

  const auto logs = call(router, Verb::get, "/api/logs?level=warn");
  EXPECT_EQ(logs.status(), Status::ok);
  EXPECT_EQ(logs.body(),
            R"({"items":[{"timestamp":"2027-01-15T08:00:00Z","level":"WARN","target":"corvantis_agent::log_cleanup",)"
            R"("message":"log cleanup: prune failed","fields":{"error":"boom"}}],"total":1})");
  EXPECT_EQ(call(router, Verb::get, "/api/logs?page=x").status(), Status::bad_request);

  const auto page = call(router, Verb::get, "/api/journal?page_size=5&sort_by=action");
  EXPECT_EQ(page.status(), Status::ok);
  EXPECT_TRUE(page.body().starts_with(R"({"items":[{"id":"00000000-0000-0000-0000-000000000000",)")) << page.body();
  EXPECT_TRUE(page.body().ends_with(R"("total":1})")) << page.body();
  ASSERT_TRUE(journal_store->asked);
  EXPECT_EQ(journal_store->asked->limit, 5);
  EXPECT_EQ(journal_store->asked->sort, journal::JournalSortField::Action);

  EXPECT_EQ(*seen, (std::vector<std::string>{"logs", "logs", "admin"}));
}

TEST(BuildApp, SwitchesDecideWhatAnswers) {
  asio::io_context io;
  db::testing::TempDir dir;
  const AppState state = state_with_auth(io, dir);
  struct Case {
    bool rest, ui;
    std::string target;
    Status status;
  };
  const std::vector<Case> cases = {
      {true, false, "/api/alerts", Status::unauthorized},
      {true, false, "/api/nope", Status::not_found},
      {false, false, "/api/alerts", Status::not_found},
      {false, false, "/", Status::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto app = build_app(state, c.rest, c.ui);
    const auto answer = call(app, Verb::get, c.target);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
  }
}

// A path under "/api/" that no route takes is a mistyped call: 404 "not found" whatever the
// method, never the dashboard's page (which would make a mistyped DELETE look successful).
// Every other path keeps the page.
TEST(BuildApp, AnUnknownApiPathIsNotFoundWhateverTheMethod) {
  asio::io_context io;
  db::testing::TempDir dir;
  const auto app = build_app(state_with_auth(io, dir), true, true);
  const bool ui_built = !http::web_ui_assets().empty();
  struct Case {
    Verb method;
    std::string target;
    bool api;
  };
  const std::vector<Case> cases = {
      {Verb::get, "/api/devicez", true},
      {Verb::delete_, "/api/devicez/7", true},
      {Verb::post, "/api/alerts/7/closed", true},
      {Verb::put, "/api/settings/pings?x=1", true},
      {Verb::patch, "/api/devices/7/metrics", true},
      {Verb::delete_, "/api/", false},
      {Verb::delete_, "/devices/42", false},
      {Verb::post, "/settings", false},
      {Verb::get, "/api", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::verb_text(c.method)) + " " + c.target);
    const auto answer = call(app, c.method, c.target);
    if (c.api) {
      EXPECT_EQ(answer.status(), Status::not_found);
      EXPECT_EQ(answer.body(), "not found");
      EXPECT_EQ(answer.header("content-type").value_or(""), http::kTextPlain);
    } else {
      // The page, or the missing-UI error in a build without the dashboard.
      EXPECT_EQ(answer.status(), ui_built ? Status::ok : Status::internal_server_error);
      EXPECT_EQ(answer.header("content-type").value_or(""), ui_built ? "text/html" : http::kTextPlain);
    }
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
  }
  // A known route keeps its own answer.
  EXPECT_EQ(call(app, Verb::get, "/api/alerts").status(), Status::unauthorized);
}

}  // namespace routes_test
}  // namespace corvantis::web
