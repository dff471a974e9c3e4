/*
 * Tests the cross-site rule, the security headers, the assembly of the application and the serving
 * of the web UI, without opening a listener. The rule and the UI are first checked as plain
 * functions over tables of cases; the rest sends requests through a composed router and looks at
 * the answer. Some tests use assemble_app, others stack the same layers by hand so that the
 * fallback can serve the small test table instead of the built-in assets. Routers are passed by
 * value, so one `api` serves several applications within a test.
 */
#include "http/pipeline.hpp"

#include "http/answers.hpp"
#include "http/test_support.hpp"
#include "http/ui.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvantis::http {
namespace pipeline_test {

namespace asio = boost::asio;
using test::call;
using test::text_handler;

// Builds the fields with insert, which keeps repeated names as separate entries; the case with two
// Origin headers depends on that, as set would leave just one.
Fields headers(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  Fields f;
  for (const auto& [k, v] : list) f.insert(k, v);
  return f;
}

// One row of the rule table; `name` is printed when the row fails, as the loop does not otherwise
// say which one it was.
struct CsrfCase {
  const char* name;
  Verb method;
  std::string path;
  Fields headers;
  bool allowed;
};

// Calls csrf_allows directly, so no routing is involved and the paths need no routes behind them.
TEST(CrossSite, Rule) {
  const CsrfCase cases[] = {
      {"get with foreign origin", Verb::get, "/api/journal", headers({{"Cookie", "s=1"}, {"Origin", "https://evil"}}), true},
      {"head", Verb::head, "/api/x", headers({{"Cookie", "s=1"}}), true},
      {"options", Verb::options, "/api/x", headers({{"Cookie", "s=1"}}), true},
      {"login with foreign origin", Verb::post, "/api/auth/login", headers({{"Cookie", "s=1"}, {"Origin", "https://evil"}}), true},
      {"login sub path is checked", Verb::post, "/api/auth/login/x", headers({{"Cookie", "s=1"}}), false},
      {"no cookie, any origin", Verb::post, "/api/x", headers({{"Origin", "https://evil"}, {"Host", "h"}}), true},
      {"cookie, no origin", Verb::post, "/api/x", headers({{"Cookie", "s=1"}, {"Host", "h"}}), false},
      {"cookie, bearer, no origin", Verb::delete_, "/api/x",
       headers({{"Cookie", "s=1"}, {"Authorization", "Bearer t"}, {"Host", "h"}}), false},
      {"https same host and port", Verb::post, "/api/x",
       headers({{"Cookie", "s=1"}, {"Host", "mon.example:8443"}, {"Origin", "https://mon.example:8443"}}), true},
      {"http same host", Verb::put, "/api/x", headers({{"Cookie", "s=1"}, {"Host", "h:1"}, {"Origin", "http://h:1"}}), true},
      {"origin lacks the port", Verb::post, "/api/x",
       headers({{"Cookie", "s=1"}, {"Host", "mon.example:8443"}, {"Origin", "https://mon.example"}}), false},
      {"origin with trailing slash", Verb::post, "/api/x",
       headers({{"Cookie", "s=1"}, {"Host", "h"}, {"Origin", "https://h/"}}), false},
      {"scheme in capitals", Verb::post, "/api/x", headers({{"Cookie", "s=1"}, {"Host", "h"}, {"Origin", "HTTPS://h"}}), false},
      {"host case differs", Verb::post, "/api/x", headers({{"Cookie", "s=1"}, {"Host", "H"}, {"Origin", "https://h"}}), false},
      {"no host", Verb::post, "/api/x", headers({{"Cookie", "s=1"}, {"Origin", "https://h"}}), false},
      {"origin with a control byte", Verb::post, "/api/x",
       headers({{"Cookie", "s=1"}, {"Host", "h"}, {"Origin", "https://h\x01"}}), false},
      {"first origin counts", Verb::post, "/api/x",
       headers({{"Cookie", "s=1"}, {"Host", "h"}, {"Origin", "https://evil"}, {"Origin", "https://h"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(csrf_allows(c.method, c.path, c.headers), c.allowed) << c.name;
}

// Shows that the check comes before the route lookup: known and unknown API paths are refused
// alike, and only the prefix "/api/" switches it on.
TEST(CrossSite, GuardRunsBeforeRoutingOnlyUnderApi) {
  Router api;
  api.route("/api/items", MethodRouter().post(text_handler("created")));
  Router app = assemble_app(api, true);
  // A cookie without an Origin fails the rule for any POST it is applied to, so an answer other
  // than 403 below means the path was not checked.
  auto cookie_only = headers({{"Cookie", "s=1"}, {"Host", "h"}});

  // The route exists and takes POST, so the 403 can only come from the layer in front of it.
  Response refused = call(app, Verb::post, "/api/items", cookie_only);
  EXPECT_EQ(refused.status(), Status::forbidden);
  EXPECT_EQ(refused.body(), "cross-site request rejected");
  EXPECT_EQ(refused.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  // An unknown API path is refused too, not answered by the UI.
  EXPECT_EQ(call(app, Verb::post, "/api/nope", cookie_only).status(), Status::forbidden);
  // "/api" itself and paths outside "/api/" are not checked.
  // The UI answers it: the page, or the missing-UI error in a build without the dashboard.
  EXPECT_EQ(call(app, Verb::post, "/api", cookie_only).status(),
            web_ui_assets().empty() ? Status::internal_server_error : Status::ok);
  auto same_origin = headers({{"Cookie", "s=1"}, {"Host", "h"}, {"Origin", "http://h"}});
  EXPECT_EQ(call(app, Verb::post, "/api/items", same_origin).body(), "created");
  // The absolute form of the same target meets the same check and the same route.
  EXPECT_EQ(call(app, Verb::post, "http://h/api/items", cookie_only).status(), Status::forbidden);
  // The query is no part of the path that is checked and routed, so "?x=1" changes nothing.
  EXPECT_EQ(call(app, Verb::post, "http://h/api/items?x=1", same_origin).body(), "created");
}

// Counts the entries as well as reading the value: header() returns a single value, so a duplicate
// left behind by a handler would go unnoticed without the count.
void expect_security_headers(const Response& r) {
  for (const auto& [name, value] : kSecurityHeaders) {
    EXPECT_EQ(std::distance(r.headers().equal_range(name).first, r.headers().equal_range(name).second), 1) << name;
    EXPECT_EQ(r.header(name).value_or(""), value) << name;
  }
}

// Sends one request for each way an answer can arise: a handler, a wrong method, a refusal, the UI
// fallback, an oversized body and no match. The header layer is outermost, so each must come back
// with the full set.
TEST(SecurityHeaders, OnEveryAnswerReplacingTheHandlers) {
  Router api;
  // The handler inserts the same header twice in different letter case. Field names compare
  // without regard to case, so the layer has to replace both entries with its one value.
  api.route("/api/own-csp", MethodRouter().get([](Request) -> asio::awaitable<Response> {
    Response r(Status::ok);
    r.headers().insert("Content-Security-Policy", "default-src *");
    r.headers().insert("content-security-policy", "script-src *");
    co_return r;
  }));
  api.route("/api/items", MethodRouter().put(text_handler("ok")));
  Router app = with_ui_fallback(api, test_ui_assets());
  // The header layer goes on last, outside the check; the other way round the 403 below would lack
  // the headers.
  app = with_security_headers_layer(with_csrf_layer(std::move(app)));

  expect_security_headers(call(app, Verb::get, "/api/own-csp"));
  expect_security_headers(call(app, Verb::get, "/api/items"));  // 405
  expect_security_headers(call(app, Verb::put, "/api/items", headers({{"Cookie", "a=b"}})));  // 403
  expect_security_headers(call(app, Verb::get, "/devices/42"));  // UI page
  expect_security_headers(call(app, Verb::get, "/assets/index-abc123.js"));
  // The flag is set by hand on a request with no actual body. Only the headers of the answer are
  // checked here, not its status.
  Request big(Verb::put, "/api/items");
  big.body_too_large = true;
  expect_security_headers(test::run(app.handle(std::move(big))));
  // Nothing but the UI: an unknown path without a fallback is 404, still with the headers.
  Router bare = in_process_app(Router());
  // With no routes and no fallback, the 404 comes from the router's dispatch, which the layers
  // still enclose.
  Response nf = call(bare, Verb::get, "/x");
  EXPECT_EQ(nf.status(), Status::not_found);
  expect_security_headers(nf);
}

// Compares the applications that result from the REST and UI switches, mostly by what a path
// without a route gets.
TEST(Assembly, SwitchesDecideWhatAnswers) {
  Router api;
  api.route("/api/devices", MethodRouter().get(text_handler("devices")));

  // Stacked by hand without the "/api/" catch-all, since assemble_app offers no way to pass the
  // test assets.
  Router both = with_security_headers_layer(with_csrf_layer(with_ui_fallback(api, test_ui_assets())));
  EXPECT_EQ(call(both, Verb::get, "/api/devices").body(), "devices");
  EXPECT_EQ(call(both, Verb::get, "/settings").header("Content-Type").value_or(""), "text/html");
  // The assembled application keeps "/api/" to the API: a path there that no route takes is
  // 404 for every method, never the page.
  Router app = assemble_app(api, true);
  // No cookie is sent, so POST and DELETE pass the cross-site check and reach the catch-all.
  for (Verb v : {Verb::get, Verb::post, Verb::delete_}) {
    Response unknown = call(app, v, "/api/nope");
    EXPECT_EQ(unknown.status(), Status::not_found);
    EXPECT_EQ(unknown.body(), "not found");
    EXPECT_EQ(unknown.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(call(app, Verb::get, "/api/devices").body(), "devices");

  // REST off: "/api/" plus at least one character is 404 empty for every method; "/api" and
  // "/api/" reach the UI.
  Router rest_off;
  rest_off.route("/api/*rest", api_disabled_router());
  rest_off = with_security_headers_layer(with_csrf_layer(with_ui_fallback(rest_off, test_ui_assets())));
  for (Verb v : {Verb::get, Verb::post, Verb::delete_, Verb::head, Verb::options}) {
    Response r = call(rest_off, v, "/api/devices");
    EXPECT_EQ(r.status(), Status::not_found);
    EXPECT_EQ(r.body(), "");
    EXPECT_FALSE(r.header("Content-Type"));
  }
  // "/api" ends on a node that has no route. "/api/" leaves an empty last segment at offset 5 of a
  // path 5 long, so the catch-all has no character to take; both go on to the fallback.
  EXPECT_EQ(call(rest_off, Verb::get, "/api").header("Content-Type").value_or(""), "text/html");
  EXPECT_EQ(call(rest_off, Verb::get, "/api/").header("Content-Type").value_or(""), "text/html");
  // Still after the cross-site check.
  EXPECT_EQ(call(rest_off, Verb::post, "/api/x", headers({{"Cookie", "s=1"}})).status(), Status::forbidden);

  // Both off: everything is 404.
  Router none = assemble_app(std::nullopt, false);
  // The two 404s have different sources: "/" matches nothing and there is no fallback, while
  // "/api/devices" is taken by the catch-all for a disabled API.
  EXPECT_EQ(call(none, Verb::get, "/").status(), Status::not_found);
  EXPECT_EQ(call(none, Verb::get, "/api/devices").status(), Status::not_found);

  // In-process: no UI fallback, unknown paths are 404.
  Router inproc = in_process_app(api);
  // assemble_app added its catch-all to a copy of `api`, and copy on write kept it out of this
  // one, so nothing matches here.
  EXPECT_EQ(call(inproc, Verb::get, "/api/nope").status(), Status::not_found);
  EXPECT_EQ(call(inproc, Verb::get, "/api/devices").body(), "devices");
}

// ---- Web UI ------------------------------------------------------------------------------

TEST(WebUi, EmbeddedTableIsSortedAndComplete) {
  auto table = test_ui_assets();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](auto& a, auto& b) { return a.name < b.name; }));
  auto js = find_embedded_asset(table, "assets/index-abc123.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content, "console.log(\"app\");\n");
  // A SHA-256 digest is 32 bytes, which makes 64 characters in hexadecimal.
  EXPECT_EQ(js->sha256.size(), 64u);
  // One character short of a real name: the lookup must compare whole names, not prefixes.
  EXPECT_FALSE(find_embedded_asset(table, "assets/index-abc12.js"));
}

TEST(WebUi, Serving) {
  auto table = test_ui_assets();
  auto page = find_embedded_asset(table, "index.html")->content;
  struct UiCase {
    std::string target;
    std::string_view type;
    std::string_view cache;
    std::string_view content;
  };
  // A changed asset gets a new hash and thus a new name, so its old copy may be kept for a year
  // (31536000 seconds). The page keeps its name, so it must be revalidated.
  const std::string_view immutable = "public, max-age=31536000, immutable";
  // Each target is given as it stands in the request line. The rows cover doubled slashes,
  // backslashes and queries, and any name not in the table yields the page with status 200.
  const UiCase cases[] = {
      {"/", "text/html", "no-cache", page},
      {"/devices/42", "text/html", "no-cache", page},
      {"/index.html", "text/html", "no-cache", page},
      {"//index.html", "text/html", "no-cache", page},
      {"/?x=1", "text/html", "no-cache", page},
      {"/assets/index-abc123.js", "text/javascript", immutable, "console.log(\"app\");\n"},
      {"/assets\\index-abc123.js", "text/javascript", immutable, "console.log(\"app\");\n"},
      {"/assets/index-abc123.js?v=2", "text/javascript", immutable, "console.log(\"app\");\n"},
      {"/assets/index-def456.css", "text/css", immutable, "body{color:red}\n"},
      {"/assets/index-000000.js", "text/html", "no-cache", page},  // outdated hash: the page
      {"/assets/index%2Dabc123.js", "text/html", "no-cache", page},  // escapes are not decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = serve_ui(table, c.target);
    EXPECT_EQ(r.status(), Status::ok);
    EXPECT_EQ(r.header("Content-Type").value_or(""), c.type);
    EXPECT_EQ(r.header("Cache-Control").value_or(""), c.cache);
    EXPECT_EQ(r.body(), c.content);
  }
  // Served from the embedded bytes themselves, not a copy.
  EXPECT_EQ(serve_ui(table, "/").body().data(), page.data());

  // Any method of an unknown path outside the API gets the page through the fallback.
  Router app = with_ui_fallback(Router(), table);
  // The fallback does not look at the method, so even a DELETE gets the page.
  for (Verb v : {Verb::post, Verb::delete_})
    EXPECT_EQ(call(app, v, "/settings").body(), page);
}

// An empty table stands for a build without the dashboard: the answer is a one-line plain text
// error, not an empty page.
TEST(WebUi, WithoutBuiltFilesAnswers500) {
  Response r = serve_ui({}, "/");
  EXPECT_EQ(r.status(), Status::internal_server_error);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_THAT(std::string(r.body()), ::testing::HasSubstr("web UI"));
  EXPECT_EQ(r.body().find('\n'), std::string_view::npos);
}

}  // namespace pipeline_test
}  // namespace corvantis::http
