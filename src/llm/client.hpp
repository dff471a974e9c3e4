// The provider-neutral chat interface of the assistant: the conversation so far and the tools
// the model may call go in, the model's next reply (text, one tool call, both or neither) comes
// out. Each provider's client translates these types to and from its own wire format and
// nothing else.
//
// A client is built for one assistant request (see selection.hpp) and dropped with it; the
// caller owns it and borrows it to the turn loop. `chat` may be called from any coroutine, also
// concurrently on one object. Failures are thrown as corvantis::Error with an English text; the
// texts never carry a key or a secret.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "json/value.hpp"

namespace corvantis::llm {

enum class ChatRole : std::uint8_t { system, user, assistant, tool };

struct ChatToolCall {
  // The provider's identifier of the call; none when it gave none.
  std::optional<std::string> id;
  std::string name;
  // As a rule an object keyed by parameter name, but any value is carried unchanged.
  json::Value arguments;
  friend bool operator==(const ChatToolCall&, const ChatToolCall&) = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::user;
  // Absent and empty are different values.
  std::optional<std::string> content;
  // The call an assistant message made.
  std::optional<ChatToolCall> tool_call;
  // On a tool result: the id of the call it answers, and the tool's name.
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolSpec {
  std::string name;
  std::string description;
  // The JSON schema of the arguments, sent as a value.
  json::Value parameters;
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

struct ChatReply {
  // Not trimmed; none when the provider gave none or null.
  std::optional<std::string> content;
  // The first tool call the provider returned, if any.
  std::optional<ChatToolCall> tool_call;
  friend bool operator==(const ChatReply&, const ChatReply&) = default;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // One model exchange. `messages` and `tools` are read during the call only.
  virtual boost::asio::awaitable<ChatReply> chat(std::vector<ChatMessage> messages, std::vector<ToolSpec> tools) = 0;
};

// The HTTP settings every provider client uses: the HTTP client's defaults, except that a
// provider that stalls would otherwise hold the user's request (and, during a GigaChat token
// refresh, every other call of that client) forever, so the connection is bounded to 10 s and
// the whole exchange to 300 s; running out fails the call with the HTTP client's own error.
// `extra_roots` are PEM texts trusted besides the operating system's store.
http::ClientOptions provider_http_options(std::vector<std::string> extra_roots = {});

}  // namespace corvantis::llm
