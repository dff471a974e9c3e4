/*
 * Answers the HTTP requests of the alerts API: the active incidents held in memory, the stored
 * alerts with their filters, operator actions on one alert, and comments with attachments. A
 * handler parses the path, query or body first and returns the ready-made error answer if that
 * fails, then calls the store through attempt, which turns an exception into a value that becomes
 * a server error. Acknowledging, snoozing and their reversals share one template that takes a
 * check and a write. Deleting and closing also change the in-memory alert state, and do so after
 * the store has accepted the write. Some answers carry a short text naming the alert for the
 * journal.
 */
#include "web/alerts.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <expected>

#include "auth/layers.hpp"
#include "core/attempt.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "json/typed.hpp"
#include "web/handler_kit.hpp"

namespace corvantis::web::alerts_api {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 500;

Response no_such_alert() { return text(Status::not_found, "no such alert"); }

Response alert_answer(const alerts::Alert& alert) { return http::json_with_details(alert.to_json_text()); }

// Reads the alert of the path, or the answer to give instead (400 path, 500 store, 404 none).
awaitable<std::expected<alerts::Alert, Response>> read_alert(alerts::AlertStore& store, const alerts::Uuid& id) {
  auto alert = co_await attempt(store.get_alert(id));
  // Two layers to unwrap: the outer one tells whether the read failed, the inner one whether the
  // alert exists.
  if (!alert) co_return std::unexpected(failed(alert.error()));
  if (!*alert) co_return std::unexpected(no_such_alert());
  co_return std::move(**alert);
}

// The answer to a comment the store did not take: 400 with the store's message when the
// comment named an alert that does not exist (also when the alert went between the check and
// the write, which the schema refuses); any other failure is the server's (500, the cause
// logged, never shown).
Response refused_comment(const std::exception_ptr& failure) {
  try {
    // Rethrown so that the catch clauses can choose the answer by type. The pointer must not be
    // null, which the caller checks first.
    std::rethrow_exception(failure);
  } catch (const alerts::NoSuchAlert& e) {
    return text(Status::bad_request, e.message());
  } catch (const db::DatabaseError& e) {
    // The foreign key failure is how the database reports an alert that vanished before the
    // insert; other kinds of database error are not the client's doing.
    if (e.kind() == db::DatabaseError::Kind::ForeignKeyViolation) return text(Status::bad_request, e.message());
    return failed(e);
  } catch (...) {
    return failed(current_exception_as_error());
  }
}

}  // namespace

// Turns the raw query parameters into a store query. An unknown level or state is an error for the
// client, whereas an unknown sort field or direction falls back to the default.
std::expected<alerts::AlertQuery, std::string> alert_query_of(const AlertsQuery& q) {
  alerts::AlertQuery out;
  // A search of nothing but white space counts as no search. Otherwise the text is passed on as
  // typed, without trimming.
  if (q.search && !text::trim_white_space(*q.search).empty()) out.search = q.search;
  if (q.level) {
    if (*q.level == "info") out.level = alerts::AlertLevel::Info;
    else if (*q.level == "warning") out.level = alerts::AlertLevel::Warning;
    else if (*q.level == "critical") out.level = alerts::AlertLevel::Critical;
    else return std::unexpected("unknown alert level '" + *q.level + "'");
  }
  if (q.state) {
    if (*q.state == "active") out.state = alerts::AlertState::Active;
    else if (*q.state == "cleared") out.state = alerts::AlertState::Cleared;
    else return std::unexpected("unknown alert state '" + *q.state + "'");
  }
  // A requested size is forced into 1 to 500: 0 becomes 1 and 1000 becomes 500. Without one, the
  // size is 50.
  const std::uint32_t size = q.page_size ? std::clamp<std::uint32_t>(*q.page_size, 1, kMaxPageSize) : kDefaultPageSize;
  out.limit = size;
  // Pages count from 1, and page 0 is treated as page 1. Page 3 with size 20 gives (3 - 1) * 20 =
  // 40. The page is widened to 64 bits before the multiplication, so that a very large page number
  // cannot overflow.
  out.offset = q.page ? (static_cast<std::int64_t>(std::max<std::uint32_t>(*q.page, 1)) - 1) * size : 0;
  out.device_id = q.device_id;
  out.since = q.since;
  out.until = q.until;
  // The default, which stays in place when the sort field is missing or matches none of the names
  // below.
  out.sort_by = alerts::AlertSortField::LastSeen;
  if (q.sort_by == "first_seen") out.sort_by = alerts::AlertSortField::FirstSeen;
  if (q.sort_by == "level") out.sort_by = alerts::AlertSortField::Level;
  if (q.sort_by == "name") out.sort_by = alerts::AlertSortField::Name;
  if (q.sort_by == "device_ip") out.sort_by = alerts::AlertSortField::DeviceIp;
  // Descending unless "asc" is given exactly, so newest first is the default for the time fields.
  out.descending = q.sort_dir != "asc";
  return out;
}

// The escaped bytes are the UTF-8 form of an em dash, set between the device address and the alert
// name.
std::string alert_object_text(const alerts::Alert& alert) { return alert.device_ip + " \xE2\x80\x94 " + alert.name; }

std::string comment_json(const alerts::AlertComment& comment) { return json::to_text(comment); }

std::string comments_json(const std::vector<alerts::AlertComment>& comments) { return json::to_text(comments); }

// Accepts tab and every byte from 32 up except 127. Carriage return and line feed are refused, so
// a value that passes cannot start a new header line. Bytes above 127 are accepted.
bool is_valid_header_value(std::string_view value) noexcept {
  return std::ranges::all_of(value, [](char ch) {
    // Where char is signed, bytes above 127 would be negative and fail the comparison, so they are
    // converted first.
    const auto b = static_cast<unsigned char>(ch);
    return b == 9 || (b >= 32 && b != 127);
  });
}

awaitable<Response> list_incidents(AlertStateHandle state, http::Request) {
  // Works on a snapshot of the in-memory state and does not touch the store.
  const auto active = state->snapshot();
  // Each alert already comes as JSON text, so the array is put together by hand. A comma goes
  // before each element but the first, and no alerts give "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (i) out.push_back(',');
    out += active[i].to_json_text();
  }
  out.push_back(']');
  co_return http::json_with_details(std::move(out));
}

awaitable<Response> list_alerts(AlertStoreHandle store, http::Request request) {
  auto query = query_as<AlertsQuery>(request);
  // On failure the error side already holds the finished answer, so it is moved out as it is; the
  // handlers below do the same with path ids and bodies.
  if (!query) co_return std::move(query.error());
  auto filter = alert_query_of(*query);
  if (!filter) co_return text(Status::bad_request, filter.error());
  auto page = co_await attempt(store->query_alerts(std::move(*filter)));
  if (!page) co_return failed(page.error());
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    if (i) out.push_back(',');
    out += page->items[i].to_json_text();
  }
  out += "],\"total\":";
  // The total comes from the store, not from the number of items on this page.
  out += std::to_string(page->total);
  out.push_back('}');
  co_return http::json_with_details(std::move(out));
}

awaitable<Response> get_alert(AlertStoreHandle store, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  auto alert = co_await read_alert(*store, (*id)[0]);
  if (!alert) co_return std::move(alert.error());
  co_return alert_answer(*alert);
}

awaitable<Response> delete_alert(AlertStoreHandle store, AlertStateHandle state, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  // Read before the row is deleted, because the alert's key and name are needed afterwards and can
  // no longer be fetched then.
  auto read = co_await attempt(store->get_alert((*id)[0]));
  if (!read) co_return failed(read.error());
  const auto deleted = co_await attempt(store->delete_alert((*id)[0]));
  if (!deleted) co_return failed(deleted.error());
  const auto& alert = *read;
  // A missing alert is no error: the answer is the same empty success, without a name for the
  // journal. Deleting twice therefore succeeds.
  if (!alert) co_return http::no_content_with_details();
  // Forgotten only once the row is gone, and only while the key's active record is this alert.
  state->forget_if_active(alerting::key_of(*alert), alert->id);
  co_return http::no_content_with_details(alert_object_text(*alert));
}

awaitable<Response> close_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, AlertStateHandle state,
                                http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  // Resolved before the alert is read, as the name of the user who closes the alert is stored with
  // it.
  auto session = co_await auth::current_session(*auth, request);
  if (!session) co_return session.error().to_response();
  auto alert = co_await read_alert(*store, (*id)[0]);
  if (!alert) co_return std::move(alert.error());
  // Built before the write, from the alert as it was read; both success answers below use it.
  auto object = alert_object_text(*alert);
  // Closing a cleared alert succeeds without a write, so the first closing time and user are kept.
  if (alert->state == alerts::AlertState::Cleared) co_return http::no_content_with_details(std::move(object));

  // One clock reading, so that the clearing time and the last-seen time are equal.
  const auto now = Clock::now();
  alert->state = alerts::AlertState::Cleared;
  alert->cleared_at = now;
  alert->last_seen = now;
  alert->closed_by = session->username;
  const auto written = co_await attempt(store->upsert_alert(*alert));
  // A failed write leaves the engine's state as it was, so the alert stays active in both.
  if (!written) co_return failed(written.error());
  // Comes after the write, and compares the alert id as well as the key, so a newer alert under
  // the same key is not forgotten by mistake.
  state->forget_if_active(alerting::key_of(*alert), alert->id);
  co_return http::no_content_with_details(std::move(object));
}

namespace {

// The shared shape of the four operator-state writes: session, read, `check`, write, answer
// the read alert with the written fields replaced.
template <class Check, class Write>
awaitable<Response> operator_write(auth::AuthStore& auth, alerts::AlertStore& store, const http::Request& request,
                                   alerts::Uuid id, Check check, Write write) {
  // The session is checked before the alert is read, so a caller without one gets the session's
  // refusal whether or not the alert exists. The reference parameters stay valid because each
  // handler awaits this call within its own frame.
  auto session = co_await auth::current_session(auth, request);
  if (!session) co_return session.error().to_response();
  auto alert = co_await read_alert(store, id);
  if (!alert) co_return std::move(alert.error());
  // The check sees the alert just read. An answer from it ends the request before anything is
  // written.
  if (auto refusal = check(*alert)) co_return std::move(*refusal);
  // The write gets the read copy and changes its fields after its store call has succeeded. If the
  // store throws, the copy is dropped and the client gets the error.
  const auto written = co_await attempt([&] { return write(store, *alert, session->username); });
  if (!written) co_return failed(written.error());
  co_return alert_answer(*alert);
}

// Returns nothing when the action may go on, and a 409 answer with the given message otherwise.
std::optional<Response> must_be_active(const alerts::Alert& alert, std::string_view message) {
  if (alert.state == alerts::AlertState::Active) return std::nullopt;
  return text(Status::conflict, std::string(message));
}

}  // namespace

awaitable<Response> acknowledge_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  co_return co_await operator_write(
      *auth, *store, request, (*id)[0],
      [](const alerts::Alert& a) { return must_be_active(a, "only active alerts can be acknowledged"); },
      [](alerts::AlertStore& s, alerts::Alert& a, const std::string& user) -> awaitable<void> {
        // One value is used for the store call and for the answer, so the client sees the time
        // that was handed to the store.
        const auto now = s.kept_time(Clock::now());
        co_await s.acknowledge_alert(a.id, user, now);
        a.acknowledged_by = user;
        a.acknowledged_at = now;
      });
}

awaitable<Response> unacknowledge_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  // No check on the state, so the mark can also be taken off a cleared alert. The user name is not
  // used, but a session is still required.
  co_return co_await operator_write(
      *auth, *store, request, (*id)[0], [](const alerts::Alert&) { return std::optional<Response>(); },
      [](alerts::AlertStore& s, alerts::Alert& a, const std::string&) -> awaitable<void> {
        // The same store call as for acknowledging; passing no user and no time removes the mark.
        co_await s.acknowledge_alert(a.id, std::nullopt, std::nullopt);
        a.acknowledged_by.reset();
        a.acknowledged_at.reset();
      });
}

awaitable<Response> snooze_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  auto body = body_as<SnoozeAlertBody>(request);
  if (!body) co_return std::move(body.error());
  // Copied out so that both lambdas below can hold the deadline by value.
  const auto until = body->until;
  co_return co_await operator_write(
      *auth, *store, request, (*id)[0],
      [until](const alerts::Alert& a) -> std::optional<Response> {
        // The state is checked before the deadline, so a cleared alert with a past deadline gets
        // the 409, not the 400.
        if (auto refusal = must_be_active(a, "only active alerts can be snoozed")) return refusal;
        // A deadline equal to the current time is refused as well. The clock is read here, after
        // the alert has been fetched.
        if (!(until > Clock::now())) return text(Status::bad_request, "snooze deadline must be in the future");
        return std::nullopt;
      },
      [until](alerts::AlertStore& s, alerts::Alert& a, const std::string& user) -> awaitable<void> {
        co_await s.snooze_alert(a.id, until, user);
        a.snoozed_until = until;
        a.snoozed_by = user;
      });
}

awaitable<Response> unsnooze_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  // Open to alerts in any state, as with removing an acknowledgement.
  co_return co_await operator_write(
      *auth, *store, request, (*id)[0], [](const alerts::Alert&) { return std::optional<Response>(); },
      [](alerts::AlertStore& s, alerts::Alert& a, const std::string&) -> awaitable<void> {
        // Passing no deadline and no user ends the snooze.
        co_await s.snooze_alert(a.id, std::nullopt, std::nullopt);
        a.snoozed_until.reset();
        a.snoozed_by.reset();
      });
}

awaitable<Response> list_alert_comments(AlertStoreHandle store, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  // The alert itself is not looked up first, so this handler has no "no such alert" answer of its
  // own.
  const auto comments = co_await attempt(store->list_alert_comments((*id)[0]));
  if (!comments) co_return failed(comments.error());
  co_return http::json_with_details(comments_json(*comments));
}

awaitable<Response> comment_alert(auth::AuthStoreHandle auth, AlertStoreHandle store, http::Request request) {
  auto id = ids_param<1>(request);
  if (!id) co_return std::move(id.error());
  auto body = body_as<AddAlertCommentBody>(request);
  if (!body) co_return std::move(body.error());
  auto session = co_await auth::current_session(*auth, request);
  if (!session) co_return session.error().to_response();

  // The trimmed text is what gets stored, and a comment of white space alone is refused even when
  // files come with it.
  const auto trimmed = text::trim_white_space(body->text);
  if (trimmed.empty()) co_return text(Status::bad_request, "comment text must not be empty");
  std::vector<alerts::NewAttachment> files;
  files.reserve(body->attachments.size());
  // All files are decoded before the store is called, so one bad attachment refuses the whole
  // comment and nothing is written.
  for (auto& a : body->attachments) {
    auto decoded = base64::decode(a.data_base64);
    if (!decoded) {
      co_return text(Status::bad_request, "attachment '" + a.filename + "': invalid base64: " + decoded.error());
    }
    alerts::NewAttachment file;
    // Moved only after the error answer above, which still needs the name.
    file.filename = std::move(a.filename);
    file.content_type = std::move(a.content_type);
    file.data.assign(decoded->begin(), decoded->end());
    files.push_back(std::move(file));
  }

  // Only to name the alert in the journal; a missing alert or a failed read names nothing.
  std::optional<std::string> object;
  // Failures are swallowed on purpose: this read serves the journal alone, and the write below
  // reports the real outcome to the client.
  try {
    const auto alert = co_await store->get_alert((*id)[0]);
    if (alert) object = alert_object_text(*alert);
  } catch (...) {
  }

  alerts::AlertComment comment;
  // Carries the exception out of the catch block, so that the answer is chosen in one place by
  // refused_comment.
  std::exception_ptr failure;
  try {
    comment = co_await store->add_alert_comment((*id)[0], session->username, std::string(trimmed), std::move(files));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return refused_comment(failure);
  co_return http::json_with_details(comment_json(comment), std::move(object));
}

awaitable<Response> get_comment_attachment(AlertStoreHandle store, http::Request request) {
  auto ids = ids_param<3>(request);
  if (!ids) co_return std::move(ids.error());
  auto stored = co_await attempt(store->get_comment_attachment((*ids)[2]));
  if (!stored) co_return failed(stored.error());
  const auto& file = *stored;
  // The store answers with an optional, so an unknown attachment is a 404 and not a failure.
  if (!file) co_return text(Status::not_found, "no such attachment");

  // Always opaque bytes, whatever type the uploader claimed (the listing still shows that type):
  // a stored page, script or SVG must never become active content of the dashboard's origin.
  Response out(Status::ok, "application/octet-stream", std::string(file->data.begin(), file->data.end()));
  // Always a download as well: the file name goes with it only when it makes a valid header
  // value.
  std::string name = file->filename;
  // A quote inside the name would end the quoted value early, so quotes are removed: a"b.txt is
  // sent as ab.txt. This changes the copy for the header, not the stored name.
  std::erase(name, '"');
  const std::string disposition = "attachment; filename=\"" + name + "\"";
  // A name with a line break, for example, fails the check, and then the bare "attachment" is
  // sent: the download still works, but without a suggested name.
  out.set_header("content-disposition", is_valid_header_value(disposition) ? std::string_view(disposition)
                                                                            : std::string_view("attachment"));
  // Tells the browser to keep to the declared type and not guess another one from the content.
  out.set_header("x-content-type-options", "nosniff");
  co_return out;
}

}  // namespace corvantis::web::alerts_api
