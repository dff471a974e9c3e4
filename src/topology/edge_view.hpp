// The edges of a rule as the edges list shows them: each edge with the addresses of its two
// devices, filtered by address text, confirmation and direction, sorted and paged. Pure
// functions over the edges and an address map; safe anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid_hash.hpp>

#include "json/typed.hpp"
#include "topology/store.hpp"

namespace corvantis::topology {

struct TopologyEdgeView {
  Uuid device_a{};
  Uuid device_b{};
  std::optional<std::string> device_a_ip;
  std::optional<std::string> device_b_ip;
  bool confirmed = false;
  std::optional<Uuid> upstream_device_id;
  bool direction_overridden = false;
};

struct TopologyEdgesQuery {
  std::optional<std::string> search;
  std::optional<std::string> status;     // "confirmed", "unconfirmed"; anything else keeps all
  std::optional<std::string> direction;  // "determined", "undetermined"; anything else keeps all
  std::optional<std::string> sort_by;    // "status", "direction", "device_b"; else device_a's address
  std::optional<std::string> sort_dir;   // exactly "desc" reverses the sorted list
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> page_size;
};

struct EdgePage {
  std::vector<TopologyEdgeView> items;
  std::uint64_t total = 0;  // edges that passed the filters
};

using AddressMap = std::unordered_map<Uuid, std::string, boost::hash<Uuid>>;

EdgePage page_edges(const std::vector<TopologyEdge>& edges, const AddressMap& addresses,
                    const TopologyEdgesQuery& query);

// {"items":[...],"total":N}
std::string edge_page_json(const EdgePage& page);
// [{"neighbor_device_id":...}, ...]
std::string neighbors_json(const std::vector<TopologyClaimView>& neighbors);

}  // namespace corvantis::topology

namespace corvantis::json {

template <>
struct Binding<topology::TopologyEdgesQuery> {
  using Q = topology::TopologyEdgesQuery;
  static constexpr std::string_view name = "TopologyEdgesQuery";
  static constexpr auto fields = std::tuple{
      optional("search", &Q::search),       optional("status", &Q::status), optional("direction", &Q::direction),
      optional("sort_by", &Q::sort_by),     optional("sort_dir", &Q::sort_dir), optional("page", &Q::page),
      optional("page_size", &Q::page_size),
  };
};

template <>
struct Binding<topology::TopologyEdgeView> {
  using V = topology::TopologyEdgeView;
  static constexpr std::string_view name = "TopologyEdgeView";
  static constexpr auto fields = std::tuple{
      required("device_a", &V::device_a),
      required("device_b", &V::device_b),
      optional("device_a_ip", &V::device_a_ip),
      optional("device_b_ip", &V::device_b_ip),
      required("confirmed", &V::confirmed),
      optional("upstream_device_id", &V::upstream_device_id),
      required("direction_overridden", &V::direction_overridden),
  };
};

template <>
struct Binding<topology::TopologyClaimView> {
  using V = topology::TopologyClaimView;
  static constexpr std::string_view name = "TopologyClaimView";
  static constexpr auto fields = std::tuple{
      required("neighbor_device_id", &V::neighbor_device_id),
      required("confirmed", &V::confirmed),
      optional("upstream_device_id", &V::upstream_device_id),
      required("direction_overridden", &V::direction_overridden),
  };
};

}  // namespace corvantis::json
