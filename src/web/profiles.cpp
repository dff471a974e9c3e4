/*
 * Answers the reads and writes of profiles by combining the store, the checks of a document and
 * the reload of the active set. Both reads load the whole stored list and pick from it in memory.
 * A write goes through in a fixed order: refusals first, then the store, then the reload, then the
 * answer with its journal data. A reload that fails does not undo the write or change its status,
 * so the store may be ahead of the active set for a while.
 */
#include "web/profiles.hpp"

#include "auth/layers.hpp"
#include "core/attempt.hpp"
#include "core/text.hpp"
#include "journal/details.hpp"
#include "logging/log.hpp"
#include "profiles/api.hpp"
#include "web/handler_kit.hpp"
#include "web/record_handlers.hpp"

namespace corvantis::web::profiles_api {

namespace {

using logging::field;


// The immediate reload after a write; a failure is only logged, the periodic loop catches up.
boost::asio::awaitable<void> reload_after_write(const ProfileWrite& deps, std::string_view warning) {
  // attempt turns a failure into a value, so nothing thrown by the reload reaches the handler, and
  // a write that is already stored is still answered as a success.
  const auto reloaded =
      co_await attempt(profiles::reload_profiles_now(*deps.store, *deps.set, deps.devices, *deps.queue));
  if (!reloaded) CORVANTIS_LOG_WARN(profiles::kReloadWebTarget, warning, field("error", reloaded.error().message()));
}

// A quoted-string of an HTTP header: quotes and backslashes escaped, control bytes (a line
// break would end the header) blanked.
std::string header_quoted(std::string_view text) {
  // For example, the text a"b comes out as "a\"b", with the outer quotes included.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // The cast in this condition matters where char is signed: without it the bytes of UTF-8
      // text from 0x80 up would be negative, count as below 0x20 and be blanked.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A saved profile's table columns written as full OIDs read nothing, with no error anywhere
// later: each is logged and named in a `Warning` header of the 204 answer (whose body stays
// empty), where the dashboard or a script can show it.
void warn_of_full_oid_columns(const profiles::ProfileFile& profile, Response& answer) {
  for (const auto& column : profiles::full_oid_columns(profile)) {
    const std::string text = profiles::describe(column);
    CORVANTIS_LOG_WARN(profiles::kReloadWebTarget, "profile table column written as a full OID",
                       field("profile", profile.profile.name), field("detail", text));
    // insert adds a further header line for each column; set would replace the previous one and
    // leave just the last column named.
    answer.headers().insert(boost::beast::http::field::warning, "299 - " + header_quoted(text));
  }
}

constexpr std::string_view kSavedReloadFailed =
    "profile saved, but immediate reload/nudge failed \xE2\x80\x94 the periodic profile_reload loop will still pick "
    "it up";
constexpr std::string_view kDeletedReloadFailed =
    "profile deleted, but immediate reload/nudge failed \xE2\x80\x94 the periodic profile_reload loop will still "
    "pick it up";

}  // namespace

boost::asio::awaitable<Response> list_profiles(profiles::ProfileStoreHandle store, http::Request request) {
  auto query = query_as<profiles::ProfilesQuery>(request);
  if (!query) co_return std::move(query.error());
  auto all = co_await stored_list(*store);
  if (!all) co_return std::move(all.error());
  // Search, sort and paging run on the full list here, so the cost of a page grows with the number
  // of stored profiles and not with the page size.
  co_return http::json_with_details(profiles::profile_page_json(profiles::page_profiles(*all, *query)));
}

boost::asio::awaitable<Response> get_profile(profiles::ProfileStoreHandle store, http::Request request) {
  const std::string name = text_param(request, "name");
  auto all = co_await stored_list(*store);
  if (!all) co_return std::move(all.error());
  // The comparison is exact, so a name that differs in case is answered as not found.
  for (const auto& p : *all)
    if (p.profile.name == name) co_return http::json_with_details(profiles::profile_to_text(p));
  co_return text(Status::not_found, "no such profile");
}

boost::asio::awaitable<Response> upsert_profile(ProfileWrite deps, http::Request request) {
  auto doc = body_as<profiles::ProfileFile>(request);
  if (!doc) co_return std::move(doc.error());
  // The session is needed because the check below depends on whether this user may write devices;
  // without a session the save ends here, before the store is touched.
  auto user = co_await auth::current_session(*deps.auth, request);
  if (!user) co_return user.error().to_response();

  profiles::ProfileFile profile = std::move(*doc);
  // Trimming has to come before the check, the search for the previous version and the save, which
  // all use this name: " edge " then replaces the stored "edge" instead of standing beside it.
  profile.profile.name = std::string(text::trim_white_space(profile.profile.name));
  if (auto refusal = profiles::check_profile_save(profile, user->can(Domain::Devices, true), deps.set->match_engine()))
    co_return text(static_cast<Status>(refusal->status), refusal->text);

  std::optional<Error> failure;
  // Must be read before the save, since afterwards the list would hold the new document. Listing
  // and saving share one try block, so a list that fails also prevents the save.
  std::optional<profiles::ProfileFile> previous;
  try {
    auto stored = co_await deps.store->list();
    for (auto& p : stored)
      if (p.profile.name == profile.profile.name) {
        previous = std::move(p);
        break;
      }
    co_await deps.store->save(profile);
  } catch (...) {
    failure = current_exception_as_error();
  }
  // Returning here skips the reload, so the active set is not reloaded after a save that failed.
  if (failure) co_return failed(*failure);

  co_await reload_after_write(deps, kSavedReloadFailed);

  // Stays empty for a new profile, as there is no earlier document to compare with; a replacement
  // carries the redacted difference.
  std::optional<json::Value> details;
  if (previous)
    details = journal::redacted_details_diff(profiles::profile_to_json_value(*previous),
                                             profiles::profile_to_json_value(profile));
  auto answer = http::no_content_with_details(profile.profile.name, std::move(details));
  // Comes after the answer is built because it adds headers to it. The columns do not block the
  // save, which has already happened.
  warn_of_full_oid_columns(profile, answer);
  co_return answer;
}

boost::asio::awaitable<Response> delete_profile(ProfileWrite deps, http::Request request) {
  const std::string name = text_param(request, "name");
  const auto removed = co_await attempt(deps.store->remove(name));
  if (!removed) co_return failed(removed.error());
  // Reached when the removal succeeded; a failed one has already been answered and leaves the
  // active set as it was.
  co_await reload_after_write(deps, kDeletedReloadFailed);
  co_return http::no_content_with_details(name);
}

}  // namespace corvantis::web::profiles_api
