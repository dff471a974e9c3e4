// POST "/api/service-discovery": reads the request body, runs the discovery of the checks
// module, and answers its result (200), its validation message (400, plain text) or an
// internal error (500).
#pragma once

#include "checks/service_discovery.hpp"
#include "http/router.hpp"

namespace corvantis::web::service_discovery_api {

http::Handler service_discovery(checks::ServiceDiscoveryDeps deps);

}  // namespace corvantis::web::service_discovery_api
