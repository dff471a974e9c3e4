/*
 * Brings the in-memory profile set in line with the store and turns a change into re-check jobs.
 * The loop sleeps, then awaits one reload, which compares identities, swaps the set and only then
 * passes the known addresses through recheck_jobs to the queue. What a reload throws stops at the
 * loop, which logs it and goes on to the next cycle.
 */
#include "profiles/reload.hpp"

#include "core/attempt.hpp"
#include "json/typed.hpp"
#include "logging/log.hpp"
#include "profiles/fingerprint.hpp"
#include "queue/payloads.hpp"

namespace corvantis::profiles {

using logging::field;

// Keeps duplicates: an address listed twice gives two jobs with the same key, and collapsing them
// is left to the queue.
std::vector<queue::KeyedJob> recheck_jobs(const std::vector<std::string>& addresses) {
  std::vector<queue::KeyedJob> jobs;
  jobs.reserve(addresses.size());
  for (const auto& ip : addresses) {
    queue::SnmpPollPayload payload;
    payload.ip = ip;
    payload.recurring = false;
    jobs.push_back(queue::KeyedJob{json::to_value(payload), ip});
  }
  return jobs;
}

db::awaitable<bool> reload_profiles_now(ProfileStore& store, ProfileSet& set, DeviceAddressLister devices,
                                        queue::QueueProducer& queue) {
  auto listed = co_await store.list();
  // Names and versions, and priorities too: a new priority alone changes which profile a
  // device matches, so it must reach the set (and the devices) as well.
  if (profile_set_identity(listed) == set.snapshot()->identity) co_return false;

  CORVANTIS_LOG_INFO(kReloadWebTarget, "profile set changed \xE2\x80\x94 hot-reloading and re-checking known devices");
  // Swapped before any job is queued, so a re-check picked up at once can already find the new
  // profiles. The next comparison is then equal, so a re-check that fails below is not repeated
  // until the store changes again.
  set.replace(std::move(listed));

  const auto addresses = co_await attempt([&] { return devices(); });
  if (!addresses) {
    CORVANTIS_LOG_WARN(kReloadWebTarget,
                       "profiles reloaded, but failed to list known devices to re-check \xE2\x80\x94 they'll pick it "
                       "up on their next scheduled identity poll instead",
                       field("error", addresses.error().message()));
    co_return true;
  }

  auto failed = co_await queue.enqueue_batch(QueueKind::SnmpPoll, recheck_jobs(*addresses));
  for (const auto& f : failed)
    CORVANTIS_LOG_WARN(kReloadWebTarget, "failed to queue the re-check of a device after a profile reload",
                       field("ip", f.dedupe_key), field("error", f.error));
  co_return true;
}

namespace profile_reload {

db::awaitable<void> run(config_store::SettingsStoreHandle settings, ProfileStoreHandle store, ProfileSetHandle set,
                        DeviceAddressLister devices, std::shared_ptr<queue::QueueProducer> queue,
                        std::shared_ptr<journal::LoopClock> clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Read afresh every cycle, so an edit takes effect at the next one; an unreadable
    // document gives the defaults.
    std::uint64_t secs = 5;
    try {
      auto intervals = co_await settings->poll_intervals();
      secs = intervals.profiles_reload_secs;
    } catch (...) {
    }
    // A false result ends the loop at once, without a last reload.
    const bool slept = co_await clock->sleep(journal::loop_period(secs), stop);
    if (!slept) break;
    // The lister is copied into each call, so the loop's own copy stays usable for the next cycle.
    const auto reloaded = co_await attempt(reload_profiles_now(*store, *set, devices, *queue));
    if (!reloaded)
      CORVANTIS_LOG_WARN(kReloadLoopTarget, "failed to reload profiles \xE2\x80\x94 keeping the active set",
                         field("error", reloaded.error().message()));
  }
}

}  // namespace profile_reload

}  // namespace corvantis::profiles
