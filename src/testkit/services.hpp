// Test helpers for the real servers that scripts/test-services starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvantis::testkit {

// True when a missing server must fail a test instead of skipping it: under the test
// harness, or in CI.
bool services_required();

// The value of a non-empty environment variable.
std::optional<std::string> env(const char* name);

}  // namespace corvantis::testkit

// Declares `out` holding the address the harness put in `var`. Without it the test fails
// in CI and under the harness, and is skipped otherwise (a developer running one binary).
#define CORVANTIS_REQUIRE_SERVICE(var, out)                                                   \
  std::string out;                                                                            \
  if (auto corvantis_env_value_ = ::corvantis::testkit::env(var)) {                           \
    out = *corvantis_env_value_;                                                              \
  } else if (::corvantis::testkit::services_required()) {                                     \
    FAIL() << var << " is not set: this test needs the server that scripts/test-services starts"; \
  } else {                                                                                    \
    GTEST_SKIP() << var << " is not set; run the tests through scripts/test-services";        \
  }
