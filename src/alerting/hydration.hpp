// Start-up hydration: the active alerts of the alert store become the condition state's active
// records, so an alert that was active before a restart is neither announced again nor stored
// twice. Runs once, before any worker starts.
#pragma once

#include <cstddef>

#include "alerting/condition_state.hpp"
#include "alerts/store.hpp"

namespace corvantis::alerting {

inline constexpr std::int64_t kHydrationPageSize = 500;

// Reads the active alerts oldest first in pages of 500 (the offset advancing by what each page
// held) until a page comes back empty or the reported total is reached, restoring each into
// `state`. Answers how many were restored. A failed read is thrown unchanged: start-up ends.
alerts::awaitable<std::size_t> hydrate_alert_state(alerts::AlertStore& store, AlertStateStore& state);

}  // namespace corvantis::alerting
