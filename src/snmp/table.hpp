// SNMP tables: walking a table's columns and assembling the varbinds into rows keyed by
// their instance index, and the conversion of SNMP values into metric values (the metric value
// type itself is the core's, shared with the device inventory).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/metric_value.hpp"
#include "snmp/client.hpp"

namespace corvantis::snmp {

using corvantis::MetricTableRow;
using corvantis::MetricValue;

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

// Walks the listed columns (with the client's `walk_columns`; the whole entry's subtree when
// `columns` is empty) and assembles the rows. Throws SnmpError with the first failing walk's
// text.
boost::asio::awaitable<std::vector<MetricTableRow>> walk_snmp_table(SnmpClient& client, SnmpTarget target,
                                                                   std::string oid,
                                                                   std::map<std::string, std::string> columns);

}  // namespace corvantis::snmp
