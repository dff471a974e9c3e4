/*
 * Turns a rule's edges into one page of display rows and writes rows as JSON text. Each edge is
 * joined with its devices' addresses, then filtered, sorted, optionally reversed and finally cut
 * to the requested page. The order matters: the total is taken after filtering but before the cut,
 * so it counts the matches on all pages. The JSON functions only join the rows' own serialized
 * forms with commas.
 */
#include "topology/edge_view.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/types.hpp"
#include "logging/entry.hpp"

namespace corvantis::topology {

namespace {

// A device without an address shares the key of one whose address is not IPv4, so the two kinds
// sort as equals and keep their incoming order.
std::int64_t address_key(const std::optional<std::string>& ip) {
  return ip ? ip_sort_key(*ip) : kNonIpv4SortKey;
}

}  // namespace

EdgePage page_edges(const std::vector<TopologyEdge>& edges, const AddressMap& addresses,
                    const TopologyEdgesQuery& q) {
  auto address_of = [&](const Uuid& id) -> std::optional<std::string> {
    const auto it = addresses.find(id);
    if (it == addresses.end()) return std::nullopt;
    return it->second;
  };

  // Stays unset when the search is missing or only white space, which means no address filter. The
  // lambda below dereferences it unchecked, so it may be called only once the needle is known to
  // be set.
  std::optional<std::string> needle;
  if (q.search) {
    const auto trimmed = text::trim_white_space(*q.search);
    if (!trimmed.empty()) needle = logging::to_lower_unicode(trimmed);
  }
  auto matches = [&](const std::optional<std::string>& ip) {
    return ip && logging::to_lower_unicode(*ip).find(*needle) != std::string::npos;
  };

  std::vector<TopologyEdgeView> rows;
  for (const auto& e : edges) {
    TopologyEdgeView v;
    v.device_a = e.device_a;
    v.device_b = e.device_b;
    v.device_a_ip = address_of(e.device_a);
    v.device_b_ip = address_of(e.device_b);
    v.confirmed = e.confirmed;
    v.upstream_device_id = e.upstream_device_id;
    v.direction_overridden = e.direction_overridden;
    // An edge stays if either end's address contains the needle; an end without an address never
    // matches.
    if (needle && !matches(v.device_a_ip) && !matches(v.device_b_ip)) continue;
    if (q.status == "confirmed" && !v.confirmed) continue;
    if (q.status == "unconfirmed" && v.confirmed) continue;
    if (q.direction == "determined" && !v.upstream_device_id) continue;
    if (q.direction == "undetermined" && v.upstream_device_id) continue;
    rows.push_back(std::move(v));
  }

  EdgePage page;
  page.total = rows.size();
  const std::string_view by = q.sort_by ? std::string_view(*q.sort_by) : std::string_view{};
  if (by == "status") {
    // True orders before false here, so confirmed edges lead and ties keep their incoming order.
    std::ranges::stable_sort(rows, [](const auto& x, const auto& y) { return x.confirmed && !y.confirmed; });
  } else if (by == "direction") {
    std::ranges::stable_sort(rows, [](const auto& x, const auto& y) {
      return x.upstream_device_id.has_value() && !y.upstream_device_id.has_value();
    });
  } else if (by == "device_b") {
    std::ranges::stable_sort(rows, {}, [](const auto& v) { return address_key(v.device_b_ip); });
  } else {
    std::ranges::stable_sort(rows, {}, [](const auto& v) { return address_key(v.device_a_ip); });
  }
  // Reversing the finished list also flips ties: rows 9-1 and 4-1 with equal keys come out as 4-1,
  // 9-1.
  if (q.sort_dir == "desc") std::ranges::reverse(rows);

  std::uint64_t size = q.page_size.value_or(50);
  // A size of 0 becomes 1 and 1000 becomes 500, so a page has room for at least one row.
  size = std::clamp<std::uint64_t>(size, 1, 500);
  std::uint64_t first = 0;
  // Pages count from 1, and page 0 is read as page 1. Page 3 of size 2 starts at index 4; with
  // five rows, last is min(5, 6) = 5 and one row is returned.
  if (q.page) first = (std::max<std::uint64_t>(*q.page, 1) - 1) * size;
  if (first < rows.size()) {
    const auto last = std::min<std::uint64_t>(rows.size(), first + size);
    // The rows are moved out, so nothing may read them after this; the total was taken earlier.
    page.items.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(last)));
  }
  return page;
}

std::string edge_page_json(const EdgePage& page) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i) out += ',';
    out += json::to_text(page.items[i]);
  }
  out += "],\"total\":" + std::to_string(page.total) + "}";
  return out;
}

std::string neighbors_json(const std::vector<TopologyClaimView>& neighbors) {
  std::string out = "[";
  for (std::size_t i = 0; i < neighbors.size(); ++i) {
    if (i) out += ',';
    out += json::to_text(neighbors[i]);
  }
  return out + "]";
}

}  // namespace corvantis::topology
