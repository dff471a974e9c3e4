// Metric names that several modules must spell the same way.
#pragma once

#include <string_view>

namespace corvantis {

// The metric name under which service-check results are stored; the metric poll keeps it when
// it prunes stale metrics of a device whose profile defines service checks.
constexpr std::string_view service_checks_key() noexcept { return "service_checks"; }

}  // namespace corvantis
