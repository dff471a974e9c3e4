// Round-trip steps of one group of tables:
// Devices, their metrics, and the topology built between them.

#include "entities/tables_test_support.hpp"

#include "entities/device_metric_history.hpp"
#include "entities/device_metric_settings.hpp"
#include "entities/device_metrics.hpp"
#include "entities/devices.hpp"
#include "entities/topology_claims.hpp"
#include "entities/topology_device_keys.hpp"
#include "entities/topology_hierarchy_overrides.hpp"
#include "entities/topology_rules.hpp"

namespace corvantis::entities::tables_testing {

std::vector<TableStep> device_tables() {
  return steps_for<device_metric_history::Entity,
                  device_metric_settings::Entity,
                  device_metrics::Entity,
                  devices::Entity,
                  topology_claims::Entity,
                  topology_device_keys::Entity,
                  topology_hierarchy_overrides::Entity,
                  topology_rules::Entity>();
}

}  // namespace corvantis::entities::tables_testing
