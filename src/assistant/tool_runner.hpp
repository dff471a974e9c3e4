// Carrying out one tool call of the model: the call becomes an HTTP request for the tool's REST
// endpoint, sent to the application in-process with the calling user's own credentials, so the
// route layers decide exactly as for the user (session, password change, permissions, the
// cross-site check) and a successful write is journalled with the assistant's mark. The
// answer, status and body, is the tool result the model reads.
//
// The runner checks no permission itself. It knows two things of particular tools: it refuses
// to let `create_discovery_config` replace an existing configuration, and it hides the SNMP
// credentials in what the two discovery-reading tools return. Nothing is kept between calls;
// any number of calls may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "assistant/catalogue.hpp"
#include "config_store/discovery_config.hpp"
#include "http/in_process.hpp"
#include "json/value.hpp"

namespace corvantis::assistant {

// What a tool call needs of the process.
struct ToolEnvironment {
  http::InProcessAppHandle app;
  config_store::DiscoveryConfigStoreHandle discovery_configs;
};

// The largest answer body read; a longer one is reported, not read.
inline constexpr std::size_t kToolAnswerLimit = 262144;
inline constexpr std::string_view kHiddenCredentials = "<скрыто ассистентом — редактируется только в дашборде>";

struct ToolResult {
  std::uint16_t status = 0;
  json::Value body;
};

// Runs the call. `arguments` that are not a JSON object count as none. `auto_approved` marks a
// write that runs without the user's decision ("assistant-auto"); every other call is
// "assistant". Never throws for the call's own failures: they come back as a status with
// {"error": text}.
boost::asio::awaitable<ToolResult> execute_tool_call(const ToolEnvironment& env, const http::Fields& caller_headers,
                                                     const AssistantTool& tool, const json::Value& arguments,
                                                     bool auto_approved);

// null → "", a string → its text, anything else → its compact JSON text.
std::string query_value_text(const json::Value& value);
// The path with every "{name}" replaced by the encoded argument of that name; the names used
// are added to `used`. The error text for a template without its "}" or a missing argument.
std::expected<std::string, std::string> fill_tool_path(std::string_view tmpl, const json::Object& arguments,
                                                        std::set<std::string, std::less<>>& used);
// Sets `credentials` of every object in the value's `subnets` array to the hidden mark.
void redact_tool_result(json::Value& value);

}  // namespace corvantis::assistant
