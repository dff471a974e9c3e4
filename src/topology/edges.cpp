/*
 * Derives a rule's edges by matching each claimed key to the device that owns it, folding the
 * claims between two devices into one pair, and then giving pairs an upstream end. The lower id
 * comes first in every computed pair, so claims from either side meet in the same map entry.
 * Direction is a separate second step that reads overrides and ranks and neither adds nor removes
 * edges.
 */
#include "topology/edges.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

namespace corvantis::topology {

namespace {

// The standard library has no hash for pairs. The result depends on the order of the two ids, as
// does pair equality, so (a, b) and (b, a) are different keys.
struct PairHash {
  std::size_t operator()(const std::pair<Uuid, Uuid>& p) const noexcept {
    std::size_t seed = boost::hash<Uuid>()(p.first);
    boost::hash_combine(seed, boost::hash<Uuid>()(p.second));
    return seed;
  }
};

}  // namespace

bool id_less(const Uuid& a, const Uuid& b) noexcept { return std::memcmp(a.data, b.data, 16) < 0; }

std::pair<Uuid, Uuid> ordered_pair(const Uuid& a, const Uuid& b) noexcept {
  return id_less(b, a) ? std::pair(b, a) : std::pair(a, b);
}

std::vector<TopologyEdge> compute_edges(const std::vector<KeyRow>& keys, const std::vector<ClaimRow>& claims) {
  if (keys.empty() || claims.empty()) return {};
  // The map's keys are views into the strings of `keys`, which must stay alive and unchanged while
  // the map is used.
  std::unordered_map<std::string_view, Uuid> owners;
  owners.reserve(keys.size());
  for (const auto& k : keys) owners.insert_or_assign(k.my_key, k.device_id);

  // Per pair: (lower claims higher, higher claims lower).
  std::unordered_map<std::pair<Uuid, Uuid>, std::pair<bool, bool>, PairHash> pairs;
  for (const auto& c : claims) {
    const auto owner = owners.find(c.claimed_key);
    // Drops a claim whose key nobody owns, and a device's claim on its own key, which would make
    // an edge from a device to itself.
    if (owner == owners.end() || owner->second == c.claimer_device_id) continue;
    const auto pair = ordered_pair(c.claimer_device_id, owner->second);
    auto& flags = pairs[pair];
    // If device 3 claims device 1's key, the pair is (1, 3) and the claimer is the higher id, so
    // the second flag is set. A repeated claim sets the same flag again and adds nothing.
    if (pair.first == c.claimer_device_id)
      flags.first = true;
    else
      flags.second = true;
  }

  std::vector<TopologyEdge> edges;
  edges.reserve(pairs.size());
  for (const auto& [pair, flags] : pairs) {
    TopologyEdge e;
    e.device_a = pair.first;
    e.device_b = pair.second;
    e.confirmed = flags.first && flags.second;
    edges.push_back(e);
  }
  // The hash map yields pairs in no defined order; sorting by both ids makes the result the same
  // for the same rows.
  std::ranges::sort(edges, [](const TopologyEdge& x, const TopologyEdge& y) {
    const int a = std::memcmp(x.device_a.data, y.device_a.data, 16);
    return a != 0 ? a < 0 : id_less(x.device_b, y.device_b);
  });
  return edges;
}

std::vector<TopologyEdge> resolve_edge_directions(std::vector<TopologyEdge> edges,
                                                  const std::vector<OverrideRow>& overrides,
                                                  const std::vector<KeyRow>& keys) {
  std::unordered_map<std::pair<Uuid, Uuid>, Uuid, PairHash> fixed;
  // The pair is looked up exactly as the row holds it, so an override takes effect only if its
  // device_a is the lower id. For repeated pairs the last row wins.
  for (const auto& o : overrides) fixed.insert_or_assign(std::pair(o.device_a, o.device_b), o.upstream_device_id);
  std::unordered_map<Uuid, double, boost::hash<Uuid>> ranks;
  for (const auto& k : keys)
    if (k.rank) ranks.insert_or_assign(k.device_id, *k.rank);

  for (auto& e : edges) {
    if (const auto o = fixed.find(std::pair(e.device_a, e.device_b)); o != fixed.end()) {
      e.upstream_device_id = o->second;
      e.direction_overridden = true;
      continue;
    }
    const auto ra = ranks.find(e.device_a);
    const auto rb = ranks.find(e.device_b);
    // Without a rank on both sides there is nothing to compare, and the edge keeps an empty
    // upstream.
    if (ra == ranks.end() || rb == ranks.end()) continue;
    // NaN compares false both ways, so it never makes an upstream.
    if (ra->second < rb->second)
      e.upstream_device_id = e.device_a;
    else if (rb->second < ra->second)
      e.upstream_device_id = e.device_b;
  }
  return edges;
}

std::vector<TopologyEdge> derive_edges(const std::vector<KeyRow>& keys, const std::vector<ClaimRow>& claims,
                                       const std::vector<OverrideRow>& overrides) {
  return resolve_edge_directions(compute_edges(keys, claims), overrides, keys);
}

std::vector<std::string> distinct_claims(std::vector<std::string> claims) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(claims.size());
  // insert copies the string into the set before it is moved to the output, so the set still holds
  // the full text for later comparisons.
  for (auto& c : claims)
    if (seen.insert(c).second) out.push_back(std::move(c));
  return out;
}

}  // namespace corvantis::topology
