/*
 * Deletes expired rows periodically, with the particulars of each clean-up supplied as data and
 * callbacks in a RetentionLoop. spawn_retention_loop starts run_retention_loop, which repeats
 * retention_cycle until a stop. A cycle reads the period, sleeps, reads the retention, turns it
 * into a cutoff and prunes. The factories for logs and journal differ in the setting, the store
 * and the messages they plug in.
 */
#include "journal/retention.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/durations.hpp"
#include "core/attempt.hpp"
#include "core/stop.hpp"
#include "logging/log.hpp"

namespace corvantis::journal {

namespace {

// About a hundred years: beyond any useful period, far inside the clock's range.
constexpr std::uint64_t kLongestPeriodSecs = 100ull * 366 * 24 * 3600;

class SystemLoopClock final : public LoopClock {
 public:
  Timestamp now() override { return std::chrono::system_clock::now(); }
  awaitable<bool> sleep(std::chrono::milliseconds duration, std::stop_token stop) override {
    co_return co_await sleep_unless_stopped(duration, std::move(stop));
  }
};

}  // namespace

std::shared_ptr<LoopClock> system_loop_clock() { return std::make_shared<SystemLoopClock>(); }

// Brings the value into the range from 1 to the longest period before it becomes milliseconds: 0
// gives 1000 ms, 7 gives 7000 ms.
std::chrono::milliseconds loop_period(std::uint64_t seconds) noexcept {
  return duration_within<std::chrono::seconds>(seconds, 1, kLongestPeriodSecs);
}

std::optional<Timestamp> retention_cutoff(Timestamp now, std::uint64_t retention_secs) noexcept {
  using std::chrono::seconds;
  // Counted in whole seconds: `now - Timestamp::min()` itself lies outside the clock's range
  // for any present-day `now` (it overflowed, and every cutoff came out as none).
  const auto since = now.time_since_epoch();
  // Floor rather than truncation keeps the remainder `since - whole` at zero or above, also for
  // times before the epoch: -0.25 s splits into -1 s and +0.75 s.
  const auto whole = std::chrono::floor<seconds>(since);
  // Rounded up, so this many whole seconds can be converted back to clock ticks without leaving
  // the range.
  const auto lowest = std::chrono::ceil<seconds>(Timestamp::duration::min());
  const auto room = whole.count() - lowest.count();
  // The sign is tested first because a negative room would turn into a huge unsigned number. It is
  // negative when `now` lies in the partial second just above the clock's minimum. Past this line
  // the retention is at most `room`, so the signed cast below fits.
  if (room < 0 || retention_secs > static_cast<std::uint64_t>(room)) return std::nullopt;
  const auto cut = whole - seconds(static_cast<std::int64_t>(retention_secs));
  // Puts the fraction back: 1000.25 s with a retention of 60 gives 940 + 0.25 s.
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(cut) + (since - whole));
}

awaitable<bool> retention_cycle(const RetentionLoop& loop, config_store::SettingsStore& settings, LoopClock& clock,
                                std::stop_token stop) {
  const auto intervals = co_await settings.poll_intervals();
  // period_key must be set, since reading through a null member pointer is undefined.
  const auto period = loop_period(intervals.*loop.period_key);
  const bool slept = co_await clock.sleep(period, stop);
  if (!slept) co_return false;

  const auto retention = co_await loop.retention();
  if (!retention) co_return true;
  // The clock is read after the sleep, so the cutoff is counted from the moment of pruning, not
  // from the start of the cycle.
  const auto cutoff = retention_cutoff(clock.now(), *retention);
  if (!cutoff) co_return true;

  // Only the prune is wrapped here; an exception from the settings or the retention callback
  // leaves the cycle and is caught in run_retention_loop.
  const auto deleted = co_await attempt([&] { return loop.prune(*cutoff); });
  if (!deleted) {
    CORVANTIS_LOG_WARN(loop.target, loop.warn_message, field("error", deleted.error().message()));
  } else if (*deleted > 0) {
    CORVANTIS_LOG_INFO(loop.target, loop.info_message, field("deleted", *deleted),
                       field(loop.retention_field, *retention));
  }
  co_return true;
}

// Takes everything by value: the coroutine frame then keeps the loop's callbacks, the settings and
// the clock alive while a cycle refers to them.
awaitable<void> run_retention_loop(RetentionLoop loop, config_store::SettingsStoreHandle settings,
                                   std::shared_ptr<LoopClock> clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A cycle's own failures are logged inside it; this guards against anything else so the
    // loop outlives every cycle.
    bool go_on = true;
    try {
      go_on = co_await retention_cycle(loop, *settings, *clock, stop);
    } catch (...) {
      const auto error = current_exception_as_error();
      CORVANTIS_LOG_WARN(loop.target, loop.warn_message, field("error", error.message()));
    }
    if (!go_on) co_return;
  }
}

RetentionLoop log_cleanup_loop(config_store::SettingsStoreHandle settings, std::shared_ptr<logging::LogStore> logs) {
  RetentionLoop loop;
  loop.target = std::string(kLogCleanupTarget);
  loop.period_key = &bootstrap::PollIntervalsConfig::logs_cleanup_secs;
  // This lambda is itself a coroutine and reads its captures through the closure, so the
  // RetentionLoop holding it must live until the awaitable has finished.
  loop.retention = [settings]() -> awaitable<std::optional<std::uint64_t>> { co_return co_await settings->log_retention(); };
  loop.prune = [logs](Timestamp cutoff) -> awaitable<std::uint64_t> { co_return co_await logs->prune_before(cutoff); };
  loop.info_message = "log cleanup: pruned expired log rows";
  loop.warn_message = "log cleanup: prune failed";
  return loop;
}

RetentionLoop journal_cleanup_loop(config_store::SettingsStoreHandle settings, JournalStoreHandle journal) {
  RetentionLoop loop;
  loop.target = std::string(kJournalCleanupTarget);
  loop.period_key = &bootstrap::PollIntervalsConfig::journal_cleanup_secs;
  loop.retention = [settings]() -> awaitable<std::optional<std::uint64_t>> {
    co_return co_await settings->journal_retention();
  };
  loop.prune = [journal](Timestamp cutoff) -> awaitable<std::uint64_t> {
    co_return co_await journal->prune_before(cutoff);
  };
  loop.info_message = "journal cleanup: pruned expired journal entries";
  loop.warn_message = "journal cleanup: prune failed";
  return loop;
}

void spawn_retention_loop(boost::asio::any_io_executor executor, RetentionLoop loop,
                          config_store::SettingsStoreHandle settings, std::shared_ptr<LoopClock> clock,
                          std::stop_token stop) {
  // Nobody awaits the detached task, so its stop token is the way to end it.
  boost::asio::co_spawn(executor,
                        run_retention_loop(std::move(loop), std::move(settings), std::move(clock), std::move(stop)),
                        boost::asio::detached);
}

}  // namespace corvantis::journal
