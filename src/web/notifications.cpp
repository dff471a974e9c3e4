/*
 * Answers the routes for notification channels, notification rules, their possible recipients and
 * maintenance windows. Channel routes take the owner either from the session or from the path,
 * then meet in the same list, save and delete helpers, which work on whatever owner they are
 * given. A channel save reads the stored summary, checks its owner, settles which secret applies
 * and then writes. Rules and windows are read, checked, converted and passed to the shared record
 * helpers.
 */
#include "web/notifications.hpp"

#include "auth/layers.hpp"
#include "core/attempt.hpp"
#include "core/random_uuid.hpp"
#include "journal/details.hpp"
#include "notify/api.hpp"
#include "notify/forms.hpp"
#include "web/handler_kit.hpp"
#include "web/record_handlers.hpp"

namespace corvantis::web::notifications_api {

namespace {

using boost::asio::awaitable;
using config_store::NotificationChannel;
using config_store::Uuid;
// The 400 for a body that was read as its record but fails a form check.
Response refused(std::string message) { return text(Status::bad_request, std::move(message)); }

// The users or roles a rule can name: each one's id and its name under `key`.
template <class Item>
awaitable<Response> ids_and_names(awaitable<std::vector<Item>> listing, std::string_view key,
                                  std::string Item::*name) {
  const auto items = co_await attempt(std::move(listing));
  if (!items) co_return failed(items.error());
  std::string out = "[";
  for (const auto& item : *items) {
    // Before the first item the text is just "[", of size 1, so no comma is written; no items at
    // all give "[]".
    if (out.size() > 1) out += ',';
    json::ObjectWriter w(out);
    w.key("id");
    // The key goes through the writer and the value straight into the string they share, so these
    // two steps must stay together and in this order.
    json::write_uuid(out, item.id);
    // The member pointer picks the text to show, so one body serves users under "username" and
    // roles under "name".
    w.field(key, item.*name);
  }
  out += ']';
  co_return http::json_with_details(std::move(out));
}

// ---- channels ---------------------------------------------------------------------------------

awaitable<Response> list_channels(NotificationApi& api, Uuid owner) {
  // Secrets stay sealed: a list never needs them, and one channel whose secret cannot be
  // opened must not hide the others.
  const auto channels = co_await attempt(api.channels->list_summaries_for_user(owner));
  if (!channels) co_return failed(channels.error());
  std::vector<NotificationChannel> shown;
  shown.reserve(channels->size());
  for (const auto& c : *channels) shown.push_back(c.masked());
  co_return http::json_with_details(json::to_text(shown));
}

// Creates or replaces one channel of `owner`. Answers 400 for a body that fails its check, 403 for
// another user's channel, 409 for a kept secret that cannot be opened, and 500 for other failures
// of the store.
awaitable<Response> save_channel(NotificationApi& api, Uuid owner, notify::NotificationChannelBody body) {
  if (auto refusal = notify::check_channel_body(body)) co_return refused(std::move(*refusal));
  const Uuid id = body.id.value_or(random_uuid());
  // The stored channel is read with its secret sealed: its owner, kind and target decide the
  // save, and its secret is opened only when this save keeps it.
  const auto read = co_await attempt(api.channels->get_summary(id));
  if (!read) co_return failed(read.error());
  const std::optional<config_store::ChannelSummary>& stored = *read;
  // An id that is not stored passes, so a client may choose the id of a new channel.
  if (stored && stored->user_id != owner)
    co_return text(Status::forbidden, "this notification channel belongs to a different user");

  // Asked without a stored channel, so a secret found here can come from the body alone; none
  // means the client sent no new one.
  const auto given = config_store::secret_for_save(body.secret, nullptr, body.kind, body.target);
  // A stored secret is kept just for the kind and target it was saved with. If the body has no
  // secret and the target changes from "a" to "b", this is false and the stored secret is not
  // opened.
  const bool keeps_secret = !given && stored && stored->has_secret && stored->kind == body.kind &&
                            stored->target == body.target;
  std::optional<NotificationChannel> existing;
  // The masked copy is enough when the secret is not kept: it supplies the creation time and the
  // earlier state for the details. A kept secret needs the opened channel, which replaces this
  // copy below.
  if (stored) existing = stored->masked();
  if (keeps_secret) {
    // A kept secret that cannot be opened (the key is missing or changed) is neither dropped
    // nor stored again: the save is refused, and sending the secret anew replaces it.
    std::optional<std::string> unopened;
    // Failures are carried out of the handlers as values, because an unopened secret is the
    // client's to resolve with a 409 while anything else is a server fault.
    std::optional<Error> failure;
    try {
      existing = co_await api.channels->get(id);
    } catch (const config_store::ChannelSecretError& e) {
      unopened = e.message();
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (failure) co_return failed(*failure);
    if (unopened)
      co_return text(Status::conflict, "the stored secret of this notification channel cannot be opened (" +
                                           *unopened + "); send the secret again to replace it");
    // The channel can be deleted between the summary read and this one. Going on would recreate it
    // without the secret that was to be kept.
    if (!existing) co_return failed(Error("notification channel vanished while saving"));
  }

  NotificationChannel channel;
  channel.id = id;
  channel.user_id = owner;
  channel.kind = body.kind;
  channel.target = body.target;
  // Settled again, this time with the stored channel at hand; when the secret is kept, `existing`
  // is the opened copy by now.
  channel.secret = config_store::secret_for_save(body.secret, existing ? &*existing : nullptr, body.kind, body.target);
  channel.enabled = body.enabled;
  // A new channel's time is taken once: the answer carries what the store wrote.
  channel.created_at = existing ? existing->created_at : std::chrono::system_clock::now();
  const auto saved = co_await attempt(api.channels->save(channel));
  if (!saved) co_return failed(saved.error());
  channel.created_at = *saved;

  // A new channel has no earlier state to compare with, so its answer goes out without these
  // details.
  std::optional<json::Value> details;
  if (existing) details = details_between(*existing, channel);
  // `channel` may hold a secret in the clear at this point, so the answer is written from a masked
  // copy.
  co_return http::json_with_details(json::to_text(config_store::masked(channel)), json::format_uuid(id),
                                    std::move(details));
}

awaitable<Response> delete_channel(NotificationApi& api, Uuid owner, Uuid id) {
  std::optional<Error> failure;
  try {
    // The owner is all that is checked; the secret is not needed for that.
    auto existing = co_await api.channels->get_summary(id);
    // An unknown id has no owner to compare and goes on to the remove.
    if (existing && existing->user_id != owner) {
      co_return text(Status::forbidden, "this notification channel belongs to a different user");
    }
    // The remove is given the id alone, so the owner has to be checked before it.
    co_await api.channels->remove(id);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  co_return http::no_content_with_details(json::format_uuid(id));
}

// The id of the session's user, or the finished answer to return when there is no usable session.
// The handlers for a user's own channels take the owner from here, not from the request's path or
// body.
awaitable<std::expected<Uuid, Response>> session_user(NotificationApi& api, const http::Request& request) {
  auto user = co_await auth::current_session(*api.auth, request);
  if (!user) co_return std::unexpected(user.error().to_response());
  co_return user->id;
}

}  // namespace

awaitable<Response> list_my_notification_channels(NotificationApi api, http::Request request) {
  auto user = co_await session_user(api, request);
  if (!user) co_return std::move(user.error());
  // The helper takes `api` by reference, so it must be awaited here, while this coroutine's frame
  // keeps the parameter alive.
  co_return co_await list_channels(api, *user);
}

awaitable<Response> save_my_notification_channel(NotificationApi api, http::Request request) {
  // The body is read before the session is looked up, so an unreadable one is refused without that
  // lookup.
  auto body = body_as<notify::NotificationChannelBody>(request);
  if (!body) co_return std::move(body.error());
  auto user = co_await session_user(api, request);
  if (!user) co_return std::move(user.error());
  co_return co_await save_channel(api, *user, std::move(*body));
}

awaitable<Response> delete_my_notification_channel(NotificationApi api, http::Request request) {
  auto ids = ids_param<1>(request);
  if (!ids) co_return std::move(ids.error());
  auto user = co_await session_user(api, request);
  if (!user) co_return std::move(user.error());
  // The path gives the channel and the session gives the owner, so naming another user's channel
  // ends in the helper's 403.
  co_return co_await delete_channel(api, *user, (*ids)[0]);
}

awaitable<Response> list_user_notification_channels(NotificationApi api, http::Request request) {
  // The single id in this path is the owner, not a channel.
  auto ids = ids_param<1>(request);
  if (!ids) co_return std::move(ids.error());
  co_return co_await list_channels(api, (*ids)[0]);
}

awaitable<Response> save_user_notification_channel(NotificationApi api, http::Request request) {
  auto ids = ids_param<1>(request);
  if (!ids) co_return std::move(ids.error());
  auto body = body_as<notify::NotificationChannelBody>(request);
  if (!body) co_return std::move(body.error());
  co_return co_await save_channel(api, (*ids)[0], std::move(*body));
}

awaitable<Response> delete_user_notification_channel(NotificationApi api, http::Request request) {
  // Route order matters: the first id is the owner, the second the channel. Both are uuids, so
  // swapping them would still compile.
  auto ids = ids_param<2>(request);
  if (!ids) co_return std::move(ids.error());
  co_return co_await delete_channel(api, (*ids)[0], (*ids)[1]);
}

// ---- rules ------------------------------------------------------------------------------------

awaitable<Response> list_notification_rules(NotificationApi api, http::Request) {
  return list_records(std::move(api.rules));
}

awaitable<Response> get_notification_rule(NotificationApi api, http::Request request) {
  return get_record<config_store::NotificationRule>(std::move(api.rules), std::move(request),
                                                    "no such notification rule");
}

awaitable<Response> upsert_notification_rule(NotificationApi api, http::Request request) {
  auto body = body_as<notify::NotificationRuleBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = notify::check_rule_body(*body)) co_return refused(std::move(*refusal));
  // The id is taken before the next step moves the body away.
  const Uuid id = body->id.value_or(random_uuid());
  auto rule = notify::rule_from_body(std::move(*body), id);
  co_return co_await save_record(api.rules, std::move(rule));
}

awaitable<Response> delete_notification_rule(NotificationApi api, http::Request request) {
  return delete_record(std::move(api.rules), std::move(request));
}

awaitable<Response> list_notification_recipients(NotificationApi api, http::Request) {
  auto users = api.auth->list_users();
  // The listing is awaited inside the helper, where `attempt` turns its failure into the 500
  // answer.
  co_return co_await ids_and_names(std::move(users), "username", &auth::User::username);
}

awaitable<Response> list_recipient_roles(NotificationApi api, http::Request) {
  auto roles = api.auth->list_roles();
  co_return co_await ids_and_names(std::move(roles), "name", &auth::Role::name);
}

// ---- maintenance windows ----------------------------------------------------------------------

awaitable<Response> list_maintenance_windows(NotificationApi api, http::Request) {
  return list_records(std::move(api.windows));
}

awaitable<Response> get_maintenance_window(NotificationApi api, http::Request request) {
  // This is a plain function whose parameters end when it returns, so the store handle and the
  // request are moved on to the helper.
  return get_record<config_store::MaintenanceWindow>(std::move(api.windows), std::move(request),
                                                     "no such maintenance window");
}

awaitable<Response> create_maintenance_window(NotificationApi api, http::Request request) {
  auto body = body_as<notify::MaintenanceWindowBody>(request);
  if (!body) co_return std::move(body.error());
  // The form check comes before an id is drawn or the body is converted, so a refused window never
  // reaches the store.
  if (auto refusal = notify::check_window_body(*body)) co_return refused(std::move(*refusal));
  const Uuid id = body->id.value_or(random_uuid());
  auto window = notify::window_from_body(std::move(*body), id);
  // A coroutine's own `api` outlives the awaited save, so the store handle need not be moved here.
  co_return co_await save_record(api.windows, std::move(window));
}

awaitable<Response> delete_maintenance_window(NotificationApi api, http::Request request) {
  return delete_record(std::move(api.windows), std::move(request));
}

}  // namespace corvantis::web::notifications_api
