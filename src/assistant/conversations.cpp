/*
 * Answers conversation requests as chains of checks over the shared store: path id and body are
 * parsed first where a handler has them, then the session is resolved, then ownership where an id
 * is given. A step that fails carries a finished Response in the unexpected side of std::expected,
 * and the handler returns it at once. Exceptions of type Error from the store become
 * internal-error answers here; other exception types pass on to the caller.
 */
#include "assistant/conversations.hpp"

#include <expected>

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

constexpr std::string_view kDefaultTitle = "Новый чат";
constexpr std::string_view kNotFound = "conversation not found";

template <class T>
std::expected<T, Response> read_body_as(const http::Request& request) {
  return http::read_json_body_as<T>(request);
}

// One uuid is asked for, and std::get throws on another alternative, so kKinds and the type taken
// from front() must change together.
std::expected<db::Uuid, Response> conversation_id(const http::Request& request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid};
  auto values = json::read_path_positional(request.params.items(), kKinds);
  if (!values) return std::unexpected(http::rejection_answer(values.error()));
  return std::get<db::Uuid>(values->front());
}

// The conversation when it exists and belongs to `user`; 404 otherwise, so another user's
// conversation cannot be told from a missing one.
boost::asio::awaitable<std::expected<Conversation, Response>> owned_conversation(AssistantStore& store, db::Uuid id,
                                                                                 db::Uuid user) {
  // The store is held by reference across the co_await, so the calling handler's own handle must
  // keep it alive meanwhile.
  std::optional<Conversation> found;
  try {
    found = co_await store.get_conversation(id);
  } catch (const Error& e) {
    co_return std::unexpected(http::internal_error(e).to_response());
  }
  if (!found || found->owner_user_id != user) co_return std::unexpected(http::text_answer(Status::not_found, std::string(kNotFound)));
  co_return std::move(*found);
}

}  // namespace

std::string conversation_title(const std::optional<std::string>& requested) {
  // Trimming only decides the case: "  a " is returned with its blanks, while " \t" falls through
  // to the default.
  if (requested && !text::trim_white_space(*requested).empty()) return *requested;
  return std::string(kDefaultTitle);
}

boost::asio::awaitable<Response> list_conversations(AssistantStoreHandle store, auth::AuthStoreHandle auth,
                                                    http::Request request) {
  auto user = co_await auth::current_session(*auth, request);
  if (!user) co_return user.error().to_response();
  try {
    auto conversations = co_await store->list_conversations(user->id);
    co_return http::json_with_details(json::to_text(conversations));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

boost::asio::awaitable<Response> create_conversation(AssistantStoreHandle store, auth::AuthStoreHandle auth,
                                                     http::Request request) {
  // A malformed body is therefore answered with its own rejection even to a caller without a
  // session.
  auto body = read_body_as<CreateConversationBody>(request);
  if (!body) co_return std::move(body.error());
  auto user = co_await auth::current_session(*auth, request);
  if (!user) co_return user.error().to_response();
  try {
    auto created = co_await store->create_conversation(user->id, conversation_title(body->title));
    co_return http::json_with_details(json::to_text(created));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

boost::asio::awaitable<Response> update_conversation_settings(AssistantStoreHandle store, auth::AuthStoreHandle auth,
                                                              http::Request request) {
  // With several things wrong, a bad id is reported before a bad body, and a bad body before a
  // missing session.
  auto id = conversation_id(request);
  if (!id) co_return std::move(id.error());
  auto body = read_body_as<UpdateConversationSettingsBody>(request);
  if (!body) co_return std::move(body.error());
  auto user = co_await auth::current_session(*auth, request);
  if (!user) co_return user.error().to_response();
  auto owned = co_await owned_conversation(*store, *id, user->id);
  if (!owned) co_return std::move(owned.error());
  std::optional<Conversation> now;
  try {
    co_await store->set_auto_approve_writes(*id, body->auto_approve_writes);
    // Read again rather than patched into the owned copy, so the answer shows the stored row;
    // another request may have changed it between the two calls.
    now = co_await store->get_conversation(*id);
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
  // Reached when the row disappeared after the write; if it is already gone at the write, the
  // store throws and the answer is an internal error.
  if (!now) co_return http::text_answer(Status::not_found, std::string(kNotFound));
  co_return http::json_with_details(json::to_text(*now));
}

boost::asio::awaitable<Response> list_messages(AssistantStoreHandle store, auth::AuthStoreHandle auth,
                                               http::Request request) {
  auto id = conversation_id(request);
  if (!id) co_return std::move(id.error());
  auto user = co_await auth::current_session(*auth, request);
  if (!user) co_return user.error().to_response();
  // The store gives an empty list for an unknown id, so this check is what turns that case into a
  // 404.
  auto owned = co_await owned_conversation(*store, *id, user->id);
  if (!owned) co_return std::move(owned.error());
  try {
    auto messages = co_await store->list_messages(*id);
    co_return http::json_with_details(json::to_text(messages));
  } catch (const Error& e) {
    co_return http::internal_error(e).to_response();
  }
}

}  // namespace corvantis::assistant
