/*
 * Drives the exchange between the language model and the tools, keeping its progress in the
 * conversation store rather than in memory. Each step of run_chat_loop reloads the history, turns
 * it into chat messages, asks the model and stores what came of it, so the next step learns of it
 * by reading again. The conversion also mends the history, adding placeholder results or calls
 * where a call and its result do not stand together. A run ends with a text answer, at the step
 * limit, or with a stored call that waits for the user.
 */
#include "assistant/turn.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <chrono>
#include <type_traits>

#include "core/error.hpp"
#include "core/random_uuid.hpp"

namespace corvantis::assistant {

namespace {

// A missing id is stored as null, which stored_tool_call_id reads back as none because it is not a
// string.
json::Value id_value(const std::optional<std::string>& id) { return id ? json::Value(*id) : json::Value(nullptr); }

json::Value result_object(ToolResult result) {
  json::Object o;
  o.emplace("body", std::move(result.body));
  o.emplace("status_code", json::Value(result.status));
  return o;
}

// The stored content, or "" without one; taken out of a message the caller no longer needs.
template <class Message>
std::string content_of(Message& m) {
  if (!m.content) return {};
  if constexpr (std::is_const_v<Message>) {
    return *m.content;
  } else {
    // The optional stays engaged after the move but its text is unspecified, so the content must
    // not be read from `m` again.
    return std::move(*m.content);
  }
}

// One chat message per stored message. A history read for one model call only is converted
// from a mutable list and gives up its texts and arguments instead of copying them: at every
// step the whole conversation goes through here.
template <class Message>
llm::ChatMessage to_chat(Message& m) {
  llm::ChatMessage c;
  switch (m.role) {
    case MessageRole::user:
      c.role = llm::ChatRole::user;
      c.content = content_of(m);
      break;
    case MessageRole::assistant:
      c.role = llm::ChatRole::assistant;
      if (!m.tool_call) {
        c.content = content_of(m);
      } else {
        llm::ChatToolCall call;
        call.name = stored_tool_call_name(m);
        call.id = stored_tool_call_id(m);
        auto* object = m.tool_call->as_object();
        // The type follows Message: pointer to const for a const message, to mutable otherwise, so
        // the branches below can copy or move. It stays null when the stored call is no object or
        // has no arguments.
        decltype(&object->begin()->second) arguments = nullptr;
        if (object) {
          if (const auto it = object->find("arguments"); it != object->end()) arguments = &it->second;
        }
        if (!arguments) {
          call.arguments = json::Value(json::Object{});
        } else if constexpr (std::is_const_v<Message>) {
          call.arguments = *arguments;
        } else {
          call.arguments = std::move(*arguments);
        }
        c.tool_call = std::move(call);
      }
      break;
    case MessageRole::tool:
      c.role = llm::ChatRole::tool;
      if (m.tool_result) {
        // A stored result wins over content and reaches the model as JSON text.
        c.content = json::write(*m.tool_result);
      } else {
        c.content = content_of(m);
      }
      // A tool message keeps the name and id of the call it answers in its own tool_call field.
      c.name = stored_tool_call_name(m);
      c.tool_call_id = stored_tool_call_id(m);
      break;
  }
  return c;
}

// Whether a result answers a call: by id, or by name where neither has an id.
bool answers(const llm::ChatMessage& result, const llm::ChatToolCall& call) {
  // Two missing ids compare equal and leave the decision to the names; an id on one side only is a
  // mismatch, even with equal names.
  if (result.tool_call_id != call.id) return false;
  return call.id || result.name.value_or("") == call.name;
}

// Repeats the call's id and name so that answers() holds for the pair.
llm::ChatMessage pending_result(const llm::ChatToolCall& call) {
  llm::ChatMessage c;
  c.role = llm::ChatRole::tool;
  c.content = R"({"pending_confirmation":true})";
  c.name = call.name;
  c.tool_call_id = call.id;
  return c;
}

llm::ChatMessage request_for(const llm::ChatMessage& result) {
  llm::ChatMessage c;
  c.role = llm::ChatRole::assistant;
  c.tool_call = llm::ChatToolCall{result.tool_call_id, result.name.value_or(""), json::Value(json::Object{})};
  return c;
}

}  // namespace

ConversationMessage new_conversation_message(db::Uuid conversation_id, MessageRole role,
                                             std::optional<std::string> content, std::optional<json::Value> tool_call,
                                             ToolCallStatus status, std::optional<json::Value> tool_result) {
  ConversationMessage m;
  m.id = random_uuid();
  m.conversation_id = conversation_id;
  m.sequence = 0;
  m.role = role;
  m.content = std::move(content);
  m.tool_call = std::move(tool_call);
  m.tool_call_status = status;
  m.tool_result = std::move(tool_result);
  // Whole microseconds, as the database keeps it: a turn answers the message it stored.
  m.created_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return m;
}

std::string stored_tool_call_name(const ConversationMessage& message) {
  if (!message.tool_call) return {};
  const json::Value* name = message.tool_call->find("name");
  const std::string* text = name ? name->as_string() : nullptr;
  return text ? *text : std::string();
}

std::optional<std::string> stored_tool_call_id(const ConversationMessage& message) {
  if (!message.tool_call) return std::nullopt;
  const json::Value* id = message.tool_call->find("id");
  const std::string* text = id ? id->as_string() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

namespace {

// Appends the chat form of `stored` to `out`, which may already hold messages of other roles
// (the system prompt): a search for a result's call stops at them.
template <class Message>
void append_chat_messages(std::vector<llm::ChatMessage>& out, std::span<Message> stored) {
  // Where in `out` the last call stands while its result has not come yet.
  std::size_t open = 0;
  // `open` is an index because push_back may move the elements, and it means something only while
  // is_open is true.
  bool is_open = false;
  const auto close_open = [&] {
    if (is_open) out.push_back(pending_result(*out[open].tool_call));
    is_open = false;
  };
  for (auto& m : stored) {
    llm::ChatMessage c = to_chat(m);
    if (c.role == llm::ChatRole::tool) {
      if (is_open && answers(c, *out[open].tool_call)) {
        is_open = false;
        out.push_back(std::move(c));
        continue;
      }
      // The result belongs to another call, so the open one gets its placeholder first: call a,
      // result b becomes call a, pending a, call b, result b.
      close_open();
      // Its call may lie further back, behind other results.
      bool follows_call = false;
      // Walks back over results to the nearest other message, and only that one counts. With call
      // a, user text, result a, the text has already put a pending result behind the call; the
      // walk stops at the text, so call a is added again, with empty arguments, before its result.
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (it->role == llm::ChatRole::tool) continue;
        follows_call = it->role == llm::ChatRole::assistant && it->tool_call && answers(c, *it->tool_call);
        break;
      }
      if (!follows_call) out.push_back(request_for(c));
      out.push_back(std::move(c));
      continue;
    }
    close_open();
    is_open = c.tool_call.has_value();
    // Taken after close_open, which may add a message, and before the push, so it is the index the
    // new message gets.
    open = out.size();
    out.push_back(std::move(c));
  }
  // A call at the very end of the history has no later message to close it.
  close_open();
}

}  // namespace

std::vector<llm::ChatMessage> stored_to_chat_messages(std::span<const ConversationMessage> stored) {
  std::vector<llm::ChatMessage> out;
  // Room for one pending result and one inserted call; a history that needs more just makes the
  // vector grow.
  out.reserve(stored.size() + 2);
  append_chat_messages(out, stored);
  return out;
}

// Reads give false here too: the caller lets them run by a separate test, and true marks a write
// that skipped the user's decision.
bool auto_approved(const AssistantTool& tool, const json::Value& arguments, bool auto_approve_writes) noexcept {
  if (is_read_only(tool) || !auto_approve_writes) return false;
  // The prefix covers a deleting tool added later, provided its name starts the same way.
  if (tool.name.starts_with("delete_") || tool.name == "close_alert") return false;
  if (tool.name == "set_device_enabled") {
    const json::Value* enabled = arguments.find("enabled");
    // With {"enabled":false} the call waits for the user; with {"enabled":true} it passes on to
    // the true below.
    if (enabled && enabled->as_bool() == false) return false;
  }
  return true;
}

boost::asio::awaitable<TurnOutcome> run_chat_loop(const TurnEnvironment& env, const http::Fields& caller_headers,
                                                  db::Uuid conversation_id, llm::LlmClient& client,
                                                  std::span<const AssistantTool> catalogue) {
  AssistantStore& store = *env.store;
  const std::vector<llm::ToolSpec> specs = tool_specs(catalogue);
  for (int step = 0;; ++step) {
    // With a limit of 8, steps 0 to 7 call the model and the ninth pass only stores the limit
    // message.
    if (step == turn_step_limit) {
      auto limit = new_conversation_message(conversation_id, MessageRole::assistant, std::string(kStepLimitMessage),
                                            std::nullopt, ToolCallStatus::none, std::nullopt);
      co_await store.append_message(limit);
      co_return TurnOutcome{TurnOutcome::Kind::Final, std::move(limit)};
    }

    std::vector<ConversationMessage> stored = co_await store.list_messages(conversation_id);
    std::vector<llm::ChatMessage> chat;
    // The prompt, the history, and room for a pending result and a call the mend may add.
    chat.reserve(stored.size() + 3);
    llm::ChatMessage system;
    system.role = llm::ChatRole::system;
    system.content = std::string(kSystemPrompt);
    chat.push_back(std::move(system));
    // The mutable span selects the moving conversion, so the messages in `stored` are used up and
    // are dropped before the wait for the model.
    append_chat_messages(chat, std::span<ConversationMessage>(stored));
    stored = {};

    llm::ChatReply reply = co_await client.chat(std::move(chat), specs);

    // A reply with a tool call goes on below and any text beside it is not stored; a reply with
    // neither is stored as an empty answer.
    if (!reply.tool_call) {
      auto answer = new_conversation_message(conversation_id, MessageRole::assistant, reply.content.value_or(""),
                                             std::nullopt, ToolCallStatus::none, std::nullopt);
      co_await store.append_message(answer);
      co_return TurnOutcome{TurnOutcome::Kind::Final, std::move(answer)};
    }

    llm::ChatToolCall& call = *reply.tool_call;
    const AssistantTool* tool = find_tool(catalogue, call.name);
    // The model named a tool outside the catalogue. Only a failed result is stored, without a
    // call; the next conversion inserts the call before it, and the model can correct itself at
    // the cost of one step.
    if (!tool) {
      json::Object tool_call;
      tool_call.emplace("id", id_value(call.id));
      tool_call.emplace("name", json::Value(call.name));
      json::Object error;
      error.emplace("error", json::Value(fmt::format("unknown tool '{}'", call.name)));
      auto unknown = new_conversation_message(conversation_id, MessageRole::tool, std::nullopt,
                                              json::Value(std::move(tool_call)), ToolCallStatus::failed,
                                              json::Value(std::move(error)));
      co_await store.append_message(std::move(unknown));
      continue;
    }

    // The setting is read at every call, so switching it off takes effect within a running turn.
    const auto conversation = co_await store.get_conversation(conversation_id);
    if (!conversation)
      throw Error(fmt::format("conversation {} vanished mid-turn", boost::uuids::to_string(conversation_id)));
    const bool read_only = is_read_only(*tool);
    const bool automatic = auto_approved(*tool, call.arguments, conversation->auto_approve_writes);
    const bool runs_now = read_only || automatic;

    json::Object tool_call;
    // Copied, not moved: the tool run below still needs the arguments. The stored copy is what a
    // later confirmation runs with.
    tool_call.emplace("arguments", call.arguments);
    tool_call.emplace("id", id_value(call.id));
    tool_call.emplace("name", json::Value(std::string(tool->name)));
    auto request = new_conversation_message(conversation_id, MessageRole::assistant, std::nullopt,
                                            json::Value(std::move(tool_call)),
                                            runs_now ? ToolCallStatus::executed : ToolCallStatus::pending_confirmation,
                                            std::nullopt);
    // The run stops here without a result; confirming or rejecting adds one and starts a new run.
    if (!runs_now) {
      co_await store.append_message(request);
      co_return TurnOutcome{TurnOutcome::Kind::AwaitingConfirmation, std::move(request)};
    }
    // Stored ahead of the tool run so that the call precedes its result in the history.
    co_await store.append_message(std::move(request));

    ToolResult result = co_await execute_tool_call(env.tools, caller_headers, *tool, call.arguments, automatic);
    json::Object result_call;
    result_call.emplace("id", id_value(call.id));
    result_call.emplace("name", json::Value(std::string(tool->name)));
    // A failing tool status does not end the run: it is stored as status_code, and the model sees
    // it at the next step.
    auto answer = new_conversation_message(conversation_id, MessageRole::tool, std::nullopt,
                                           json::Value(std::move(result_call)), ToolCallStatus::none,
                                           result_object(std::move(result)));
    co_await store.append_message(std::move(answer));
  }
}

}  // namespace corvantis::assistant
