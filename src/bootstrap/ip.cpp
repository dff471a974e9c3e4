#include "bootstrap/ip.hpp"

namespace corvantis::bootstrap {
}  // namespace corvantis::bootstrap
