// The alert engine's in-memory condition state: per alert key (device, alert name, row key)
// what the last evaluations observed, the activation or clear waiting for its delay, the recent
// condition changes (flap detection) and the alert currently active for the key.
//
// One `AlertStateStore` exists per process, created empty at start-up and filled from the
// alert store before any worker runs. It is shared by the alert evaluation workers, the
// incident list, the alert close and delete handlers and the device deletion. One std::mutex
// guards the map; every operation holds it only for its own synchronous body (no I/O, no
// waiting, never across a co_await), so the object may be used from any number of threads and
// coroutines at once. Nothing here reads the clock: callers pass `now`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alerts/alert.hpp"

namespace corvantis::alerting {

using alerts::Alert;
using alerts::AlertLevel;
using alerts::AutoClearReason;
using alerts::TimePoint;
using alerts::Uuid;
using Duration = std::chrono::nanoseconds;

// The suppression reason of a flapping alert.
inline constexpr std::string_view kFlapText = "Подавлено: слишком много переключений за заданное окно";

// An absent row key and an empty one are different keys.
struct AlertKey {
  Uuid device_id{};
  std::string name;
  std::optional<std::string> row_key;
  friend bool operator==(const AlertKey&, const AlertKey&) = default;
};

struct AlertKeyHash {
  std::size_t operator()(const AlertKey& key) const noexcept;
};

AlertKey key_of(const Alert& alert);

struct AlertKeyState {
  // Condition changes, oldest first. A vector, not a deque: most keys never flap and keep it
  // empty, and an empty vector holds no memory where a deque holds a block per key.
  std::vector<TimePoint> transitions;
  // Behind a pointer: most keys of a device have no active alert (a device that answers has
  // none at all), and an empty pointer costs 8 bytes where an empty optional record costs the
  // whole record, for every key of every device.
  std::unique_ptr<Alert> active;
  std::optional<TimePoint> clear_pending_since;
  std::optional<TimePoint> pending_since;
  std::optional<bool> last_observed;
};

// A zero delay acts on the first observation; a window or threshold of 0 switches flap
// detection off.
struct AlertTiming {
  Duration activate_after{0};
  Duration clear_after{0};
  Duration flap_window{0};
  std::uint32_t flap_threshold = 0;
};

// Whole seconds as a duration, bounded so that no later arithmetic overflows.
Duration seconds_duration(std::uint64_t seconds) noexcept;

struct EvaluationOutcome {
  enum class Kind : std::uint8_t { Nothing, Activated, Cleared, StillActive };
  Kind kind = Kind::Nothing;
  std::optional<Alert> alert;  // a copy; absent only for Nothing

  static EvaluationOutcome nothing() { return {}; }
};

// One observation of one alert key. Both booleans false means nothing definite was seen.
struct Observation {
  Uuid device_id{};
  std::string device_ip;
  std::string name;
  std::optional<std::string> row_key;
  AlertLevel level = AlertLevel::Info;  // used only when a record is created
  std::string message;
  std::optional<json::Value> facts;  // used only when a record is created
  bool condition = false;
  bool clear_condition = false;
  std::optional<AutoClearReason> auto_clear_reason;  // written into the record it clears
};

class AlertStateStore {
 public:
  AlertStateStore() = default;
  AlertStateStore(const AlertStateStore&) = delete;
  AlertStateStore& operator=(const AlertStateStore&) = delete;

  EvaluationOutcome evaluate(Observation observation, const AlertTiming& timing, TimePoint now);
  // The same for a caller that already holds the observation's key.
  EvaluationOutcome evaluate(const AlertKey& key, Observation observation, const AlertTiming& timing, TimePoint now);
  // The same for an evaluation that has no use for a still-active record that `unchanged`
  // (called with the record, under the store's lock, so it must not call back into the store)
  // says is stored as it stands: that outcome is Nothing, and the record is not copied.
  // The observation's message is left empty and made by `message()` only when the outcome can
  // carry it (the key has an active alert, or its condition holds); it is made outside the lock.
  template <class Message, class Unchanged>
  EvaluationOutcome evaluate_unless_unchanged(const AlertKey& key, Observation observation, const AlertTiming& timing,
                                              TimePoint now, const Message& message, const Unchanged& unchanged) {
    Deferred d;
    d.unchanged = [](const void* f, const Alert& a) {
      return static_cast<bool>((*static_cast<const Unchanged*>(f))(a));
    };
    d.unchanged_context = &unchanged;
    d.message = [](const void* f) { return std::string((*static_cast<const Message*>(f))()); };
    d.message_context = &message;
    return evaluate_impl(key, std::move(observation), timing, now, d);
  }
  // No activation delay and no flap detection (the built-in alerts).
  EvaluationOutcome evaluate_immediate(Observation observation, Duration clear_after, TimePoint now);

  // Copies of every active record, in no defined order.
  std::vector<Alert> snapshot() const;
  // An active alert replaces whatever its key had (timers and transitions included); any other
  // alert is dropped.
  void restore(const Alert& alert);
  std::vector<Alert> active_for_rule(const Uuid& device_id, std::string_view name) const;
  // The active alerts of a row rule whose row is not among `present_rows` (any order, repeats
  // allowed): the rows that vanished from the table. Alerts without a row key count as vanished.
  std::vector<Alert> vanished_rows(const Uuid& device_id, std::string_view name,
                                   std::span<const std::string> present_rows) const;
  std::vector<Alert> active_for_device(const Uuid& device_id) const;
  void forget(const AlertKey& key);
  void forget_device(const Uuid& device_id);

  // Removes the key's entry only while its active record is the alert `alert_id`: closing or
  // deleting an older alert of a key never drops the newer alert that is active for it.
  // Answers whether the entry went.
  bool forget_if_active(const AlertKey& key, const Uuid& alert_id);
  // Puts a cleared record back as the key's active one when the key has none (its store write
  // failed), so the next clear observation clears and writes it again. Transitions stay.
  void reinstate(Alert alert);

  std::size_t size() const;

 private:
  struct DeviceHash {
    std::size_t operator()(const Uuid& id) const noexcept;
  };
  using DeviceEntries = std::unordered_map<AlertKey, AlertKeyState, AlertKeyHash>;
  struct Deferred {
    bool (*unchanged)(const void*, const Alert&) = nullptr;
    const void* unchanged_context = nullptr;
    std::string (*message)(const void*) = nullptr;  // none: the observation carries its message
    const void* message_context = nullptr;
  };

  EvaluationOutcome evaluate_impl(const AlertKey& key, Observation o, const AlertTiming& timing, TimePoint now,
                                  const Deferred& deferred);

  // Every evaluation asks for its device's keys, so the keys are kept per device: a look-up
  // costs the device's own keys, not the whole fleet's.
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, DeviceEntries, DeviceHash> devices_;
};

}  // namespace corvantis::alerting
