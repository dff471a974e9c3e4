// The alert endpoints: incidents (the engine's in-memory active alerts), the stored alert list
// and single reads, the operator state writes (delete, close, acknowledge, snooze and their
// undo), comments and attachment downloads.
//
// Each handler takes the shared handles it uses by value and keeps no state; any number may
// run at once. Writes attach the journal object the area layer records; no lock spans a read
// and the write that follows it, so the last of two concurrent writes wins.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alerting/condition_state.hpp"
#include "alerts/store.hpp"
#include "auth/store.hpp"
#include "http/message.hpp"
#include "json/query.hpp"

namespace corvantis::web::alerts_api {

using AlertStateHandle = std::shared_ptr<alerting::AlertStateStore>;
using alerts::AlertStoreHandle;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The query string of GET "/api/alerts"; every key optional, unknown keys ignored.
struct AlertsQuery {
  std::optional<std::string> search;
  std::optional<std::string> level;
  std::optional<std::string> state;
  std::optional<boost::uuids::uuid> device_id;
  std::optional<json::TimePoint> since;
  std::optional<json::TimePoint> until;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
};

struct SnoozeAlertBody {
  json::TimePoint until{};
};

struct AttachmentUploadBody {
  std::string filename;
  std::string content_type;
  std::string data_base64;
};

struct AddAlertCommentBody {
  std::string text;
  std::vector<AttachmentUploadBody> attachments;
};

// The store query of a list request, or the 400 text refusing its level or state word.
std::expected<alerts::AlertQuery, std::string> alert_query_of(const AlertsQuery& query);

// The journal object naming an alert: "{ip} — {name}".
std::string alert_object_text(const alerts::Alert& alert);

// The JSON forms of comments (attachment contents are never part of them).
std::string comment_json(const alerts::AlertComment& comment);
std::string comments_json(const std::vector<alerts::AlertComment>& comments);

// True when every byte is a tab or at least 32 and none is 127.
bool is_valid_header_value(std::string_view value) noexcept;

awaitable<http::Response> list_incidents(AlertStateHandle state, http::Request request);
awaitable<http::Response> list_alerts(AlertStoreHandle store, http::Request request);
awaitable<http::Response> get_alert(AlertStoreHandle store, http::Request request);
awaitable<http::Response> delete_alert(AlertStoreHandle store, AlertStateHandle state, http::Request request);
awaitable<http::Response> close_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, AlertStateHandle state,
                                      http::Request request);
awaitable<http::Response> acknowledge_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request);
awaitable<http::Response> unacknowledge_alert(auth::AuthStoreHandle auth, AlertStoreHandle store,
                                              http::Request request);
awaitable<http::Response> snooze_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request);
awaitable<http::Response> unsnooze_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request);
awaitable<http::Response> list_alert_comments(AlertStoreHandle store, http::Request request);
awaitable<http::Response> comment_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request);
awaitable<http::Response> get_comment_attachment(AlertStoreHandle store, http::Request request);

}  // namespace corvantis::web::alerts_api

namespace corvantis::json {
template <>
struct Binding<web::alerts_api::AlertsQuery> {
  using T = web::alerts_api::AlertsQuery;
  static constexpr std::string_view name = "AlertsQuery";
  static constexpr auto fields =
      std::tuple{optional("search", &T::search),     optional("level", &T::level),     optional("state", &T::state),
                 optional("device_id", &T::device_id), optional("since", &T::since),   optional("until", &T::until),
                 optional("sort_by", &T::sort_by),   optional("sort_dir", &T::sort_dir), optional("page", &T::page),
                 optional("page_size", &T::page_size)};
};
template <>
struct Binding<web::alerts_api::SnoozeAlertBody> {
  using T = web::alerts_api::SnoozeAlertBody;
  static constexpr std::string_view name = "SnoozeAlertBody";
  static constexpr auto fields = std::tuple{required("until", &T::until)};
};
template <>
struct Binding<web::alerts_api::AttachmentUploadBody> {
  using T = web::alerts_api::AttachmentUploadBody;
  static constexpr std::string_view name = "AttachmentUploadBody";
  static constexpr auto fields = std::tuple{required("filename", &T::filename), required("content_type", &T::content_type),
                                            required("data_base64", &T::data_base64)};
};
template <>
struct Binding<web::alerts_api::AddAlertCommentBody> {
  using T = web::alerts_api::AddAlertCommentBody;
  static constexpr std::string_view name = "AddAlertCommentBody";
  static constexpr auto fields = std::tuple{required("text", &T::text), defaulted("attachments", &T::attachments)};
};
template <>
struct Binding<alerts::AlertAttachment> {
  using T = alerts::AlertAttachment;
  static constexpr std::string_view name = "AlertAttachment";
  static constexpr auto fields =
      std::tuple{required("id", &T::id), required("comment_id", &T::comment_id), required("filename", &T::filename),
                 required("content_type", &T::content_type), required("size", &T::size)};
};
template <>
struct Binding<alerts::AlertComment> {
  using T = alerts::AlertComment;
  static constexpr std::string_view name = "AlertComment";
  static constexpr auto fields =
      std::tuple{required("id", &T::id),         required("alert_id", &T::alert_id), required("author", &T::author),
                 required("created_at", &T::created_at), required("text", &T::text),
                 required("attachments", &T::attachments)};
};
}  // namespace corvantis::json
