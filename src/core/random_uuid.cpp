/*
 * Each thread builds its generator on first use and keeps it, so calls need no lock.
 */
#include "core/random_uuid.hpp"

#include <boost/uuid/random_generator.hpp>

namespace corvantis {

boost::uuids::uuid random_uuid() {
  thread_local boost::uuids::random_generator generator;
  return generator();
}

}  // namespace corvantis
