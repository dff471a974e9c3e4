/*
 * Checks the form and the digest of session tokens and the choice between header and cookie. The
 * digest is compared with published SHA-256 values, which pins the hashed input to the token's
 * text. The header rules are held in a table of inputs and expected tokens, so a new rule needs
 * only a new row.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvantis::auth {
namespace session_test {

TEST(SessionTokens, AreSixtyFourLowerHexAndStoredOnlyAsTheirDigest) {
  const std::regex hex("[0-9a-f]{64}");
  std::set<std::string> seen;
  // The set keeps one copy of equal tokens, so a single repeat among the 100 would leave its size
  // below 100.
  for (int i = 0; i < 100; ++i) {
    const auto t = generate_session_token();
    EXPECT_TRUE(std::regex_match(t, hex)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  // SHA-256 of the characters, not of the bytes they spell.
  EXPECT_EQ(hash_session_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_session_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SessionTokens, ComeFromTheBearerHeaderOrTheSessionCookie) {
  using O = std::optional<std::string_view>;
  using R = std::optional<std::string>;
  // The row ending in `a=\x01` yields no token although its session piece is well formed, because
  // the whole cookie value is tested before it is split.
  const struct {
    O authorization;
    O cookie;
    R token;
  } cases[] = {
      {"Bearer abc", "corvantis_session=zzz", "abc"},                   // the header wins
      {"Bearer  abc ", std::nullopt, " abc "},                          // rest untrimmed
      {"Bearer ", std::nullopt, ""},                                    // empty token
      {"bearer abc", std::nullopt, std::nullopt},                       // case-sensitive
      {"Bearer", std::nullopt, std::nullopt},
      {"Basic dXNlcjpw", "corvantis_session=zzz", "zzz"},               // foreign scheme: cookie used
      {"Bearer \xc3\xa9", "corvantis_session=zzz", "zzz"},              // not visible ASCII: cookie used
      {"Bearer a\tb", std::nullopt, "a\tb"},                             // a tab is allowed
      {std::nullopt, "a=1; corvantis_session=tok ; b=2", "tok"},
      {std::nullopt, "  corvantis_session=tok", "tok"},
      {std::nullopt, "corvantis_session=", ""},
      {std::nullopt, "corvantis_sessionx=tok", std::nullopt},
      {std::nullopt, "xcorvantis_session=tok", std::nullopt},
      {std::nullopt, "corvantis_session=one; corvantis_session=two", "one"},
      {std::nullopt, "corvantis_session=tok; a=\x01", std::nullopt},
      {std::nullopt, "corvantis_session=t\xc3\xa9", std::nullopt},
      {std::nullopt, "corvantis_session", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The optionals are compared whole, so an empty token and no token count as different results;
    // the message prints "-" for an absent header.
    EXPECT_EQ(session_token(c.authorization, c.cookie), c.token)
        << (c.authorization ? *c.authorization : "-") << " | " << (c.cookie ? *c.cookie : "-");
  }
}

}  // namespace session_test
}  // namespace corvantis::auth
