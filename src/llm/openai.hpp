// The OpenAI-compatible chat-completions format as the self-hosted and OpenRouter clients write
// and read it: the request body built from the neutral types, and the answer read with the typed
// JSON reader into records named after the provider, so a mismatch names the record it expected
// ("struct OpenRouterToolCallIn"). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"

namespace corvantis::llm {

enum class OpenAiProvider : std::uint8_t { self_hosted, openrouter };

// "self-hosted" or "OpenRouter", the provider word of the error texts.
std::string_view provider_word(OpenAiProvider provider) noexcept;

// The `messages` array: role, then content, tool_calls (one call, its arguments as the compact
// JSON text of the value) and tool_call_id, each only when the message has it; `name` never.
void to_wire_messages(std::string& out, const std::vector<ChatMessage>& messages);
// The `tools` array: {"type":"function","function":{name, description, parameters}}.
void to_wire_tools(std::string& out, const std::vector<ToolSpec>& tools);
// The request body: model, messages, and tools with tool_choice "auto" only when there are tools.
std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                              const std::vector<ToolSpec>& tools);

// The reply in the decoded body of a 2xx answer, or the failure text: the shape text (status,
// the reader's description with its position, the whole body) or the no-choices text. Later
// choices and tool calls are read (a malformed one fails) and then dropped.
std::expected<ChatReply, std::string> read_chat_reply(OpenAiProvider provider, unsigned status, std::string_view body);

// The arguments of a tool call as the model sent them: a string holding one JSON document is
// that document; any other string stays a string; other values are taken unchanged.
json::Value tool_arguments(json::Value sent);

// The reader's description of a failure, position included and member path left out.
std::string reader_description(const json::ReadError& error);

}  // namespace corvantis::llm
