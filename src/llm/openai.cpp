/*
 * Turns neutral chat messages and tools into a chat-completions request body, and turns an
 * answer's text back into a neutral reply. Writing appends straight to one string through nested
 * object writers, so the order of calls is the order of the bytes and each writer must close
 * before its parent goes on. Reading goes through record templates whose bindings list the members
 * and the names used in errors; the first choice and its first tool call are then moved into the
 * reply. No state is kept between calls.
 */
#include "llm/openai.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "json/typed.hpp"
#include "json/write.hpp"

namespace corvantis::llm {

// The answer's records, one set per provider so the reader's texts carry the provider's names.
template <OpenAiProvider P>
struct FunctionCallIn {
  std::string name;
  // Holds whatever JSON arrived, text or object; tool_arguments settles the form later.
  json::Value arguments;
};
template <OpenAiProvider P>
struct ToolCallIn {
  std::string id;
  FunctionCallIn<P> function;
};
template <OpenAiProvider P>
struct ResponseMessage {
  std::optional<std::string> content;
  // Missing, null and empty lists are all possible here, and read_reply treats them alike.
  std::optional<std::vector<ToolCallIn<P>>> tool_calls;
};
template <OpenAiProvider P>
struct Choice {
  ResponseMessage<P> message;
};
template <OpenAiProvider P>
struct CompletionResponse {
  std::vector<Choice<P>> choices;
};

}  // namespace corvantis::llm

namespace corvantis::json {
using llm::OpenAiProvider;
template <OpenAiProvider P>
struct Binding<llm::FunctionCallIn<P>> {
  using T = llm::FunctionCallIn<P>;
  // The name goes into the reader's mismatch texts, which is why each provider has its own.
  static constexpr std::string_view name =
      P == OpenAiProvider::self_hosted ? "SelfHostedFunctionCallIn" : "OpenRouterFunctionCallIn";
  // An absent `arguments` reads as null.
  static constexpr auto fields = std::tuple{required("name", &T::name), defaulted("arguments", &T::arguments)};
};
template <OpenAiProvider P>
struct Binding<llm::ToolCallIn<P>> {
  using T = llm::ToolCallIn<P>;
  static constexpr std::string_view name =
      P == OpenAiProvider::self_hosted ? "SelfHostedToolCallIn" : "OpenRouterToolCallIn";
  // Both members are required, so a call without an id makes the whole answer fail, even when it
  // is not the first call.
  static constexpr auto fields = std::tuple{required("id", &T::id), required("function", &T::function)};
};
template <OpenAiProvider P>
struct Binding<llm::ResponseMessage<P>> {
  using T = llm::ResponseMessage<P>;
  static constexpr std::string_view name =
      P == OpenAiProvider::self_hosted ? "SelfHostedResponseMessage" : "OpenRouterResponseMessage";
  // Either member may be missing: a plain answer has no calls, and an answer with a call may have
  // no content.
  static constexpr auto fields = std::tuple{optional("content", &T::content), optional("tool_calls", &T::tool_calls)};
};
template <OpenAiProvider P>
struct Binding<llm::Choice<P>> {
  using T = llm::Choice<P>;
  // This record and the outer one use the same name for both providers; only the inner ones
  // differ.
  static constexpr std::string_view name = "ChatChoice";
  static constexpr auto fields = std::tuple{required("message", &T::message)};
};
template <OpenAiProvider P>
struct Binding<llm::CompletionResponse<P>> {
  using T = llm::CompletionResponse<P>;
  static constexpr std::string_view name = "ChatCompletionResponse";
  static constexpr auto fields = std::tuple{required("choices", &T::choices)};
};
}  // namespace corvantis::json

namespace corvantis::llm {

namespace {

constexpr std::string_view role_word(ChatRole role) noexcept {
  switch (role) {
    case ChatRole::system: return "system";
    case ChatRole::user: return "user";
    case ChatRole::assistant: return "assistant";
    case ChatRole::tool: return "tool";
  }
  // Reached only by a value outside the enum, since every role returns above.
  return "user";
}

template <OpenAiProvider P>
std::expected<ChatReply, std::string> read_reply(unsigned status, std::string_view body) {
  auto parsed = json::from_text<CompletionResponse<P>>(body);
  if (!parsed) {
    return std::unexpected(fmt::format("{} response (HTTP {}) was not the expected shape: {}; body: {}",
                                       provider_word(P), http::status_text(status), reader_description(parsed.error()),
                                       body));
  }
  // An empty array satisfies the reader, so it is caught here, before front() would be undefined
  // on it.
  if (parsed->choices.empty()) return std::unexpected(fmt::format("{} response had no choices", provider_word(P)));
  auto& message = parsed->choices.front().message;
  ChatReply reply;
  // The parsed records are local and not used again, so their strings are moved rather than
  // copied.
  reply.content = std::move(message.content);
  if (message.tool_calls && !message.tool_calls->empty()) {
    auto& call = message.tool_calls->front();
    reply.tool_call = ChatToolCall{std::move(call.id), std::move(call.function.name),
                                   tool_arguments(std::move(call.function.arguments))};
  }
  return reply;
}

}  // namespace

std::string_view provider_word(OpenAiProvider provider) noexcept {
  return provider == OpenAiProvider::self_hosted ? "self-hosted" : "OpenRouter";
}

void to_wire_messages(std::string& out, const std::vector<ChatMessage>& messages) {
  out.push_back('[');
  bool first = true;
  for (const auto& m : messages) {
    if (!first) out.push_back(',');
    first = false;
    json::ObjectWriter w(out);
    w.field("role", role_word(m.role));
    if (m.content) w.field("content", *m.content);
    if (m.tool_call) {
      auto& calls = w.key("tool_calls");
      calls.push_back('[');
      {
        // The inner block ends both writers before the bracket is added. They are destroyed in
        // reverse order, so the function object closes first, then the call, and only then comes
        // the ].
        json::ObjectWriter call(calls);
        // A call without an id is still written with one, as an empty string.
        call.field("id", m.tool_call->id ? std::string_view(*m.tool_call->id) : std::string_view());
        call.field("type", "function");
        json::ObjectWriter fn(call.key("function"));
        fn.field("name", m.tool_call->name);
        // The value is written to text and then again as a JSON string, so {"a":1} goes out as
        // "{\"a\":1}". tool_arguments undoes this on the way back.
        fn.field("arguments", json::write(m.tool_call->arguments));
      }
      calls.push_back(']');
    }
    if (m.tool_call_id) w.field("tool_call_id", *m.tool_call_id);
  }
  out.push_back(']');
}

void to_wire_tools(std::string& out, const std::vector<ToolSpec>& tools) {
  out.push_back('[');
  bool first = true;
  for (const auto& t : tools) {
    if (!first) out.push_back(',');
    first = false;
    json::ObjectWriter w(out);
    w.field("type", "function");
    json::ObjectWriter fn(w.key("function"));
    fn.field("name", t.name);
    fn.field("description", t.description);
    fn.field("parameters", t.parameters);
  }
  out.push_back(']');
}

std::string chat_request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                              const std::vector<ToolSpec>& tools) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("model", model);
  to_wire_messages(w.key("messages"), messages);
  if (!tools.empty()) {
    to_wire_tools(w.key("tools"), tools);
    w.field("tool_choice", "auto");
  }
  // Closed by hand because out is returned: the writer's destructor would run only after the
  // return value was formed, too late for the final brace.
  w.close();
  return out;
}

std::expected<ChatReply, std::string> read_chat_reply(OpenAiProvider provider, unsigned status, std::string_view body) {
  // Turns the runtime provider into the template argument that selects the record names.
  return provider == OpenAiProvider::self_hosted ? read_reply<OpenAiProvider::self_hosted>(status, body)
                                                 : read_reply<OpenAiProvider::openrouter>(status, body);
}

json::Value tool_arguments(json::Value sent) {
  if (const auto* text = sent.as_string()) {
    // Any complete JSON document counts, not just objects: the text 12 becomes the number 12,
    // while {broken fails to parse and is returned as the original string.
    auto parsed = json::parse(*text);
    if (parsed) return std::move(*parsed);
  }
  return sent;
}

std::string reader_description(const json::ReadError& error) {
  // The error is const, so a copy is stripped of its path.
  json::ReadError bare = error;
  bare.path.clear();
  return bare.to_string();
}

}  // namespace corvantis::llm
