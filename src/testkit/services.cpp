#include "testkit/services.hpp"

#include <string_view>

namespace corvantis::testkit {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool services_required() {
  if (env("CORVANTIS_TEST_SERVICES")) return true;
  auto ci = env("CI");
  return ci && *ci != "false" && *ci != "0";
}

}  // namespace corvantis::testkit
