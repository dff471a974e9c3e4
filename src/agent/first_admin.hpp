// The password of the first administrator, provisioned from the environment on first run.
#pragma once

#include <string>

namespace corvantis::agent {

inline constexpr const char* kBootstrapAdminPasswordVariable = "CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD";
inline constexpr const char* kFirstAdminName = "admin";

// Reads CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD: it must be set, valid UTF-8, and at least 8
// Unicode scalar values long; it is returned unchanged (no trimming). Throws corvantis::Error.
std::string bootstrap_first_admin();

}  // namespace corvantis::agent
