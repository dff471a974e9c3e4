/*
 * Walks the store's active alerts page by page and hands each one to the in-memory condition
 * state, counting as it goes.
 */
#include "alerting/hydration.hpp"

namespace corvantis::alerting {

alerts::awaitable<std::size_t> hydrate_alert_state(alerts::AlertStore& store, AlertStateStore& state) {
  std::size_t restored = 0;
  std::int64_t offset = 0;
  for (;;) {
    alerts::AlertQuery query;
    query.state = alerts::AlertState::Active;
    query.sort_by = alerts::AlertSortField::FirstSeen;
    query.descending = false;
    query.limit = kHydrationPageSize;
    query.offset = offset;
    auto page = co_await store.query_alerts(std::move(query));
    if (page.items.empty()) break;
    for (const auto& alert : page.items) state.restore(alert);
    restored += page.items.size();
    offset += static_cast<std::int64_t>(page.items.size());
    // With 1000 alerts the second page brings the offset to 1000, equal to the total, so no third
    // read follows.
    if (static_cast<std::uint64_t>(offset) >= page.total) break;
  }
  co_return restored;
}

}  // namespace corvantis::alerting
