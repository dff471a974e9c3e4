// The starts of the device's chains that the discovery road hands to the process's chains, and
// the retry of a start whose device could not be read.
#include <algorithm>

#include "discovery/jobs.hpp"

namespace corvantis::discovery {

using std::chrono::milliseconds;

milliseconds retry_delay(const StartRetry& retry, std::uint32_t attempt) noexcept {
  if (attempt == 0) return milliseconds(0);
  auto delay = std::max(retry.retry_first, milliseconds(1));
  for (std::uint32_t k = 1; k < attempt && delay < retry.retry_cap; ++k) delay *= 2;
  return std::min(delay, std::max(retry.retry_cap, milliseconds(1)));
}

ReachabilityStarter reachability_starter(chains::DeviceChainsHandle chains) {
  return [chains = std::move(chains)](Uuid device_id) -> boost::asio::awaitable<void> {
    const auto key = chains::ChainKey::reachability(device_id);
    (void)co_await chains->start(key, 0);
  };
}

}  // namespace corvantis::discovery
