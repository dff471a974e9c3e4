// Topology edges: one rule's stored device keys, neighbour claims and manual overrides turned
// into undirected neighbour edges, each with its upstream end when one can be told. Edges are
// never stored; every read derives them afresh. Pure functions over plain data, safe anywhere.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

namespace corvantis::topology {

using Uuid = boost::uuids::uuid;

// One link between two devices under one rule. `device_a` is the lower id of the pair, in
// the byte order of the ids (unsigned, first byte first: the order of their hyphenated text).
struct TopologyEdge {
  Uuid device_a{};
  Uuid device_b{};
  bool confirmed = false;  // each device claims the other's key
  std::optional<Uuid> upstream_device_id;
  bool direction_overridden = false;  // the upstream comes from an operator's override
  friend bool operator==(const TopologyEdge&, const TopologyEdge&) = default;
};

struct KeyRow {
  Uuid device_id{};
  std::string my_key;
  std::optional<double> rank;  // lower is more upstream
};

struct ClaimRow {
  Uuid claimer_device_id{};
  std::string claimed_key;
};

struct OverrideRow {
  Uuid device_a{};
  Uuid device_b{};
  Uuid upstream_device_id{};
};

// Byte order of ids, unsigned.
bool id_less(const Uuid& a, const Uuid& b) noexcept;
// The pair in byte order: (lower, higher).
std::pair<Uuid, Uuid> ordered_pair(const Uuid& a, const Uuid& b) noexcept;

// Matches claims to key owners (the last row of a key text owns it; keys compare exactly;
// a claim of one's own key is ignored) and gives the unique pairs, sorted by (a, b), with no
// direction yet.
std::vector<TopologyEdge> compute_edges(const std::vector<KeyRow>& keys, const std::vector<ClaimRow>& claims);

// Gives each edge its upstream: an override of the pair wins; otherwise the device with the
// strictly lower rank when both have one (equal ranks, or a rank that is not a number, give
// none). Overrides of pairs that are no edge do nothing.
std::vector<TopologyEdge> resolve_edge_directions(std::vector<TopologyEdge> edges,
                                                  const std::vector<OverrideRow>& overrides,
                                                  const std::vector<KeyRow>& keys);

// Both steps over one rule's rows.
std::vector<TopologyEdge> derive_edges(const std::vector<KeyRow>& keys, const std::vector<ClaimRow>& claims,
                                       const std::vector<OverrideRow>& overrides);

// The claims a device reports, each key once, first occurrences in order. A device with two
// links to one neighbour reports its key twice; the stored claims are a set, so repeating a
// key would only make the write fail.
std::vector<std::string> distinct_claims(std::vector<std::string> claims);

}  // namespace corvantis::topology
