/*
 * Runs the password check against the real process environment, one table row at a time: a row
 * sets or unsets the variable, then expects either an exact error text or the same value back. The
 * rows share that one variable, so each puts it in its own state before the call.
 */
#include "agent/first_admin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/error.hpp"

namespace corvantis::agent {
namespace first_admin_test {

TEST(BootstrapFirstAdmin, PasswordRules) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::optional<std::string> error;
  } cases[] = {
      {"unset", nullptr,
       "the first administrator is not provisioned: set CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD before starting corvantis"},
      {"invalid UTF-8", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
       "the first administrator is not provisioned: set CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD before starting corvantis"},
      {"empty", "", "CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD must not be empty"},
      {"seven characters", "1234567", "CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD must contain at least 8 characters"},
      // Seven Cyrillic letters are fourteen bytes but still too few characters.
      {"seven wide characters", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB9",
       "CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD must contain at least 8 characters"},
      {"eight wide characters", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB9\xD0\xB0", std::nullopt},
      {"blanks count and are kept", " secret ", std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument makes setenv overwrite; with 0 the value of the row before would stay.
    if (c.value) setenv(kBootstrapAdminPasswordVariable, c.value, 1);
    else unsetenv(kBootstrapAdminPasswordVariable);
    if (c.error) {
      try {
        bootstrap_first_admin();
        // Reached only when nothing was thrown, and it lets the remaining rows run.
        ADD_FAILURE() << c.name;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), *c.error) << c.name;
      }
    } else {
      EXPECT_EQ(bootstrap_first_admin(), c.value) << c.name;
    }
  }
  // Otherwise the last row's " secret " would stay set for later tests in this process.
  unsetenv(kBootstrapAdminPasswordVariable);
}

}  // namespace first_admin_test
}  // namespace corvantis::agent
