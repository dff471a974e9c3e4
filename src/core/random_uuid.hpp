// A fresh random (version 4) UUID for a new row, alert, journal entry or request id. Drawn from
// the operating system's random source through one generator per thread, so it is safe from
// any thread and ids never repeat across threads or restarts.
#pragma once

#include <boost/uuid/uuid.hpp>

namespace corvantis {

boost::uuids::uuid random_uuid();

}  // namespace corvantis
