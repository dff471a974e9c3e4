// The tool catalogue against its golden dump, and the tool runner against a recording
// application: how arguments become a request, which headers go with it, how answers become
// results, the discovery guard and the credential hiding.
#include "assistant/catalogue.hpp"
#include "assistant/tool_runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/test_support.hpp"
#include "http/answers.hpp"

namespace corvantis::assistant {
namespace tools_test {

using db::testing::run;

// A file that cannot be opened reads as "", so the comparison with the dump fails visibly. Binary
// mode keeps line ends as they are stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// value() throws on malformed text, so a broken literal in a test cannot pass as null.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Writes the catalogue as one JSON object per line and compares the whole text, so a changed
// description, path or parameter, or a different order, requires a new golden file.
TEST(ToolCatalogue, MatchesItsGoldenDump) {
  const auto catalogue = build_tool_catalogue();
  const auto specs = tool_specs(catalogue);
  // Must stop the test on a mismatch, since the loop below indexes the specs by catalogue
  // position.
  ASSERT_EQ(specs.size(), 45u);
  std::string dump;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // Name, description and parameters come from the spec, method and path from the catalogue. The
    // pairing holds only because both lists are in the same order.
    json::Object line;
    line.emplace("name", json::Value(specs[i].name));
    line.emplace("description", json::Value(specs[i].description));
    line.emplace("method", json::Value(http::verb_text(catalogue[i].method)));
    line.emplace("path", json::Value(catalogue[i].path));
    line.emplace("parameters", specs[i].parameters);
    dump += json::write(json::Value(std::move(line))) + "\n";
  }
  EXPECT_EQ(dump, read_file(std::string(CORVANTIS_ASSISTANT_TESTDATA) + "/tool_specs.jsonl"));

  // What the golden dump cannot show by itself: the confirmation sentence marks exactly the
  // writes, and every path parameter is required.
  std::map<std::string_view, int> methods;
  for (const auto& tool : catalogue) {
    ++methods[http::verb_text(tool.method)];
    const bool asks = tool.description.find("Требует подтверждения пользователя перед выполнением.") !=
                      std::string_view::npos;
    EXPECT_EQ(asks, !is_read_only(tool)) << tool.name;
    const auto schema = tool.parameters();
    const auto& required = *schema.find("required")->as_array();
    // Visits the placeholders in turn by searching on from just after the last '{'. In "/x/{id}"
    // the braces are at 3 and 6, so the name starts at 4 and has 6 - 3 - 1 = 2 characters.
    for (auto open = tool.path.find('{'); open != std::string_view::npos; open = tool.path.find('{', open + 1)) {
      const auto name = tool.path.substr(open + 1, tool.path.find('}', open) - open - 1);
      EXPECT_NE(std::find(required.begin(), required.end(), json::Value(name)), required.end()) << tool.name;
    }
  }
  // The four counts add up to the 45 tools asserted above, so adding a tool means changing both
  // places.
  EXPECT_EQ(methods, (std::map<std::string_view, int>{{"GET", 22}, {"POST", 11}, {"PUT", 4}, {"DELETE", 8}}));
  // Keys in byte order, as the model receives them.
  EXPECT_EQ(json::write(find_tool(catalogue, "get_alert")->parameters()),
            R"({"properties":{"id":{"description":"UUID тревоги","type":"string"}},"required":["id"],"type":"object"})");
}

TEST(ToolCatalogue, FindsToolsByExactName) {
  const auto catalogue = build_tool_catalogue();
  // Compares addresses, not contents: the result points into the catalogue passed in, which must
  // therefore outlive it. The first and last entries cover both ends of the search.
  EXPECT_EQ(find_tool(catalogue, "list_alerts"), &catalogue.front());
  EXPECT_EQ(find_tool(catalogue, "run_discovery_config_now"), &catalogue.back());
  // Near misses in case, surrounding blanks and length, and the empty name, give null and not the
  // closest tool.
  for (std::string_view name : {"List_alerts", "list_alerts ", "list_alert", "", " list_alerts"}) {
    EXPECT_EQ(find_tool(catalogue, name), nullptr) << "'" << name << "'";
  }
}

// An application that records every request and answers from `answer`.
struct RecordingApp {
  // Owned strings, because the request has been destroyed by the time a test looks at the record.
  struct Seen {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Shared with the route handler, which holds its own copies of both pointers. A test can
  // therefore replace `*answer` after construction and still read what the handler recorded.
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::shared_ptr<std::function<http::Response(const http::Request&)>> answer =
      std::make_shared<std::function<http::Response(const http::Request&)>>(
          [](const http::Request&) { return http::Response(http::Status::no_content); });
  http::InProcessAppHandle app = std::make_shared<http::InProcessApp>();

  RecordingApp() {
    http::Router router;
    // One catch-all route for any method, so a wrong target or verb is recorded and compared
    // instead of ending in a routing error.
    router.route("/*rest", http::MethodRouter().any([seen = seen, answer = answer](http::Request r)
                                                        -> boost::asio::awaitable<http::Response> {
      Seen s{std::string(r.method_text()), std::string(r.target()), std::string(r.body()), {}};
      // Keeps the order and any repeated names, which lets a test compare the complete header list
      // exactly.
      for (const auto& f : r.message) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      seen->push_back(std::move(s));
      co_return (*answer)(r);
    }));
    app->bind(std::move(router));
  }
};

// One call run to completion; everything the call refers to lives in this frame.
ToolResult call_tool(boost::asio::io_context& io, const ToolEnvironment& env, const http::Fields& headers,
                     std::string_view tool, const std::string& args, bool automatic) {
  const auto catalogue = build_tool_catalogue();
  const json::Value arguments = parse(args);
  return run(io, [&]() -> boost::asio::awaitable<ToolResult> {
    // The lookup is dereferenced unchecked, so `tool` must name a catalogue entry.
    ToolResult r = co_await execute_tool_call(env, headers, *find_tool(catalogue, tool), arguments, automatic);
    co_return r;
  });
}

// Differs from what should be sent in three ways: Accept is not among the copied headers, the
// second Cookie must be dropped, and the order is not the one the runner uses.
http::Fields caller_headers() {
  http::Fields f;
  f.insert("Host", "dash.example:8080");
  f.insert("Accept", "application/json");
  f.insert("Cookie", "corvantis_session=abc");
  f.insert("Cookie", "second=ignored");
  f.insert("Origin", "http://dash.example:8080");
  f.insert("Authorization", "Bearer t0k");
  return f;
}

TEST(ToolRunner, TurnsArgumentsIntoRequests) {
  struct Case {
    std::string tool;
    std::string arguments;
    bool automatic;
    std::string method, target, body;  // body "-": none
  };
  // In the first case "id" goes into the path as a%20b%2Fc and only "enabled" remains for the
  // body. Arrays and objects in a query are first written as compact JSON and then encoded, so
  // {"a":1} arrives as %7B%22a%22%3A1%7D.
  const std::vector<Case> cases = {
      // A path value cannot leave its segment; path parameters never reach the body.
      {"set_device_enabled", R"({"id":"a b/c","enabled":false})", false, "PUT", "/api/devices/a%20b%2Fc/enabled",
       R"({"enabled":false})"},
      // Query pairs in byte order of the names; null is an empty value.
      {"list_alerts", R"({"search":"x y","page":2,"level":null})", false, "GET",
       "/api/alerts?level=&page=2&search=x%20y", "-"},
      {"get_alert", R"({"id":"я"})", false, "GET", "/api/alerts/%D1%8F", "-"},
      {"list_devices", R"({"profile":[1,2],"has_error":true,"page":{"a":1}})", false, "GET",
       "/api/devices?has_error=true&page=%7B%22a%22%3A1%7D&profile=%5B1%2C2%5D", "-"},
      {"delete_profile", R"({"name":"core~sw_1.x-y"})", true, "DELETE", "/api/profiles/core~sw_1.x-y", "{}"},
      {"list_queues", "null", false, "GET", "/api/queues", "-"},
      {"upsert_profile", R"({"profile":{"name":"p","priority":3},"match":{"expression":"true"}})", true, "POST",
       "/api/profiles", R"({"match":{"expression":"true"},"profile":{"name":"p","priority":3}})"},
      {"set_topology_hierarchy_override", R"({"name":"lldp","device_a":"A","device_b":"B","upstream_device_id":"A"})",
       false, "PUT", "/api/topology/rules/lldp/hierarchy/A/B", R"({"upstream_device_id":"A"})"},
  };
  const auto catalogue = build_tool_catalogue();
  boost::asio::io_context io;
  for (const auto& c : cases) {
    // A new application for each case, so exactly one recorded request is expected.
    RecordingApp app;
    // The null configuration store is enough here, because the runner consults it only for
    // create_discovery_config.
    const auto result = call_tool(io, ToolEnvironment{app.app, nullptr}, caller_headers(), c.tool, c.arguments,
                                  c.automatic);
    EXPECT_EQ(result.status, 204) << c.tool;
    // The default answer is 204 without a body, which the runner turns into null.
    EXPECT_EQ(result.body, json::Value(nullptr)) << c.tool;
    ASSERT_EQ(app.seen->size(), 1u) << c.tool;
    const auto& seen = app.seen->front();
    EXPECT_EQ(seen.method, c.method) << c.tool;
    EXPECT_EQ(seen.target, c.target) << c.tool;
    // The order is part of the check: the runner's own mark, then the copied headers in the
    // runner's order, and last the content type, if there is a body.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Corvantis-Internal-Caller", c.automatic ? "assistant-auto" : "assistant"},
        {"Authorization", "Bearer t0k"},
        {"Cookie", "corvantis_session=abc"},
        {"Origin", "http://dash.example:8080"},
        {"Host", "dash.example:8080"}};
    // A write whose arguments all went into the path still sends "{}" with its content type, as
    // delete_profile shows, while a read sends neither.
    if (c.body != "-") headers.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(seen.headers, headers) << c.tool;
    EXPECT_EQ(seen.body, c.body == "-" ? "" : c.body) << c.tool;
  }

  // Arguments that are not an object are none: the first path parameter is missing, and
  // nothing is sent.
  for (const std::string args : {"[\"x\"]", "\"id\"", "7", "null"}) {
    RecordingApp app;
    // The tool needs "id" in its path, so dropping the arguments shows as a 400 made by the runner
    // itself, and the recorder stays empty.
    const auto result = call_tool(io, ToolEnvironment{app.app, nullptr}, {}, "get_metric_history", args, false);
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(json::write(result.body), R"({"error":"missing required parameter 'id'"})");
    EXPECT_TRUE(app.seen->empty());
  }
  // Without caller headers only the assistant's own header goes.
  RecordingApp app;
  // A read without arguments has no body and hence no content type, which leaves a single header
  // to count.
  call_tool(io, ToolEnvironment{app.app, nullptr}, {}, "list_workers", "{}", false);
  ASSERT_EQ(app.seen->size(), 1u);
  EXPECT_EQ(app.seen->front().headers.size(), 1u);
}

TEST(ToolRunner, FillsPathTemplatesOrSaysWhy) {
  std::set<std::string, std::less<>> used;
  // Copies the object out of the temporary that parse returns; a reference into it would dangle
  // after this line.
  const auto args = *parse(R"({"a":"x","b":true})").as_object();
  EXPECT_EQ(fill_tool_path("/p/{a}/q/{b}", args, used).value(), "/p/x/q/true");
  EXPECT_EQ(used, (std::set<std::string, std::less<>>{"a", "b"}));
  // `used` still holds both names from the first call. It is only added to, so real callers start
  // each path with an empty set.
  EXPECT_EQ(fill_tool_path("/p/{a", args, used).error(), "malformed path template '/p/{a'");
  EXPECT_EQ(fill_tool_path("/p/{c}", args, used).error(), "missing required parameter 'c'");
  // Without a placeholder the template comes back unchanged.
  EXPECT_EQ(fill_tool_path("/plain", args, used).value(), "/plain");
}

TEST(ToolRunner, TurnsAnswersIntoResults) {
  struct Case {
    int status;
    std::string content_type, body;
    std::string expected;
  };
  // Two quotes and 262142 letters make a valid JSON string of exactly 262144 bytes, the largest
  // body that is still read.
  const std::string at_limit = "\"" + std::string(kToolAnswerLimit - 2, 'x') + "\"";
  // The statuses are the application's and must come through unchanged. Text that is not JSON is
  // wrapped, and the byte 0xFF becomes the replacement character EF BF BD. In the last case one
  // trailing blank makes 262145 bytes: still valid JSON, so only the size check can refuse it, and
  // its 413 is kept beside the error text.
  const std::vector<Case> cases = {
      {204, "", "", "null"},
      {404, "text/plain; charset=utf-8", "conversation not found", R"({"raw":"conversation not found"})"},
      {200, "application/json", R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
      {500, "text/plain", "bad \xff byte", "{\"raw\":\"bad \xEF\xBF\xBD byte\"}"},
      {200, "application/json", at_limit, at_limit},
      {413, "application/json", at_limit + " ", R"({"error":"failed to read internal response body: length limit exceeded"})"},
  };
  const auto catalogue = build_tool_catalogue();
  boost::asio::io_context io;
  for (const auto& c : cases) {
    RecordingApp app;
    *app.answer = [&](const http::Request&) {
      // Refers to the loop's case by reference, which is enough because the handler runs inside
      // call_tool below.
      return http::Response(static_cast<http::Status>(c.status), c.content_type, c.body);
    };
    const auto result = call_tool(io, ToolEnvironment{app.app, nullptr}, {}, "list_alerts", "{}", false);
    EXPECT_EQ(result.status, c.status);
    // Only the start of the body goes into the failure message, since two of the bodies are about
    // 256 KiB long.
    EXPECT_EQ(json::write(result.body), c.expected) << c.body.substr(0, 40);
  }
}

// A configuration store kept in memory: `names` decides what is listed and `fail` makes listing
// break.
class ListedConfigs final : public config_store::DiscoveryConfigStore {
 public:
  std::vector<std::string> names;
  bool fail = false;
  db::awaitable<std::vector<config_store::DiscoveryConfig>> list() override {
    // This is a coroutine, so the exception surfaces where the result is awaited, inside the
    // guard's try block, as a database failure during the query would.
    if (fail) throw Error("database is locked");
    std::vector<config_store::DiscoveryConfig> out;
    for (const auto& n : names) out.push_back(config_store::DiscoveryConfig{n, true, {}, {}});
    co_return out;
  }
  // Saving and removing do nothing: creations go to the recording application, so the listed names
  // stay the same from case to case.
  db::awaitable<void> save(config_store::DiscoveryConfig) override { co_return; }
  db::awaitable<void> remove(std::string) override { co_return; }
};

// First checks which creations are refused before anything is sent, then what the reading tools
// return.
TEST(ToolRunner, GuardsDiscoveryCreationAndHidesCredentials) {
  const auto catalogue = build_tool_catalogue();
  boost::asio::io_context io;
  // Shared with the environment of each call, so switching `fail` between cases reaches the store
  // the guard asks.
  auto configs = std::make_shared<ListedConfigs>();
  configs->names = {"office", "lab"};
  struct Case {
    std::string arguments;
    bool fail;
    int status;
    std::string body;  // "-": sent on
  };
  // "Lab" passes beside the stored "lab" because names are compared exactly. The numeric name
  // passes although listing would fail, which shows that the store is not asked for it. With a
  // string name the same failure stops the call with 500.
  const std::vector<Case> creates = {
      {R"({"name":"lab","schedule":{"interval_secs":60}})", false, 409,
       R"({"error":"discovery config 'lab' already exists — ассистенту разрешено только создавать новые конфиги, не редактировать существующие (в т.ч. их SNMP-креды); измените его вручную в дашборде"})"},
      {R"({"name":"Lab"})", false, 204, "-"},
      {R"({"name":7})", true, 204, "-"},
      {R"({"name":"new"})", true, 500, R"({"error":"failed to check existing discovery configs: database is locked"})"},
  };
  for (const auto& c : creates) {
    RecordingApp app;
    configs->fail = c.fail;
    const auto result =
        call_tool(io, ToolEnvironment{app.app, configs}, {}, "create_discovery_config", c.arguments, false);
    EXPECT_EQ(result.status, c.status) << c.arguments;
    if (c.body == "-") {
      // A recorded request proves that the guard let the call through; the 204 is the recorder's
      // default answer.
      EXPECT_EQ(app.seen->size(), 1u) << c.arguments;
    } else {
      EXPECT_EQ(json::write(result.body), c.body);
      // A refusal must come before the request: an error body alone would not show that nothing
      // was sent.
      EXPECT_TRUE(app.seen->empty()) << c.arguments;
    }
  }

  // Spelled out and not taken from kHiddenCredentials, so a change of the wording there is noticed
  // here.
  const std::string hidden = R"("credentials":"<скрыто ассистентом — редактируется только в дашборде>")";
  struct Read {
    std::string tool, status_body, expected;
    int status;
  };
  // In the first case the subnet without credentials gains the mark, the one with a community has
  // its whole list replaced, and the number 7 is left alone. The mark precedes "ip" because keys
  // are written in byte order. In the list, the item without subnets is unchanged.
  const std::vector<Read> reads = {
      {"get_discovery_config", R"({"name":"a","subnets":[{"ip":"10.0.0.0"},{"credentials":[{"community":"s"}]},7]})",
       R"({"name":"a","subnets":[{)" + hidden + R"(,"ip":"10.0.0.0"},{)" + hidden + R"(},7]})", 200},
      {"list_discovery_configs", R"({"items":[{"subnets":[{"credentials":null}]},{"name":"b"}],"total":2})",
       R"({"items":[{"subnets":[{)" + hidden + R"(}]},{"name":"b"}],"total":2})", 200},
      // Whatever the status.
      {"get_discovery_config", R"({"subnets":[{}]})", "{\"subnets\":[{" + hidden + "}]}", 500},
      // Other tools are left alone.
      {"get_device", R"({"subnets":[{}]})", R"({"subnets":[{}]})", 200},
  };
  for (const auto& r : reads) {
    RecordingApp app;
    *app.answer = [&](const http::Request&) {
      return http::Response(static_cast<http::Status>(r.status), "application/json", r.status_body);
    };
    // One set of arguments serves the three tools: it carries both "name" and "id", and what a
    // path does not use goes into the query.
    const auto result = call_tool(io, ToolEnvironment{app.app, configs}, {}, r.tool, R"({"name":"a","id":"x"})", false);
    EXPECT_EQ(json::write(result.body), r.expected) << r.tool;
  }
}

}  // namespace tools_test
}  // namespace corvantis::assistant
