// The whole-application layers every answer passes through (security headers, cross-site
// check) and the assembly of the listener's application around the REST router.
#pragma once

#include "http/embedded.hpp"
#include "http/router.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace corvantis::http {

// Set on every answer, replacing whatever a handler set.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSecurityHeaders{{
    {"content-security-policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"strict-transport-security", "max-age=31536000; includeSubDomains"},
}};

inline constexpr std::string_view kCrossSiteRejected = "cross-site request rejected";

// Whether a request may pass the cross-site rule: reads pass, the login path passes, requests
// without a cookie pass; any other must carry an Origin equal to "http://" or "https://"
// followed by its Host, byte for byte. A header given several times counts by its first value.
bool csrf_allows(Verb method, std::string_view path, const Fields& headers);
bool origin_matches_host(std::string_view origin, std::string_view host);

// The layers themselves.
Layer csrf_guard();
Layer security_headers();

Router with_csrf_layer(Router router);
Router with_security_headers_layer(Router router);
Router with_ui_fallback(Router router);
Router with_ui_fallback(Router router, std::span<const EmbeddedAsset> table);

// A method router answering every method with 404 and an empty body: "/api/*rest" while the
// REST API is off.
MethodRouter api_disabled_router();

// The answer text of a path under "/api/" that no route of the REST API takes.
inline constexpr std::string_view kApiNotFound = "not found";
// A method router answering every method with 404 "not found" as plain text: "/api/*rest"
// behind the REST API's own routes while it is on.
MethodRouter api_not_found_router();

// The listener's application: `api` (the REST router, none when REST is off) with every other
// path under "/api/" answering 404, the UI fallback when the UI is on, then the cross-site
// check, then the security headers.
Router assemble_app(std::optional<Router> api, bool enable_webui);

// What in-process callers (the assistant) invoke: the REST router with the cross-site check
// and the security headers, without the UI fallback.
Router in_process_app(Router api);

}  // namespace corvantis::http
