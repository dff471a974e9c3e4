// Round-trip steps of one group of tables:
// Discovery configurations and device profiles.

#include "entities/tables_test_support.hpp"

#include "entities/discovery_configs.hpp"
#include "entities/discovery_subnet_labels.hpp"
#include "entities/discovery_subnet_oids.hpp"
#include "entities/discovery_subnets.hpp"
#include "entities/profile_alerts.hpp"
#include "entities/profile_metrics.hpp"
#include "entities/profile_service_checks.hpp"
#include "entities/profile_syslog.hpp"
#include "entities/profile_traps.hpp"
#include "entities/profiles.hpp"

namespace corvantis::entities::tables_testing {

// The tables are chosen at compile time, as template arguments of `steps_for`. A table joins this
// group only by being listed here, with its entity header included above; including the header
// alone adds no step. The other groups have functions of the same shape, so an entity belongs in
// just one of the lists.
std::vector<TableStep> discovery_and_profile_tables() {
  return steps_for<discovery_configs::Entity,
                  discovery_subnet_labels::Entity,
                  discovery_subnet_oids::Entity,
                  discovery_subnets::Entity,
                  profile_alerts::Entity,
                  profile_metrics::Entity,
                  profile_service_checks::Entity,
                  profile_syslog::Entity,
                  profile_traps::Entity,
                  profiles::Entity>();
}

}  // namespace corvantis::entities::tables_testing
