// The handlers of the storage section of the configuration file: the configured databases
// (passwords shown as "" when set) and the domain routing. They work on the file, read again
// at every request from the path the process was configured with; a successful write answers
// that a restart is needed, since the running process keeps its connections and routing.
#pragma once

#include "http/router.hpp"

namespace corvantis::web::storage_api {

http::Handler get_databases();
http::Handler put_databases();
http::Handler get_routing();
http::Handler put_routing();

}  // namespace corvantis::web::storage_api
