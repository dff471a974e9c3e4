/*
 * Equality compares the variants and recurses through table rows; a NaN float never equals itself.
 */
#include "core/metric_value.hpp"

namespace corvantis {

bool operator==(const MetricValue& a, const MetricValue& b) { return a.value == b.value; }

}  // namespace corvantis
