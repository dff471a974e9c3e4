// SNMP tables: walking a table's columns and assembling the varbinds into rows keyed by
// their instance index, and the conversion of SNMP values into metric values.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "snmp/client.hpp"

namespace corvantis::snmp {

struct MetricTableRow;

// The value of one metric. Owned by the device inventory's model; declared here until that
// module exists, with exactly the variants it has.
struct MetricValue {
  using Table = std::vector<MetricTableRow>;
  std::variant<std::int64_t, double, std::string, bool, Table> value;
  friend bool operator==(const MetricValue&, const MetricValue&);
};

struct MetricTableRow {
  std::string index;                          // instance part of the row's OIDs
  std::map<std::string, MetricValue> fields;  // ordered by name
  friend bool operator==(const MetricTableRow&, const MetricTableRow&) = default;
};

MetricValue snmp_value_to_metric_value(const SnmpValue& value);

// One walked column: its name, its OID text and what the walk returned.
struct ColumnWalk {
  std::string name;
  std::string column_oid;
  std::vector<std::pair<std::string, SnmpValue>> varbinds;
};

using TableRows = std::map<std::string, MetricTableRow>;

TableRows assemble_snmp_table(const std::vector<ColumnWalk>& columns);
TableRows assemble_snmp_table_from_subtree(std::string_view oid,
                                           const std::vector<std::pair<std::string, SnmpValue>>& varbinds);
// Numeric order when every index is an unsigned 64-bit decimal (optional "+"), else byte order.
std::vector<MetricTableRow> order_table_rows(TableRows rows);
bool is_numeric_index(std::string_view index) noexcept;

// Walks the listed columns one after another (every column of the entry when `columns` is
// empty) and assembles the rows. Throws SnmpError with the first failing walk's text.
boost::asio::awaitable<std::vector<MetricTableRow>> walk_snmp_table(SnmpClient& client, SnmpTarget target,
                                                                   std::string oid,
                                                                   std::map<std::string, std::string> columns);

}  // namespace corvantis::snmp
