#include "ingest/log_gate.hpp"

#include <iterator>

namespace corvantis::ingest {

std::optional<std::uint64_t> SenderLogGate::admit_slot(Slot& slot, Clock::time_point now) {
  if (now - slot.logged_at < window_) {
    ++slot.suppressed;
    return std::nullopt;
  }
  const auto suppressed = slot.suppressed;
  slot = Slot{now, 0};
  return suppressed;
}

std::optional<std::uint64_t> SenderLogGate::admit(const boost::asio::ip::address& sender, Clock::time_point now) {
  if (auto it = senders_.find(sender); it != senders_.end()) return admit_slot(it->second, now);
  if (senders_.size() >= max_senders_) {
    // A sender whose window has passed would be logged again anyway; only its count since
    // then is lost, and that count was never reported for a line of its own.
    for (auto it = senders_.begin(); it != senders_.end();)
      it = now - it->second.logged_at >= window_ ? senders_.erase(it) : std::next(it);
  }
  if (senders_.size() < max_senders_) {
    senders_.emplace(sender, Slot{now, 0});
    return 0;
  }
  if (!overflow_) {
    overflow_ = Slot{now, 0};
    return 0;
  }
  return admit_slot(*overflow_, now);
}

}  // namespace corvantis::ingest
