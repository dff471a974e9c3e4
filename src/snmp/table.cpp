/*
 * Turns walked SNMP columns into table rows. The varbind's OID is stripped of its column prefix to
 * get an instance index, set_field files the converted value under that index, and
 * order_table_rows flattens the map into a vector, sorted by number when the indexes allow it.
 * walk_snmp_table drives this over a client: without columns it walks the whole subtree and takes
 * field names from the OIDs, otherwise it walks one root per column and pairs results with names
 * by position.
 */
#include "snmp/table.hpp"

#include <algorithm>
#include <charconv>

namespace corvantis::snmp {

MetricValue snmp_value_to_metric_value(const SnmpValue& value) {
  return std::visit(
      [](const auto& v) -> MetricValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SnmpValue::Integer>) {
          return {v.value};
        } else if constexpr (std::is_same_v<T, SnmpValue::Counter>) {
          return {static_cast<std::int64_t>(v.value)};  // two's complement reinterpretation
        } else if constexpr (std::is_same_v<T, SnmpValue::Gauge> || std::is_same_v<T, SnmpValue::TimeTicks>) {
          return {static_cast<std::int64_t>(v.value)};
        } else if constexpr (std::is_same_v<T, SnmpValue::Text> || std::is_same_v<T, SnmpValue::Oid>) {
          return {v.value};
        } else {
          // A type with no metric form, such as Null, becomes false, so the field still appears in
          // its row.
          return {false};
        }
      },
      value.value);
}

namespace {
// The first value for an index creates its row, so columns covering different instances give rows
// with only some fields. A repeated index and name overwrites the earlier value.
void set_field(TableRows& rows, const std::string& index, const std::string& name, const SnmpValue& value) {
  auto& row = rows[index];
  row.index = index;
  row.fields.insert_or_assign(name, snmp_value_to_metric_value(value));
}

std::optional<std::uint64_t> numeric_index(std::string_view s) noexcept {
  // from_chars does not accept a plus sign, so one is stripped here; the digit check then refuses
  // "++1" as well as "-1".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

bool is_numeric_index(std::string_view index) noexcept { return numeric_index(index).has_value(); }

TableRows assemble_snmp_table(const std::vector<ColumnWalk>& columns) {
  TableRows rows;
  for (const auto& column : columns) {
    // The trailing dot keeps column 1.2 from claiming 1.20.1.
    const std::string prefix = column.column_oid + ".";
    for (const auto& [oid, value] : column.varbinds) {
      if (oid.size() <= prefix.size() || !oid.starts_with(prefix)) continue;
      set_field(rows, oid.substr(prefix.size()), column.name, value);
    }
  }
  return rows;
}

TableRows assemble_snmp_table_from_subtree(std::string_view oid,
                                           const std::vector<std::pair<std::string, SnmpValue>>& varbinds) {
  TableRows rows;
  const std::string prefix = std::string(oid) + ".";
  for (const auto& [name, value] : varbinds) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    // With prefix "1.2." the name 1.2.4.10.0.0.1 leaves 4.10.0.0.1, giving field 4 and index
    // 10.0.0.1. A rest of "9" or "9." has no index and is skipped.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) continue;
    set_field(rows, std::string(rest.substr(dot + 1)), std::string(rest.substr(0, dot)), value);
  }
  return rows;
}

std::vector<MetricTableRow> order_table_rows(TableRows rows) {
  std::vector<MetricTableRow> out;
  out.reserve(rows.size());
  bool numeric = true;
  for (auto& [index, row] : rows) {
    numeric = numeric && is_numeric_index(index);
    out.push_back(std::move(row));
  }
  if (numeric && out.size() > 1) {
    // The dereferences rely on row.index equalling the map key checked above, which set_field
    // ensures.
    std::stable_sort(out.begin(), out.end(), [](const MetricTableRow& a, const MetricTableRow& b) {
      return *numeric_index(a.index) < *numeric_index(b.index);
    });
  }
  return out;
}

boost::asio::awaitable<std::vector<MetricTableRow>> walk_snmp_table(SnmpClient& client, SnmpTarget target,
                                                                   std::string oid,
                                                                   std::map<std::string, std::string> columns) {
  if (columns.empty()) {
    auto varbinds = co_await client.walk(target, oid);
    co_return order_table_rows(assemble_snmp_table_from_subtree(oid, varbinds));
  }
  std::vector<std::string> roots;
  roots.reserve(columns.size());
  for (const auto& [name, sub_id] : columns) roots.push_back(oid + "." + sub_id);
  auto subtrees = co_await client.walk_column_indexes(target, std::move(roots));
  TableRows rows;
  std::size_t i = 0;
  // Iterates the same map that produced the roots, so the i-th subtree belongs to the i-th name.
  for (const auto& [name, sub_id] : columns) {
    if (i >= subtrees.size()) break;
    for (const auto& [index, value] : subtrees[i++]) set_field(rows, index, name, value);
  }
  co_return order_table_rows(std::move(rows));
}

}  // namespace corvantis::snmp
