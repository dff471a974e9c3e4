/*
 * Reads the first administrator's password from the environment and either returns it unchanged or
 * throws an Error naming the variable to set.
 */
#include "agent/first_admin.hpp"

#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::agent {

std::string bootstrap_first_admin() {
  const std::string name = kBootstrapAdminPasswordVariable;
  const char* raw = std::getenv(kBootstrapAdminPasswordVariable);
  // Null must be ruled out first, since everything below reads the text up to its terminator.
  if (raw == nullptr || !text::is_valid_utf8(raw)) {
    throw Error("the first administrator is not provisioned: set " + name + " before starting corvantis");
  }
  const std::string_view value(raw);
  if (value.empty()) throw Error(name + " must not be empty");
  if (text::scalar_count(value) < 8) throw Error(name + " must contain at least 8 characters");
  return std::string(value);
}

}  // namespace corvantis::agent
