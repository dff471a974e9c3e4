// Who is calling, and may they: the session resolution every protected route runs, and the
// three route layers (user, administrator, permission area) the route table attaches.
//
// The layers hold only shared handles and are safe for any number of concurrent requests.
// Successful writes through the administrator and area layers are handed to the audit journal
// through a `JournalRecorder` the process supplies, awaited before the answer leaves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/store.hpp"
#include "http/answers.hpp"
#include "http/router.hpp"
#include "journal/recorder.hpp"
#include "journal/store.hpp"

namespace corvantis::auth {

// Header with which the in-process assistant marks the calls it makes.
inline constexpr std::string_view kInternalCallerHeader = "x-corvantis-internal-caller";

// One successful write, as the layer hands it to the journal.
using JournalHandOff = journal::RecordedAction;

// Appends one journal entry; never throws (a failure is logged by the recorder).
using JournalRecorder = std::function<boost::asio::awaitable<void>(JournalHandOff)>;

// The recorder over the journal store (see journal::journal_recorder: a failed append is
// logged and never reaches the client).
JournalRecorder journal_recorder(journal::JournalStoreHandle store);

// The session token of a request: its first `authorization` and first `cookie` headers.
std::optional<std::string> request_session_token(const http::Request& request);

// The user behind the request's session, or the answer to give instead: 401 "not logged in",
// 401 "invalid or expired session", or the internal-error 500 for a store failure.
boost::asio::awaitable<std::expected<SessionUser, http::ApiError>> current_session(AuthStore& store,
                                                                                  const http::Request& request);

// The journal domain of an administrator route.
std::string_view admin_journal_domain(std::string_view pattern) noexcept;

// Session, then the password-change refusal; nothing is checked or journalled beyond that.
http::Layer user_gate(AuthStoreHandle store);
// Session, password change, administrator flag, handler, journal.
http::Layer permission_gate(AuthStoreHandle store, JournalRecorder journal);
// Session, password change, the right to read (GET, HEAD) or write (anything else) `area`,
// handler, journal.
http::Layer area_permission_gate(AuthStoreHandle store, JournalRecorder journal, Domain area);

}  // namespace corvantis::auth
