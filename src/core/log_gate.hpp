// A limit on a log line that something outside the operator's control can repeat at will (a
// flood of malformed datagrams, a broken rule evaluated on every poll): the first occurrence
// of a key is logged, further ones within the window are only counted, and the count is handed
// back when the key's next line is let through.
//
// The table is bounded: when it is full, keys whose window has passed go, and a new key that
// still finds no room shares one common slot with every other such key, so a flood of many
// keys yields at most one extra line per window.
//
// `LogGate` is not synchronised: its owner serialises the calls (one task owns it, or a lock
// guards it). `SharedLogGate` is the same gate with its own lock and clock, for a failure that
// jobs on many threads report (a broken alert rule, a broken profile match expression).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace corvantis {

template <class Key, class Hash = std::hash<Key>>
class LogGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMaxKeys = 4096;

  explicit LogGate(Clock::duration window = std::chrono::minutes(1), std::size_t max_keys = kDefaultMaxKeys)
      : window_(window), max_keys_(max_keys == 0 ? 1 : max_keys) {}

  // Whether a line for `key` may be logged at `now`: the number of lines of that key (or of the
  // shared slot) suppressed since its last logged one, or nothing when this one is to be
  // suppressed (and is counted).
  std::optional<std::uint64_t> admit(const Key& key, Clock::time_point now) {
    if (auto it = keys_.find(key); it != keys_.end()) return admit_slot(it->second, now);
    if (keys_.size() >= max_keys_) {
      // A key whose window has passed would be logged again anyway; only its count since then
      // is lost, and that count was never reported for a line of its own.
      for (auto it = keys_.begin(); it != keys_.end();)
        it = now - it->second.logged_at >= window_ ? keys_.erase(it) : std::next(it);
    }
    if (keys_.size() < max_keys_) {
      keys_.emplace(key, Slot{now, 0});
      return 0;
    }
    if (!overflow_) {
      overflow_ = Slot{now, 0};
      return 0;
    }
    return admit_slot(*overflow_, now);
  }

  std::size_t tracked() const noexcept { return keys_.size(); }

 private:
  struct Slot {
    Clock::time_point logged_at;
    std::uint64_t suppressed = 0;
  };

  std::optional<std::uint64_t> admit_slot(Slot& slot, Clock::time_point now) {
    if (now - slot.logged_at < window_) {
      ++slot.suppressed;
      return std::nullopt;
    }
    const auto suppressed = slot.suppressed;
    slot = Slot{now, 0};
    return suppressed;
  }

  Clock::duration window_;
  std::size_t max_keys_;
  std::unordered_map<Key, Slot, Hash> keys_;
  std::optional<Slot> overflow_;
};

template <class Key, class Hash = std::hash<Key>>
class SharedLogGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SharedLogGate(Clock::duration window, std::function<Clock::time_point()> now = Clock::now,
                         std::size_t max_keys = LogGate<Key, Hash>::kDefaultMaxKeys)
      : now_(std::move(now)), gate_(window, max_keys) {}

  // As LogGate::admit, at the gate's clock's now.
  std::optional<std::uint64_t> admit(const Key& key) {
    const auto at = now_();
    std::lock_guard lock(mutex_);
    return gate_.admit(key, at);
  }

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  LogGate<Key, Hash> gate_;
};

}  // namespace corvantis
