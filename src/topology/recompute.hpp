// The `topology_recompute` job: re-evaluates every enabled topology rule for one device and
// records its key, the keys it claims as neighbours and its rank under each rule. It is the
// only writer of keys and claims; it keeps nothing between runs.
//
// One context is built at start-up and shared read-only by every worker of the kind; the
// stores and the engine inside it are shared objects safe for concurrent use.
#pragma once

#include "config_store/topology_rules.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "dsl/engines.hpp"
#include "queue/store.hpp"
#include "topology/store.hpp"

namespace corvantis::topology {

inline constexpr std::string_view kRecomputeTarget = "corvantis_agent::topology_recompute";

struct RecomputeContext {
  config_store::TopologyRuleStoreHandle rules;
  TopologyStoreHandle topology;
  std::shared_ptr<devices::DeviceStore> devices;
  std::shared_ptr<devices::MetricStore> metrics;
  dsl::EngineHandle engine;  // the topology engine
};

// A payload that does not read, a failing device, metric or rule read, and the first failing
// write fail the job (writes of earlier rules stay); an expression error skips its rule with a
// warning. A device that no longer exists is no failure.
awaitable<void> run_topology_recompute_job(RecomputeContext& context, queue::Job job);

}  // namespace corvantis::topology
