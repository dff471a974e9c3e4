/*
 * Ties MetricValue into the JSON bindings by forwarding to the devices functions; parsing goes
 * through a plain Value first, and content that does not read gives nullopt.
 */
#include "devices/device.hpp"

#include "devices/metric_value.hpp"

namespace corvantis::json {

std::optional<MetricValue> Binding<MetricValue>::from_content(const Content& c) {
  auto read = devices::read_metric_value(c.to_value());
  if (!read) return std::nullopt;
  return std::move(*read);
}

void Binding<MetricValue>::write(std::string& out, const MetricValue& v) { devices::write_metric_value(out, v); }

Value Binding<MetricValue>::to_value(const MetricValue& v) { return devices::metric_value_to_json(v); }

}  // namespace corvantis::json
