/*
 * Turns a tool call into one request to the in-process application and the application's answer
 * into a ToolResult. A call passes the discovery guard, then has its path filled, and only then
 * becomes a request; each of these stages can end it early with an {"error": text} body and
 * nothing sent. The names consumed by the path travel on in `used`, so the remaining arguments go
 * into the query of a read or the JSON body of a write without appearing twice. The answer is
 * measured, then parsed or wrapped, and finally stripped of credentials for two tools.
 */
#include "assistant/tool_runner.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/error.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"

namespace corvantis::assistant {

namespace {

// Set by the runner itself. It is not among the copied headers, so a field of this name on the
// caller's request is not carried over.
constexpr std::string_view kCallerHeader = "X-Corvantis-Internal-Caller";

json::Value error_body(std::string text) {
  json::Object o;
  o.emplace("error", json::Value(std::move(text)));
  return o;
}

// A function-local static, so the reference stays valid while a call that uses it is suspended.
const json::Object& empty_object() {
  static const json::Object empty;
  return empty;
}

// The copied caller headers: the session, whichever way it came, and what the cross-site
// check compares.
constexpr std::string_view kCopiedHeaders[] = {"Authorization", "Cookie", "Origin", "Host"};

// The creation tool may only create: replacing a configuration would let the model rewrite
// the SNMP credentials the user cannot see. Nothing is sent when it refuses.
boost::asio::awaitable<std::optional<ToolResult>> discovery_create_guard(const ToolEnvironment& env,
                                                                         const AssistantTool& tool,
                                                                         const json::Object& arguments) {
  // An empty result means "go on". Other tools leave here before the store is touched.
  if (tool.name != "create_discovery_config") co_return std::nullopt;
  const auto it = arguments.find("name");
  // A missing or non-string name cannot match a stored one, so the call goes on and the
  // application judges it.
  if (it == arguments.end() || !it->second.is_string()) co_return std::nullopt;
  const std::string& name = *it->second.as_string();
  std::vector<config_store::DiscoveryConfig> existing;
  std::optional<std::string> failure;
  try {
    // A missing store joins the same path as a failing one: if existing names cannot be checked,
    // the creation ends with 500 and is not sent.
    if (!env.discovery_configs) throw Error("discovery configuration store unavailable");
    existing = co_await env.discovery_configs->list();
  } catch (const std::exception& e) {
    // Copied because the text belongs to the exception, which ends with the handler.
    failure = e.what();
  }
  if (failure)
    co_return ToolResult{500, error_body(fmt::format("failed to check existing discovery configs: {}", *failure))};
  for (const auto& config : existing) {
    // Exact comparison: with "lab" stored, "lab" is refused and "Lab" goes through.
    if (config.name == name) {
      co_return ToolResult{
          409, error_body(fmt::format(
                   "discovery config '{}' already exists — ассистенту разрешено только создавать новые конфиги, не "
                   "редактировать существующие (в т.ч. их SNMP-креды); измените его вручную в дашборде",
                   name))};
    }
  }
  co_return std::nullopt;
}

// An empty body, as with 204, becomes null. The content type is not consulted: whatever parses as
// JSON is taken as JSON, even from a text answer, and anything else is kept as {"raw": text}.
json::Value body_value(std::string_view body) {
  if (body.empty()) return nullptr;
  if (auto parsed = json::parse(body)) return std::move(*parsed);
  json::Object raw;
  // The text must be valid UTF-8 to go back out as JSON, so undecodable bytes are replaced first.
  raw.emplace("raw", json::Value(text::to_utf8_lossy(body)));
  return raw;
}

}  // namespace

std::string query_value_text(const json::Value& value) {
  if (value.is_null()) return {};
  if (const auto* s = value.as_string()) return *s;
  return json::write(value);
}

// Copies the template's literal text unchanged and encodes only the arguments: "/p/{a}/q/{b}" with
// a="x" and b=true gives "/p/x/q/true". On an error `used` keeps the names met before it.
std::expected<std::string, std::string> fill_tool_path(std::string_view tmpl, const json::Object& arguments,
                                                        std::set<std::string, std::less<>>& used) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const auto open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, open - pos));
    const auto close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) return std::unexpected(fmt::format("malformed path template '{}'", tmpl));
    const auto name = tmpl.substr(open + 1, close - open - 1);
    const auto it = arguments.find(name);
    if (it == arguments.end()) return std::unexpected(fmt::format("missing required parameter '{}'", name));
    // Encoded whole, so a "/" in the value stays inside its segment.
    out += text::percent_encode(query_value_text(it->second));
    used.emplace(name);
    // The scan continues in the template, never in the inserted text, so a value containing braces
    // is not expanded again.
    pos = close + 1;
  }
  return out;
}

void redact_tool_result(json::Value& value) {
  auto* object = value.as_object();
  if (!object) return;
  const auto it = object->find("subnets");
  if (it == object->end()) return;
  auto* subnets = it->second.as_array();
  if (!subnets) return;
  for (auto& subnet : *subnets) {
    // Assignment through [] also adds the key where it was absent, so the result does not tell
    // whether a subnet had credentials. Entries that are not objects stay as they are.
    if (auto* s = subnet.as_object()) (*s)["credentials"] = json::Value(kHiddenCredentials);
  }
}

// The parameters are references held across suspensions, so the caller must keep them alive until
// the call completes.
boost::asio::awaitable<ToolResult> execute_tool_call(const ToolEnvironment& env, const http::Fields& caller_headers,
                                                     const AssistantTool& tool, const json::Value& arguments,
                                                     bool auto_approved) {
  const json::Object* given = arguments.as_object();
  // Both branches are const lvalues, so this binds to the given object or the static empty one
  // without a copy.
  const json::Object& args = given ? *given : empty_object();

  if (auto refused = co_await discovery_create_guard(env, tool, args)) co_return std::move(*refused);

  std::set<std::string, std::less<>> used;
  auto path = fill_tool_path(tool.path, args, used);
  if (!path) co_return ToolResult{400, error_body(std::move(path.error()))};

  std::string target = std::move(*path);
  std::optional<std::string> body;
  if (is_read_only(tool)) {
    // Becomes '&' after the first pair; with nothing left for the query the target gets no '?' at
    // all.
    char separator = '?';
    for (const auto& [name, value] : args) {
      if (used.contains(name)) continue;
      target += separator;
      separator = '&';
      target += text::percent_encode(name);
      target += '=';
      target += text::percent_encode(query_value_text(value));
    }
  } else {
    json::Object rest;
    for (const auto& [name, value] : args) {
      if (!used.contains(name)) rest.emplace(name, value);
    }
    // A write has a body even when the path took every argument: it is then "{}".
    body = json::write(json::Value(std::move(rest)));
  }

  http::Request request;
  try {
    // Building can throw, for instance on a method or target that is not accepted, and that is
    // reported as a 500 result.
    request = http::Request(tool.method, target);
    auto& fields = request.message;
    fields.insert(kCallerHeader, auto_approved ? "assistant-auto" : "assistant");
    for (const auto name : kCopiedHeaders) {
      // find gives the first field of that name, so a second Cookie line is left behind.
      const auto it = caller_headers.find(name);
      if (it != caller_headers.end()) fields.insert(name, it->value());
    }
    if (body) {
      fields.insert(http::beast_http::field::content_type, "application/json");
      fields.body() = std::move(*body);
    }
  } catch (const std::exception& e) {
    co_return ToolResult{500, error_body(fmt::format("failed to build internal request: {}", e.what()))};
  }

  // Stands as the answer when there is no application: the result is then 503 with a null body.
  http::Response answer(http::Status::service_unavailable);
  if (env.app) answer = co_await env.app->handle(std::move(request));
  const auto status = static_cast<std::uint16_t>(answer.status());
  // The answer's own status is kept and only its body is replaced. Exactly 262144 bytes still
  // pass.
  if (answer.body().size() > kToolAnswerLimit)
    co_return ToolResult{status, error_body("failed to read internal response body: length limit exceeded")};
  json::Value value = body_value(answer.body());

  // A list wraps its configurations in "items" and each is treated on its own; without such an
  // array the value itself is taken as the configuration. This happens whatever the status.
  if (tool.name == "get_discovery_config" || tool.name == "list_discovery_configs") {
    json::Array* items = nullptr;
    if (auto* object = value.as_object()) {
      if (const auto it = object->find("items"); it != object->end()) items = it->second.as_array();
    }
    if (items) {
      for (auto& item : *items) redact_tool_result(item);
    } else {
      redact_tool_result(value);
    }
  }
  ToolResult result;
  result.status = status;
  result.body = std::move(value);
  co_return result;
}

}  // namespace corvantis::assistant
