// Login session tokens: how they are made, how only their digest is stored, and how a request
// presents one (a Bearer header or the session cookie). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::auth {

inline constexpr std::string_view kSessionCookieName = "corvantis_session";

// 32 bytes of a cryptographically secure generator as 64 lower-case hexadecimal characters.
std::string generate_session_token();

// SHA-256 over the token's characters as bytes, as 64 lower-case hexadecimal characters: the
// key the sessions table stores instead of the token.
std::string hash_session_token(std::string_view token);

// The token a request presents, given the values of its first `authorization` header and its
// first `cookie` header. "Bearer " (exactly so) wins and its rest is taken unchanged, possibly
// empty; otherwise the first trimmed cookie piece named `corvantis_session=` gives the token.
// Values with bytes outside visible ASCII and tab are ignored.
std::optional<std::string> session_token(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> cookie);

}  // namespace corvantis::auth
