/*
 * Answers the HTTP requests that move a conversation on: a new user message, or the confirmation
 * or rejection of a waiting tool call. Each handler checks the request first and turns a failed
 * check straight into a response, then stores what the user said or decided, and finally lets
 * run_turn continue from the stored history. A decision must be claimed before anything acts on
 * it, so that of two competing requests the one that loses the claim stops with a conflict. The
 * new run depends on the earlier writes, since it reads the conversation from the store.
 */
#include "assistant/turn_endpoints.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <expected>

#include "assistant/conversations.hpp"
#include "auth/layers.hpp"
#include "core/text.hpp"
#include "http/answers.hpp"
#include "http/json_body.hpp"
#include "json/body.hpp"
#include "json/path_params.hpp"

namespace corvantis::assistant {

namespace {

using http::Response;
using http::Status;

// The error side is a finished response, which callers hand on unchanged.
template <class T>
using Checked = std::expected<T, Response>;

// An Error goes to its own overload of internal_error; any other exception contributes only its
// what() text.
Response internal(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return http::internal_error(*error).to_response();
  return http::internal_error(std::string_view(e.what())).to_response();
}

// `count` may be at most 2, the size of kKinds. The ids come back in path order: the conversation
// first, then the message.
Checked<std::vector<db::Uuid>> path_ids(const http::Request& request, std::size_t count) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid, json::ParamKind::uuid};
  auto values = json::read_path_positional(request.params.items(), std::span(kKinds, count));
  if (!values) return std::unexpected(http::rejection_answer(values.error()));
  std::vector<db::Uuid> ids;
  for (const auto& v : *values) ids.push_back(std::get<db::Uuid>(v));
  return ids;
}

boost::asio::awaitable<Checked<auth::SessionUser>> session_user(const TurnEndpoints& deps,
                                                                const http::Request& request) {
  auto user = co_await auth::current_session(*deps.auth, request);
  if (!user) co_return std::unexpected(user.error().to_response());
  co_return std::move(*user);
}

// Another user's conversation answers exactly like a missing one.
boost::asio::awaitable<Checked<Conversation>> owned_conversation(const TurnEndpoints& deps, db::Uuid id,
                                                                 db::Uuid user) {
  std::optional<Conversation> found;
  try {
    found = co_await deps.store->get_conversation(id);
  } catch (const std::exception& e) {
    co_return std::unexpected(internal(e));
  }
  if (!found || found->owner_user_id != user) co_return std::unexpected(http::text_answer(Status::not_found, "conversation not found"));
  co_return std::move(*found);
}

// Reads the provider settings anew for each request, so a change applies from the next one on. The
// client is given the executor this coroutine runs on.
boost::asio::awaitable<Checked<std::unique_ptr<llm::LlmClient>>> provider_client(const TurnEndpoints& deps) {
  const AiAssistantProviderConfig config = co_await deps.settings->ai_assistant_provider();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto client = llm::select_assistant_provider(config, executor, deps.providers);
  if (!client) co_return std::unexpected(client.error().to_response());
  co_return std::move(*client);
}

boost::asio::awaitable<Checked<ConversationMessage>> conversation_message(const TurnEndpoints& deps,
                                                                          db::Uuid conversation_id,
                                                                          db::Uuid message_id) {
  std::vector<ConversationMessage> messages;
  try {
    messages = co_await deps.store->list_messages(conversation_id);
  } catch (const std::exception& e) {
    co_return std::unexpected(internal(e));
  }
  // Searching only this conversation's list ties the message to the conversation whose owner was
  // checked: an id from another conversation ends in "message not found".
  for (auto& m : messages) {
    if (m.id == message_id) co_return std::move(m);
  }
  co_return std::unexpected(http::text_answer(Status::not_found, "message not found"));
}

boost::asio::awaitable<Response> run_turn(const TurnEndpoints& deps, const http::Request& request,
                                          db::Uuid conversation_id, llm::LlmClient& client) {
  // The catalogue and `env` live in this frame because run_chat_loop takes them by reference or
  // span and uses them across its waits, with pointers to single tools.
  const auto catalogue = build_tool_catalogue();
  const TurnEnvironment env{deps.store, deps.tools};
  try {
    const TurnOutcome outcome = co_await run_chat_loop(env, request.message, conversation_id, client, catalogue);
    // Stopping for a confirmation is a normal reply too; only the status field in the text tells
    // it from a final answer.
    co_return http::json_with_details(turn_reply_text(outcome));
  } catch (const std::exception& e) {
    // Messages the run stored before the failure stay in the conversation, so a later turn
    // continues from them.
    co_return internal(e);
  }
}

// Holds the two fields by which the history conversion pairs a result with its call; a missing id
// becomes null, as in the messages the loop stores.
json::Value result_call(const std::optional<std::string>& id, std::string name) {
  json::Object call;
  call.emplace("id", id ? json::Value(*id) : json::Value(nullptr));
  call.emplace("name", json::Value(std::move(name)));
  return call;
}

// Checks shared by confirm and reject, in their order: session, ownership, provider, message,
// status, claim. The client and the claimed message when all pass.
struct Decision {
  db::Uuid conversation_id{};
  std::unique_ptr<llm::LlmClient> client;
  ConversationMessage message;
};

// Nothing is changed until the claim at the end, so a failure in an earlier check, such as an
// unusable provider, leaves the message pending and the user can decide again. The two texts are
// the conflict answers for a message already settled and for a lost claim.
boost::asio::awaitable<Checked<Decision>> claim_decision(const TurnEndpoints& deps, const http::Request& request,
                                                         std::string_view not_pending, std::string_view lost) {
  auto ids = path_ids(request, 2);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  auto user = co_await session_user(deps, request);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto owned = co_await owned_conversation(deps, (*ids)[0], user->id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto client = co_await provider_client(deps);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto message = co_await conversation_message(deps, (*ids)[0], (*ids)[1]);
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (message->tool_call_status != ToolCallStatus::pending_confirmation)
    co_return std::unexpected(http::text_answer(Status::conflict, std::string(not_pending)));
  bool claimed = false;
  try {
    // Two requests can both have read the message as pending, so the status check above is not
    // enough; the result of the claim decides which one goes on.
    claimed = co_await deps.store->claim_pending(message->id);
  } catch (const std::exception& e) {
    co_return std::unexpected(internal(e));
  }
  if (!claimed) co_return std::unexpected(http::text_answer(Status::conflict, std::string(lost)));
  Decision decision;
  decision.conversation_id = (*ids)[0];
  decision.client = std::move(*client);
  // This copy was read before the claim, so its tool_call_status still says pending_confirmation.
  decision.message = std::move(*message);
  co_return std::move(decision);
}

}  // namespace

// The message text is inserted as it is and must already be JSON. A finished turn gives
// {"status":"final","message":{...}}.
std::string turn_reply_text(const TurnOutcome& outcome) {
  std::string out = R"({"status":")";
  out += outcome.kind == TurnOutcome::Kind::Final ? "final" : "awaiting_confirmation";
  out += R"(","message":)";
  out += json::to_text(outcome.message);
  out += '}';
  return out;
}

// Takes its parameters by value so that the coroutine frame owns them across the waits; the
// helpers borrow them by reference.
boost::asio::awaitable<Response> send_message(TurnEndpoints deps, http::Request request) {
  auto ids = path_ids(request, 1);
  if (!ids) co_return std::move(ids.error());
  auto sent = http::read_json_body_as<SendMessageBody>(request);
  if (!sent) co_return std::move(sent.error());
  const db::Uuid conversation_id = ids->front();

  auto user = co_await session_user(deps, request);
  if (!user) co_return std::move(user.error());
  auto owned = co_await owned_conversation(deps, conversation_id, user->id);
  if (!owned) co_return std::move(owned.error());
  // Comes after the ownership check, so a blank message to someone else's conversation answers
  // "conversation not found". The trimmed text is only tested, and the content is stored
  // untrimmed.
  if (text::trim_white_space(sent->content).empty()) co_return http::text_answer(Status::bad_request, "content must not be empty");
  // Obtained before the message is stored: with no usable provider the history gains no question
  // that nobody answers.
  auto client = co_await provider_client(deps);
  if (!client) co_return std::move(client.error());

  auto message = new_conversation_message(conversation_id, MessageRole::user, std::move(sent->content),
                                          std::nullopt, ToolCallStatus::none, std::nullopt);
  try {
    // Must finish before run_turn, which is not handed the message but finds it in the stored
    // history.
    co_await deps.store->append_message(std::move(message));
  } catch (const std::exception& e) {
    co_return internal(e);
  }
  co_return co_await run_turn(deps, request, conversation_id, **client);
}

// Runs the claimed call with the arguments stored when the model asked for it, records the outcome
// and lets the model go on. The request has no say in the arguments, so what runs is what the user
// was shown as pending.
boost::asio::awaitable<Response> confirm_pending_action(TurnEndpoints deps, http::Request request) {
  auto decision = co_await claim_decision(deps, request, "message has no pending action to confirm",
                                          "message confirmation is already being processed");
  if (!decision) co_return std::move(decision.error());
  const ConversationMessage& pending = decision->message;
  const std::string name = stored_tool_call_name(pending);
  const auto call_id = stored_tool_call_id(pending);
  const auto catalogue = build_tool_catalogue();
  const AssistantTool* tool = find_tool(catalogue, name);
  // The call stays "confirmed": it was decided, but nothing can carry it out any more.
  if (!tool) co_return http::text_answer(Status::internal_server_error, fmt::format("tool '{}' no longer exists", name));

  const json::Value* arguments = pending.tool_call->find("arguments");
  // A call stored without arguments runs with an empty object, the same default the history
  // conversion uses.
  const json::Value args = arguments ? *arguments : json::Value(json::Object{});
  // The last argument is false because the user decided this call; the loop passes true for writes
  // run by auto-approval.
  const ToolResult result = co_await execute_tool_call(deps.tools, request.message, *tool, args, false);
  json::Object outcome;
  outcome.emplace("body", result.body);
  outcome.emplace("status_code", json::Value(result.status));
  std::optional<json::Value> result_value(json::Value(std::move(outcome)));
  // A 204 counts as executed and a 404 as failed. Either way the model gets the result and the
  // turn goes on.
  const ToolCallStatus status =
      result.status >= 200 && result.status <= 299 ? ToolCallStatus::executed : ToolCallStatus::failed;
  // Gets a copy of result_value, which is moved into the store below, so the answer has to be
  // built first. Its own status is none, as the outcome belongs on the message that asked.
  auto answer = new_conversation_message(decision->conversation_id, MessageRole::tool, std::nullopt,
                                         result_call(call_id, name), ToolCallStatus::none, result_value);
  try {
    co_await deps.store->set_tool_outcome(pending.id, status, std::move(result_value));
    co_await deps.store->append_message(std::move(answer));
  } catch (const std::exception& e) {
    co_return internal(e);
  }
  co_return co_await run_turn(deps, request, decision->conversation_id, *decision->client);
}

// Runs no tool and looks none up, so a call whose tool has left the catalogue can still be
// declined.
boost::asio::awaitable<Response> reject_pending_action(TurnEndpoints deps, http::Request request) {
  auto decision = co_await claim_decision(deps, request, "message has no pending action to reject",
                                          "message decision is already being processed");
  if (!decision) co_return std::move(decision.error());
  const ConversationMessage& pending = decision->message;
  // Tells the model in the form of a tool result that the call was refused and not carried out.
  json::Object declined;
  declined.emplace("declined_by_user", json::Value(true));
  declined.emplace("executed", json::Value(false));
  declined.emplace("message", json::Value(kDeclinedMessage));
  auto answer = new_conversation_message(decision->conversation_id, MessageRole::tool, std::nullopt,
                                         result_call(stored_tool_call_id(pending), stored_tool_call_name(pending)),
                                         ToolCallStatus::none, json::Value(std::move(declined)));
  // The rejected call itself gets no result; the refusal stands only in the answer message.
  std::optional<json::Value> no_result;
  try {
    co_await deps.store->set_tool_outcome(pending.id, ToolCallStatus::rejected, std::move(no_result));
    co_await deps.store->append_message(std::move(answer));
  } catch (const std::exception& e) {
    co_return internal(e);
  }
  // The model is asked again after a refusal, so it can reply or propose something else.
  co_return co_await run_turn(deps, request, decision->conversation_id, *decision->client);
}

}  // namespace corvantis::assistant
