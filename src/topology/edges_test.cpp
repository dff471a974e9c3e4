/*
 * Feeds tables of keys, claims and overrides through the whole derivation and compares the edges
 * in a short form built from device numbers. Small helpers build rows from those numbers, and
 * shape() turns the resulting ids back into them, so a case reads as plain integers. A second test
 * covers the removal of repeated claims.
 */
#include "topology/edges.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvantis::topology {
namespace edges_test {

// Devices whose ids sort by their number: d(1) < d(2) < ... in byte order. d(200) has a high
// first byte, so it also sorts after d(3) although a signed byte compare would put it first.
Uuid d(int n) {
  Uuid u{};
  u.data[0] = static_cast<std::uint8_t>(n);
  // The last byte is the same in each id, so the first byte alone decides the order.
  u.data[15] = 1;
  return u;
}

KeyRow key(int device, std::string k, std::optional<double> rank = std::nullopt) { return KeyRow{d(device), std::move(k), rank}; }
ClaimRow claim(int device, std::string k) { return ClaimRow{d(device), std::move(k)}; }

// The expected edge in numbers; `overridden` defaults to false, so only the override case has to
// spell it out.
struct Want {
  int a, b;
  bool confirmed;
  int upstream;  // 0: none
  bool overridden = false;
};

// Reads each device number back from the id's first byte. Since 0 stands for no upstream, no case
// may use device 0 as one.
std::vector<Want> shape(const std::vector<TopologyEdge>& edges) {
  std::vector<Want> out;
  for (const auto& e : edges)
    out.push_back(Want{e.device_a.data[0], e.device_b.data[0], e.confirmed,
                       e.upstream_device_id ? e.upstream_device_id->data[0] : 0, e.direction_overridden});
  return out;
}

// EXPECT_EQ on the vectors compares their elements with this operator, found because it shares a
// namespace with Want.
bool operator==(const Want& x, const Want& y) {
  return x.a == y.a && x.b == y.b && x.confirmed == y.confirmed && x.upstream == y.upstream &&
         x.overridden == y.overridden;
}
// GoogleTest looks for a function of this name when a comparison fails; without it the message
// would show the struct's raw bytes.
void PrintTo(const Want& w, std::ostream* os) {
  *os << "{" << w.a << "," << w.b << (w.confirmed ? ",confirmed" : "") << ",up=" << w.upstream
      << (w.overridden ? ",overridden" : "") << "}";
}

TEST(TopologyEdges, DerivedFromKeysClaimsRanksAndOverrides) {
  // A NaN is neither less than, greater than nor equal to a number, so with ranks NaN and 1.0
  // neither device is strictly lower.
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<KeyRow> keys;
    std::vector<ClaimRow> claims;
    std::vector<OverrideRow> overrides;
    std::vector<Want> want;
  };
  // The last case combines several rules: 200 claims C and 3 claims X, which confirms the pair (3,
  // 200). Device 1 claims X once and C twice, giving (1, 200) and a single (1, 3), both
  // unconfirmed because nobody claims A. In the shared key case, K goes to device 3 because its
  // row comes after that of device 2.
  const std::vector<Case> cases = {
      {"both claim each other: confirmed", {key(1, "A"), key(2, "B")}, {claim(1, "B"), claim(2, "A")}, {},
       {{1, 2, true, 0}}},
      {"one claim from the higher id: a is still the lower", {key(1, "A"), key(2, "B")}, {claim(2, "A")}, {},
       {{1, 2, false, 0}}},
      {"own key and unknown keys make nothing", {key(1, "A")}, {claim(1, "A"), claim(1, "Z")}, {}, {}},
      {"keys compare exactly", {key(1, "A"), key(2, "b ")}, {claim(1, "B"), claim(1, "b")}, {}, {}},
      {"the last row of a shared key owns it", {key(2, "K"), key(3, "K"), key(1, "A")}, {claim(1, "K")}, {},
       {{1, 3, false, 0}}},
      {"a claimer needs no key of its own", {key(2, "B")}, {claim(1, "B")}, {}, {{1, 2, false, 0}}},
      {"keys without claims", {key(1, "A"), key(2, "B")}, {}, {}, {}},
      {"strictly lower rank is upstream, numerically", {key(1, "A", 10.0), key(2, "B", 2.0)}, {claim(1, "B")}, {},
       {{1, 2, false, 2}}},
      {"equal ranks give none", {key(1, "A", 5.0), key(2, "B", 5.0)}, {claim(1, "B")}, {}, {{1, 2, false, 0}}},
      {"a missing rank gives none", {key(1, "A", 1.0), key(2, "B")}, {claim(1, "B")}, {}, {{1, 2, false, 0}}},
      {"a rank that is not a number gives none", {key(1, "A", nan), key(2, "B", 1.0)}, {claim(1, "B")}, {},
       {{1, 2, false, 0}}},
      {"an override beats the ranks", {key(1, "A", 1.0), key(2, "B", 2.0)}, {claim(1, "B")},
       {OverrideRow{d(1), d(2), d(2)}}, {{1, 2, false, 2, true}}},
      {"an override of no edge creates none", {key(1, "A"), key(2, "B"), key(3, "C")}, {claim(1, "B")},
       {OverrideRow{d(1), d(3), d(1)}}, {{1, 2, false, 0}}},
      {"sorted by unsigned bytes, pairs once", {key(1, "A"), key(200, "X"), key(3, "C")},
       {claim(200, "C"), claim(3, "X"), claim(1, "X"), claim(1, "C"), claim(1, "C")}, {},
       {{1, 3, false, 0}, {1, 200, false, 0}, {3, 200, true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Order counts too: the vectors must agree element by element, so an edge in the wrong place
    // fails the case.
    EXPECT_EQ(shape(derive_edges(c.keys, c.claims, c.overrides)), c.want);
  }
}

TEST(TopologyEdges, DistinctClaimsKeepFirstOccurrences) {
  // The result follows first appearance and not the alphabet, so b stays ahead of a.
  EXPECT_EQ(distinct_claims({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(distinct_claims({}).empty());
}

}  // namespace edges_test
}  // namespace corvantis::topology
