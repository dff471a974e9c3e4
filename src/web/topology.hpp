// The topology endpoints: the rules (list, read, create or replace, delete), the neighbours
// of one device, the paged edges list with the devices' addresses, and the operators'
// hierarchy overrides. A rule write empties the topology recorded under its name (and under
// its old name on a rename) and, for an enabled rule, queues one recompute per known device.
// The handlers keep no state; each is bound in the route table with the handles it uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config_store/topology_rules.hpp"
#include "devices/device_store.hpp"
#include "http/message.hpp"
#include "queue/store.hpp"
#include "topology/store.hpp"

namespace corvantis::web::topology_api {

struct RuleWrite {
  config_store::TopologyRuleStoreHandle rules;
  topology::TopologyStoreHandle topology;
  devices::DeviceStoreHandle devices;
  std::shared_ptr<queue::QueueProducer> queue;
};

boost::asio::awaitable<http::Response> list_topology_rules(config_store::TopologyRuleStoreHandle rules,
                                                           http::Request request);
boost::asio::awaitable<http::Response> get_topology_rule(config_store::TopologyRuleStoreHandle rules,
                                                         http::Request request);
boost::asio::awaitable<http::Response> upsert_topology_rule(RuleWrite deps, http::Request request);
boost::asio::awaitable<http::Response> delete_topology_rule(RuleWrite deps, http::Request request);

boost::asio::awaitable<http::Response> get_topology_neighbors(topology::TopologyStoreHandle topology,
                                                              http::Request request);
boost::asio::awaitable<http::Response> get_topology_edges(topology::TopologyStoreHandle topology,
                                                          devices::DeviceStoreHandle devices, http::Request request);
boost::asio::awaitable<http::Response> set_topology_hierarchy_override(topology::TopologyStoreHandle topology,
                                                                       http::Request request);
boost::asio::awaitable<http::Response> clear_topology_hierarchy_override(topology::TopologyStoreHandle topology,
                                                                         http::Request request);

}  // namespace corvantis::web::topology_api
