// The JSON forms of topology rules and group-alert rules: the API's answers (declared member
// order, every key written, absent values as null) and the journal's values (keys in byte
// order), both from one description of each record.
#pragma once

#include "config_store/group_alert_rules.hpp"
#include "config_store/topology_rules.hpp"
#include "json/typed.hpp"

namespace corvantis::json {

template <>
struct Binding<config_store::TopologyRule> {
  using R = config_store::TopologyRule;
  static constexpr std::string_view name = "TopologyRule";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("enabled", &R::enabled),
      required("my_key_expression", &R::my_key_expression),
      optional("claimed_neighbors_expression", &R::claimed_neighbors_expression),
      optional("rank_expression", &R::rank_expression),
      optional("watched_metrics", &R::watched_metrics),
  };
};

template <>
struct Binding<config_store::GroupAlertRule> {
  using R = config_store::GroupAlertRule;
  static constexpr std::string_view name = "GroupAlertRule";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("enabled", &R::enabled),
      required("cause_expression", &R::cause_expression),
      required("effect_expression", &R::effect_expression),
  };
};

}  // namespace corvantis::json
