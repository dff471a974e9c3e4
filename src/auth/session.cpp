/*
 * Makes session tokens, turns them into the digest that is stored, and picks the token out of a
 * request's headers. A new token goes to the client as hexadecimal text, and that same text is
 * what `hash_session_token` digests when the token comes back. No state is kept between calls.
 */
#include "auth/session.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "core/error.hpp"
#include "core/percent.hpp"

namespace corvantis::auth {

namespace {

// Visible ASCII (32..126) or tab: what a header value must be for its token to count.
bool is_visible_text(std::string_view s) noexcept {
  // Bytes are read as unsigned, so 0xC3 compares as 195 and is refused.
  for (unsigned char c : s) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string generate_session_token() {
  std::array<std::uint8_t, 32> bytes{};
  // OpenSSL's generator keeps per-thread state seeded from the operating system.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error("generating a session token: the random source failed");
  }
  return text::hex_encode(bytes);
}

std::string hash_session_token(std::string_view token) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw Error("hashing a session token: SHA-256 failed");
  }
  return text::hex_encode(digest);
}

// A "Bearer " header ends the search even when nothing follows it; any other scheme falls through
// to the cookie.
std::optional<std::string> session_token(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> cookie) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization && is_visible_text(*authorization) && authorization->starts_with(kBearer)) {
    return std::string(authorization->substr(kBearer.size()));
  }
  if (!cookie || !is_visible_text(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  for (;;) {
    const auto semi = rest.find(';');
    // Without a further semicolon `semi` is npos and `substr` takes all that remains, so the last
    // piece gets the same test.
    const std::string_view piece = trim_ascii(rest.substr(0, semi));
    // The size test guards the index: the name has 17 characters, so a match needs at least 18,
    // which yields an empty token.
    if (piece.size() > kSessionCookieName.size() && piece.starts_with(kSessionCookieName) &&
        piece[kSessionCookieName.size()] == '=') {
      return std::string(piece.substr(kSessionCookieName.size() + 1));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

}  // namespace corvantis::auth
