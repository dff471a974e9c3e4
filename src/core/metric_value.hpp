// The value of one polled metric: an integer, a float, a text, a boolean or a table of rows.
// Plain owned data, copied freely. It lives here, below every module, because the SNMP engine
// produces it and the device inventory stores it; its JSON forms are the inventory's
// (devices/metric_value.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvantis {

struct MetricTableRow;

struct MetricValue {
  using Table = std::vector<MetricTableRow>;
  using Storage = std::variant<std::int64_t, double, std::string, bool, Table>;

  // Not an aggregate on purpose: g++ 12 destroys a brace-initialised aggregate temporary twice
  // when it appears inside a coroutine, and metric values are built in many of them.
  MetricValue() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&> && (!std::is_same_v<std::decay_t<T>, MetricValue>)
  MetricValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, like the variant

  // Int, Float, Text, Bool, Table: the order in which readers try them.
  Storage value;
  // Typed: the integer 3 never equals the float 3.0.
  friend bool operator==(const MetricValue&, const MetricValue&);
};

struct MetricTableRow {
  std::string index;                          // the row's identity within its table
  std::map<std::string, MetricValue> fields;  // by column name, byte order
  friend bool operator==(const MetricTableRow&, const MetricTableRow&) = default;
};

}  // namespace corvantis
