// The assistant's tools: the fixed list of REST endpoints the language model may call, each with
// the Russian description the model reads and the JSON schema of its arguments. Name,
// description and schema are all the model ever learns of a tool, so the descriptions also say
// which tools need the user's confirmation.
//
// Everything here is constant data and pure functions, safe from any thread. A catalogue entry
// owns nothing: its texts are static.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "json/value.hpp"
#include "llm/client.hpp"

namespace corvantis::assistant {

struct AssistantTool {
  // Lower-case words joined by "_", beginning with a verb; unique in the catalogue.
  std::string_view name;
  std::string_view description;
  http::Verb method = http::Verb::get;
  // The REST path with each path parameter as "{name}".
  std::string_view path;
  // Builds the argument schema anew on every call.
  json::Value (*parameters)() = nullptr;
};

// A GET (or HEAD) tool only reads; every other tool changes state and needs a decision.
bool is_read_only(const AssistantTool& tool) noexcept;

// The schema every builder ends with: {"properties", "required" (always present, in the given
// order), "type": "object"}.
json::Value object_schema(std::span<const std::string_view> required, json::Object properties);

// The 45 tools in the order they are offered to the model.
std::vector<AssistantTool> build_tool_catalogue();
// The first entry whose name equals `name` byte for byte, or nullptr.
const AssistantTool* find_tool(std::span<const AssistantTool> catalogue, std::string_view name) noexcept;
// The model's view of the catalogue, one spec per entry in catalogue order, schemas freshly built.
std::vector<llm::ToolSpec> tool_specs(std::span<const AssistantTool> catalogue);

}  // namespace corvantis::assistant
