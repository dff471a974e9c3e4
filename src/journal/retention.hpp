// The retention and clean-up loops: each sleeps its period first (so nothing is pruned during
// the first period after start), then reads its retention and deletes what is older. The
// period is re-read from the poll_intervals document every cycle, so an edit takes effect when
// the sleep under way ends.
//
// Each loop is one coroutine started once at start-up; it shares the stores with the rest of
// the process and keeps no state between cycles. Time and sleeping come from a LoopClock so
// tests can drive cycles without waiting; a loop ends only when its stop token is requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "config_store/settings_store.hpp"
#include "db/sql.hpp"
#include "journal/store.hpp"
#include "logging/store.hpp"

namespace corvantis::journal {

// Current UTC time and sleeping, for the periodic loops.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Timestamp now() = 0;
  // Sleeps `duration`; answers false when `stop` was requested before or during the sleep.
  virtual awaitable<bool> sleep(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The system clock and Asio timers of the calling coroutine's executor; a stop request wakes
// a sleeping loop at once.
std::shared_ptr<LoopClock> system_loop_clock();

// The sleep of a period given in whole seconds: at least one second, so a period of 0 never
// turns a loop into a busy loop, and capped far below the range of the clock's durations.
std::chrono::milliseconds loop_period(std::uint64_t seconds) noexcept;

// now − retention, or none when that moment lies outside the clock's range: nothing stored
// can be older, so such a cycle deletes nothing.
std::optional<Timestamp> retention_cutoff(Timestamp now, std::uint64_t retention_secs) noexcept;

// One member of the retention family (log, journal, alert history, dead devices).
struct RetentionLoop {
  // "corvantis_agent::" followed by the loop's name.
  std::string target;
  // Its key of the poll_intervals document.
  std::uint64_t bootstrap::PollIntervalsConfig::*period_key = nullptr;
  // The retention in seconds; none skips the cycle without a word. Must not fail (the
  // settings store's reads with defaults do not).
  std::function<awaitable<std::optional<std::uint64_t>>()> retention;
  // Deletes what is older than the cutoff and answers how much went.
  std::function<awaitable<std::uint64_t>(Timestamp cutoff)> prune;
  std::string_view info_message;
  std::string_view warn_message;
  // The INFO field carrying the retention: "retention_secs" or "unreachable_for_secs".
  std::string_view retention_field = "retention_secs";
};

// One cycle: period, sleep, retention, prune, log (INFO only for a count above 0, WARN with
// `error` on failure). Answers false when stopped during the sleep.
awaitable<bool> retention_cycle(const RetentionLoop& loop, config_store::SettingsStore& settings, LoopClock& clock,
                                std::stop_token stop);
// Cycles until `stop` is requested; nothing a cycle meets ends the loop.
awaitable<void> run_retention_loop(RetentionLoop loop, config_store::SettingsStoreHandle settings,
                                   std::shared_ptr<LoopClock> clock, std::stop_token stop = {});

inline constexpr std::string_view kLogCleanupTarget = "corvantis_agent::log_cleanup";
inline constexpr std::string_view kJournalCleanupTarget = "corvantis_agent::journal_cleanup";

// The log clean-up: logs_cleanup_secs, the "log_retention" document, LogStore::prune_before.
RetentionLoop log_cleanup_loop(config_store::SettingsStoreHandle settings, std::shared_ptr<logging::LogStore> logs);
// The journal clean-up: journal_cleanup_secs, "journal_retention", JournalStore::prune_before.
RetentionLoop journal_cleanup_loop(config_store::SettingsStoreHandle settings, JournalStoreHandle journal);

// Starts run_retention_loop as a detached task on `executor` and returns at once.
void spawn_retention_loop(boost::asio::any_io_executor executor, RetentionLoop loop,
                          config_store::SettingsStoreHandle settings, std::shared_ptr<LoopClock> clock,
                          std::stop_token stop = {});

}  // namespace corvantis::journal
