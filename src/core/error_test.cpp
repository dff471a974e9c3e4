/*
 * Fixes the exact text of error reports and the way context builds up as an exception passes
 * through nested calls. The report cases compare whole strings, so blanks and line breaks count.
 * The context test throws a plain standard exception through two wrappers and inspects the
 * resulting chain.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace corvantis {
namespace error_test {

TEST(ErrorReport, GoldenForms) {
  struct Case {
    const char* name;
    Error error;
    std::string report;
  };
  // The parse error ends in a newline, so its expected report ends in four blanks: the indent of
  // an empty last line.
  const Case cases[] = {
      {"no cause", Error("dashboard server"), "dashboard server"},
      {"one cause", Error("no such table: jobs").context("initializing stores"),
       "initializing stores\n\nCaused by:\n    no such table: jobs"},
      {"three causes",
       Error(std::vector<std::string>{"initializing stores", "connecting database \"main\"", "pool timed out", "connection refused"}),
       "initializing stores\n\nCaused by:\n"
       "    0: connecting database \"main\"\n"
       "    1: pool timed out\n"
       "    2: connection refused"},
      {"multi-line single cause",
       Error(std::vector<std::string>{"loading config.toml", "TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\n"}),
       "loading config.toml\n\nCaused by:\n"
       "    TOML parse error at line 1, column 5\n      |\n    1 | a = \n      |     ^\n    "},
      {"multi-line among several",
       Error(std::vector<std::string>{"outer", "first\nsecond line", "last"}),
       "outer\n\nCaused by:\n"
       "    0: first\n"
       "       second line\n"
       "    1: last"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report) << c.name;
}

TEST(ErrorReport, TenOrMoreCausesKeepTheFiveColumnIndex) {
  std::vector<std::string> chain{"outer"};
  // Eleven causes are numbered 0 to 10, which crosses from one digit to two.
  for (int i = 0; i < 11; ++i) chain.push_back("c" + std::to_string(i));
  const std::string r = Error(chain).report();
  // The leading newline in the searched text fixes the column: four blanks before 9, three before
  // 10.
  EXPECT_NE(r.find("\n    9: c9\n   10: c10"), std::string::npos) << r;
}

TEST(ErrorContext, WithContextWrapsAnyExceptionAndKeepsTheChain) {
  try {
    // The inner wrapper turns the runtime_error into an Error and adds its message; the outer one
    // receives that Error and must extend its chain, not flatten it.
    with_context("initializing stores", [] {
      with_context("running migrations", []() -> int { throw std::runtime_error("database is locked"); });
    });
    // Reached only if nothing was thrown, which would otherwise let the test pass unchecked.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"initializing stores", "running migrations", "database is locked"}));
    EXPECT_TRUE(e.chain_contains("is locked"));
    EXPECT_FALSE(e.chain_contains("sqlite_busy"));
    EXPECT_STREQ(e.what(), "initializing stores");
  }
  // Without an exception the callable's result passes straight through.
  EXPECT_EQ(with_context("never used", [] { return 7; }), 7);
}

}  // namespace error_test
}  // namespace corvantis
