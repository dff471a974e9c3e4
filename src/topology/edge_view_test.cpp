/*
 * Runs one small set of edges through the filters, sorts and paging, comparing each page as a
 * compact string of device numbers, then pins the exact JSON text. The edges are listed in a
 * deliberate order, because many expected strings depend on ties keeping it. Changing an edge or
 * an address therefore shifts the expectations of several cases at once.
 */
#include "topology/edge_view.hpp"

#include <gtest/gtest.h>

namespace corvantis::topology {
namespace edge_view_test {

// The number sits in the first byte, where order() reads it back, so it must fit in 0 to 255.
Uuid d(int n) {
  Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n);
  return u;
}

TopologyEdge edge(int a, int b, bool confirmed, std::optional<int> up = std::nullopt) {
  TopologyEdge e;
  e.device_a = d(a);
  e.device_b = d(b);
  e.confirmed = confirmed;
  if (up) e.upstream_device_id = d(*up);
  return e;
}

// "a-b" of each item, in order.
std::string order(const EdgePage& page) {
  std::string out;
  for (const auto& v : page.items) out += std::to_string(v.device_a.data[0]) + "-" + std::to_string(v.device_b.data[0]) + " ";
  return out;
}

TEST(EdgePage, FiltersSortsAndPages) {
  // Store order; device 9 has no address, device 4 one that is not a dotted quad.
  const std::vector<TopologyEdge> edges = {edge(9, 1, false), edge(2, 3, true, 2), edge(4, 1, false, 1),
                                           edge(1, 3, true), edge(10, 2, false)};
  const AddressMap addresses = {{d(1), "10.0.0.10"}, {d(2), "10.0.0.9"},  {d(3), "192.168.1.1"},
                                {d(4), "Host-A"},   {d(10), "10.0.0.100"}};
  struct Case {
    const char* what;
    TopologyEdgesQuery q;
    std::string want;
    std::uint64_t total;
  };
  // Starts from a query with no field set and lets the lambda fill in just what the case is about.
  auto q = [](auto f) {
    TopologyEdgesQuery x;
    f(x);
    return x;
  };
  const std::vector<Case> cases = {
      {"by device_a address, the rest last in store order", {}, "2-3 1-3 10-2 9-1 4-1 ", 5},
      {"desc reverses the whole list", q([](auto& x) { x.sort_dir = "desc"; }), "4-1 9-1 10-2 1-3 2-3 ", 5},
      {"sort_dir is exact", q([](auto& x) { x.sort_dir = "DESC"; }), "2-3 1-3 10-2 9-1 4-1 ", 5},
      {"search trims and lower-cases, addresses only", q([](auto& x) { x.search = "  HOST-a "; }), "4-1 ", 1},
      {"blank search keeps all", q([](auto& x) { x.search = " "; }), "2-3 1-3 10-2 9-1 4-1 ", 5},
      {"status and direction together",
       q([](auto& x) {
         // Three edges are unconfirmed (9-1, 4-1, 10-2), but only 4-1 has an upstream, so the two
         // filters must both apply to leave one row.
         x.status = "unconfirmed";
         x.direction = "determined";
       }),
       "4-1 ", 1},
      {"unknown words keep all", q([](auto& x) { x.status = "Confirmed"; }), "2-3 1-3 10-2 9-1 4-1 ", 5},
      {"status sort is stable", q([](auto& x) { x.sort_by = "status"; }), "2-3 1-3 9-1 4-1 10-2 ", 5},
      {"direction sort", q([](auto& x) { x.sort_by = "direction"; }), "2-3 4-1 9-1 1-3 10-2 ", 5},
      {"by device_b address", q([](auto& x) { x.sort_by = "device_b"; }), "10-2 9-1 4-1 2-3 1-3 ", 5},
      {"page size 0 is one", q([](auto& x) { x.page_size = 0; }), "2-3 ", 5},
      {"page 0 is page 1",
       q([](auto& x) {
         x.page = 0;
         x.page_size = 2;
       }),
       "2-3 1-3 ", 5},
      {"page 3 of 2", q([](auto& x) {
         // Five rows in pages of two leave a single row for the third page, while the total stays
         // 5.
         x.page = 3;
         x.page_size = 2;
       }),
       "4-1 ", 5},
      {"beyond the end", q([](auto& x) { x.page = 9; }), "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto page = page_edges(edges, addresses, c.q);
    EXPECT_EQ(order(page), c.want);
    EXPECT_EQ(page.total, c.total);
  }
  // More edges than the largest page allows, so the requested 1000 is cut to 500 by the clamp and
  // not by running out of rows.
  std::vector<TopologyEdge> many(600, edge(1, 2, true));
  TopologyEdgesQuery big;
  big.page_size = 1000;
  EXPECT_EQ(page_edges(many, addresses, big).items.size(), 500u);
}

TEST(EdgePage, AnswerForms) {
  EdgePage page;
  // Deliberately differs from the single item below, to show that the JSON reports this field and
  // does not count the items.
  page.total = 7;
  TopologyEdgeView v;
  v.device_a = d(1);
  v.device_b = d(2);
  v.device_a_ip = "10.0.0.1";
  v.confirmed = true;
  page.items.push_back(v);
  EXPECT_EQ(edge_page_json(page),
            R"({"items":[{"device_a":"01000000-0000-0000-0000-000000000000","device_b":"02000000-0000-0000-0000-000000000000",)"
            R"("device_a_ip":"10.0.0.1","device_b_ip":null,"confirmed":true,"upstream_device_id":null,"direction_overridden":false}],"total":7})");
  // Only the two ids are set, so the expected text also fixes the defaults: both flags come out as
  // false.
  TopologyClaimView n;
  n.neighbor_device_id = d(2);
  n.upstream_device_id = d(2);
  EXPECT_EQ(neighbors_json({n}),
            R"([{"neighbor_device_id":"02000000-0000-0000-0000-000000000000","confirmed":false,)"
            R"("upstream_device_id":"02000000-0000-0000-0000-000000000000","direction_overridden":false}])");
  EXPECT_EQ(neighbors_json({}), "[]");
}

}  // namespace edge_view_test
}  // namespace corvantis::topology
