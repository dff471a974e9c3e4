// JSON forms of metric values and poll outcomes: how every polled value is stored (JSON
// columns, Cassandra text columns), carried in job payloads and answered by the REST API.
// A value is written untagged and recognised on reading by trying Int, Float, Text, Bool and
// Table in this order. Pure functions without state; safe from any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/metric_value.hpp"
#include "json/value.hpp"

namespace corvantis::devices {

using corvantis::MetricTableRow;
using corvantis::MetricValue;

// The failure of polling one metric once: its text.
struct PollFailure {
  std::string text;
  friend bool operator==(const PollFailure&, const PollFailure&) = default;
};

// One poll of one metric: the value read, or why none was read.
using MetricPollOutcome = std::variant<MetricValue, PollFailure>;
// Outcomes of one poll of a device, by metric name (byte order).
using OutcomeMap = std::map<std::string, MetricPollOutcome>;

inline constexpr std::string_view kMetricValueMismatch =
    "data did not match any variant of untagged enum MetricValue";

// A non-finite Float becomes null; every other value reads back as itself.
json::Value metric_value_to_json(const MetricValue& v);
// Compact text, a row's "index" before its "fields"; the same value always gives the same bytes.
std::string metric_value_to_json_text(const MetricValue& v);
void write_metric_value(std::string& out, const MetricValue& v);
// What json::write gives for metric_value_to_json(v) (a row's keys in the JSON object's order:
// "fields", then "index"), written straight from the value.
std::string metric_value_to_json_value_text(const MetricValue& v);

// Failure: kMetricValueMismatch whatever was wrong, however deep.
std::expected<MetricValue, std::string> read_metric_value(const json::Value& v);
// JSON text with optional white space around it; syntax errors carry the reader's message.
std::expected<MetricValue, std::string> read_metric_value_text(std::string_view text);
// The value of a text in a form the writers give (a value, or a table whose rows hold exactly an
// "index" and "fields", field names ascending), read in one pass; what read_metric_value_text
// answers for it. Nothing for any other text, valid or not: read_metric_value_text judges those.
std::optional<MetricValue> read_written_metric_value(std::string_view text) noexcept;

// {"Ok": value} or {"Err": text}.
json::Value metric_poll_outcome_to_json(const MetricPollOutcome& o);
std::expected<MetricPollOutcome, std::string> read_metric_poll_outcome(const json::Value& v);

// An optional outcome map as carried in payloads: null when absent.
json::Value outcome_map_to_json(const std::optional<OutcomeMap>& m);
std::expected<std::optional<OutcomeMap>, std::string> read_outcome_map(const json::Value& v);

}  // namespace corvantis::devices
