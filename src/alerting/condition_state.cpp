/*
 * Turns observations of alert keys into activations, updates and clears, and keeps the active
 * records in memory. The evaluate calls and evaluate_immediate end in evaluate_impl, which finds
 * the key's entry, records condition changes, judges flapping, and then takes one of two branches
 * depending on whether the entry holds an active alert. Restoring and reinstating put records in,
 * the queries copy them out, and the forget calls remove entries. All of them share the per-device
 * map under one mutex.
 */
#include "alerting/condition_state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "core/durations.hpp"
#include "core/random_uuid.hpp"

namespace corvantis::alerting {

// Every evaluation hashes its key once or twice, so the id is mixed as two words rather than
// byte by byte.
std::size_t AlertKeyHash::operator()(const AlertKey& key) const noexcept {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.device_id.data, 8);
  std::memcpy(&low, key.device_id.data + 8, 8);
  std::uint64_t h = std::hash<std::string_view>()(key.name);
  // Both multipliers are odd, so multiplying modulo 2^64 loses no information. The rotation
  // between the steps keeps the two products from being combined at matching bit positions.
  h = std::rotl(h ^ (high * 0x9E3779B97F4A7C15ull), 29) ^ (low * 0xC2B2AE3D27D4EB4Full);
  // An absent row key hashes apart from an empty one.
  if (key.row_key) h = std::rotl(h, 17) ^ (std::hash<std::string_view>()(*key.row_key) + 0x165667B19E3779F9ull);
  return static_cast<std::size_t>(h);
}

std::size_t AlertStateStore::DeviceHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, id.data, 8);
  std::memcpy(&low, id.data + 8, 8);
  return static_cast<std::size_t>(std::rotl(high * 0x9E3779B97F4A7C15ull, 31) ^ low);
}

AlertKey key_of(const Alert& alert) { return AlertKey{alert.device_id, alert.name, alert.row_key}; }

// The cap is 100 × 366 × 86,400 = 3,162,240,000 seconds, or about 3.16e18 ns. Twice that is about
// 6.32e18, still below the signed 64-bit limit of about 9.22e18.
Duration seconds_duration(std::uint64_t seconds) noexcept {
  // A hundred years is far beyond any delay or interval an operator means, and doubling it or
  // subtracting it from a time point stays well inside the nanosecond range.
  constexpr std::uint64_t kMax = 100ull * 366 * 24 * 3600;
  return duration_within<std::chrono::seconds>(seconds, 0, kMax);
}

EvaluationOutcome AlertStateStore::evaluate(Observation o, const AlertTiming& timing, TimePoint now) {
  // The key is copied before `o` is moved, because the move may leave the name and row key empty.
  const AlertKey key{o.device_id, o.name, o.row_key};
  return evaluate(key, std::move(o), timing, now);
}

// `key` must match the observation's device, name and row key: the entry is found by `key`, but a
// new record takes its identity from the observation.
EvaluationOutcome AlertStateStore::evaluate(const AlertKey& key, Observation o, const AlertTiming& timing,
                                            TimePoint now) {
  return evaluate_impl(key, std::move(o), timing, now, Deferred{});
}

EvaluationOutcome AlertStateStore::evaluate_impl(const AlertKey& key, Observation o, const AlertTiming& timing,
                                                 TimePoint now, const Deferred& deferred) {
  std::unique_lock lock(mutex_);
  auto& entries = devices_[key.device_id];
  auto it = entries.find(key);
  if (it == entries.end()) it = entries.emplace(key, AlertKeyState{}).first;
  // With no active alert and a false condition the outcome is Nothing, so no message is made and
  // the lock stays held. Otherwise the message is ready before a branch below uses it.
  if (deferred.message != nullptr && (it->second.active || o.condition)) {
    // The outcome may carry the message: make it without holding the lock, then look again,
    // since another evaluation of the key may have run meanwhile.
    lock.unlock();
    o.message = deferred.message(deferred.message_context);
    lock.lock();
    // The earlier reference and iterator may dangle by now: a forget call can have erased the
    // entry, or the whole device, while the lock was free.
    auto& again = devices_[key.device_id];
    it = again.find(key);
    if (it == again.end()) it = again.emplace(key, AlertKeyState{}).first;
  }
  auto& entry = it->second;
  const auto unchanged = deferred.unchanged;
  const auto unchanged_context = deferred.unchanged_context;

  // Transition recording: a clear-only observation counts as false; nothing definite, nothing
  // recorded.
  if (o.condition || o.clear_condition) {
    const bool observed = o.condition;
    // The first definite observation has nothing to differ from and adds no change. True, true,
    // false records one time, that of the third observation.
    if (entry.last_observed && *entry.last_observed != observed) entry.transitions.push_back(now);
    entry.last_observed = observed;
  }

  bool flapping = false;
  if (timing.flap_window <= Duration::zero() || timing.flap_threshold == 0) {
    entry.transitions.clear();
  } else {
    // Entries exactly one window old stay.
    const auto kept = std::find_if(entry.transitions.begin(), entry.transitions.end(),
                                   [&](TimePoint t) { return !(now - t > timing.flap_window); });
    // Times are kept oldest first, so those before the first one still in the window have expired.
    // With a 300 s window and changes at 10, 20 and 30, a call at 311 sees ages 301, 291 and 281
    // and drops only the first.
    entry.transitions.erase(entry.transitions.begin(), kept);
    flapping = !entry.transitions.empty() && entry.transitions.size() >= timing.flap_threshold;
  }
  std::optional<std::string> reason;
  if (flapping) reason = std::string(kFlapText);

  if (!entry.active) {
    if (!o.condition) {
      // Even an indefinite observation ends the wait, so the condition has to be seen without a
      // break for the whole delay.
      entry.pending_since.reset();
      return EvaluationOutcome::nothing();
    }
    if (!entry.pending_since) entry.pending_since = now;
    // The delay is met at equality: with 60 s counted from 0, a call at 30 gives Nothing and one
    // at 60 activates. A zero delay compares 0 < 0 and activates at once.
    if (now - *entry.pending_since < timing.activate_after) return EvaluationOutcome::nothing();
    entry.pending_since.reset();
    Alert a;
    a.id = random_uuid();
    a.device_id = o.device_id;
    a.device_ip = std::move(o.device_ip);
    a.name = std::move(o.name);
    a.row_key = std::move(o.row_key);
    a.level = o.level;
    a.message = std::move(o.message);
    a.facts = std::move(o.facts);
    a.state = alerts::AlertState::Active;
    a.first_seen = now;
    a.last_seen = now;
    a.flapping = flapping;
    a.suppression_reason = std::move(reason);
    // The store keeps a copy, made before `a` is moved into the outcome.
    entry.active = std::make_unique<Alert>(a);
    entry.clear_pending_since.reset();
    return EvaluationOutcome{EvaluationOutcome::Kind::Activated, std::move(a)};
  }

  Alert& active = *entry.active;
  // These fields are refreshed before `unchanged` is asked, so it judges the current record, and
  // the stored one is up to date even when the outcome is Nothing. The level, facts and first_seen
  // stay as activated.
  active.last_seen = now;
  active.message = std::move(o.message);
  active.flapping = flapping;
  active.suppression_reason = std::move(reason);
  const auto still_active = [&] {
    if (unchanged != nullptr && unchanged(unchanged_context, active)) return EvaluationOutcome::nothing();
    return EvaluationOutcome{EvaluationOutcome::Kind::StillActive, active};
  };
  // Only the clear flag counts here, so an observation with both flags set moves an active alert
  // towards clearing, while for an inactive key it counts towards activation.
  if (!o.clear_condition) {
    entry.clear_pending_since.reset();
    return still_active();
  }
  if (!entry.clear_pending_since) entry.clear_pending_since = now;
  if (now - *entry.clear_pending_since < timing.clear_after) return still_active();
  // `active` refers to the record that entry.active owns, so the record is moved out before the
  // pointer is reset.
  Alert cleared = std::move(active);
  entry.active.reset();
  // The run of clear observations ends with the alert.
  entry.clear_pending_since.reset();
  cleared.state = alerts::AlertState::Cleared;
  cleared.cleared_at = now;
  cleared.auto_clear_reason = o.auto_clear_reason;
  return EvaluationOutcome{EvaluationOutcome::Kind::Cleared, std::move(cleared)};
}

EvaluationOutcome AlertStateStore::evaluate_immediate(Observation observation, Duration clear_after, TimePoint now) {
  AlertTiming timing;
  timing.clear_after = clear_after;
  return evaluate(std::move(observation), timing, now);
}

std::vector<Alert> AlertStateStore::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<Alert> out;
  for (const auto& [device, entries] : devices_) {
    for (const auto& [key, entry] : entries) {
      if (entry.active) out.push_back(*entry.active);
    }
  }
  return out;
}

void AlertStateStore::restore(const Alert& alert) {
  if (alert.state != alerts::AlertState::Active) return;
  std::lock_guard lock(mutex_);
  AlertKeyState fresh;
  fresh.active = std::make_unique<Alert>(alert);
  // The fresh state has no last observation, so the first evaluation after a restore records no
  // condition change, whatever it sees.
  devices_[alert.device_id].insert_or_assign(key_of(alert), std::move(fresh));
}

std::vector<Alert> AlertStateStore::active_for_rule(const Uuid& device_id, std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Alert> out;
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return out;
  for (const auto& [key, entry] : device->second) {
    if (entry.active && key.name == name) out.push_back(*entry.active);
  }
  return out;
}

std::vector<Alert> AlertStateStore::vanished_rows(const Uuid& device_id, std::string_view name,
                                                  std::span<const std::string> present_rows) const {
  // The present rows by hash, so each look-up compares integers and only a hash match compares
  // text; cheaper than sorting the texts, which a table's numeric indexes never come in.
  const std::hash<std::string_view> hash;
  std::vector<std::pair<std::size_t, std::string_view>> present;
  present.reserve(present_rows.size());
  for (const auto& row : present_rows) present.emplace_back(hash(row), row);
  std::sort(present.begin(), present.end());
  const auto is_present = [&](std::string_view row) {
    const std::size_t h = hash(row);
    // Pairs sort by hash and then text, and an empty view sorts before any other, so the search
    // lands on the first row with this hash. The loop then walks through any collisions.
    for (auto it = std::lower_bound(present.begin(), present.end(), std::pair{h, std::string_view()});
         it != present.end() && it->first == h; ++it)
      if (it->second == row) return true;
    return false;
  };

  std::lock_guard lock(mutex_);
  std::vector<Alert> out;
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return out;
  for (const auto& [key, entry] : device->second) {
    if (!entry.active || key.name != name) continue;
    const auto& row_key = entry.active->row_key;
    if (row_key && is_present(*row_key)) continue;
    out.push_back(*entry.active);
  }
  return out;
}

std::vector<Alert> AlertStateStore::active_for_device(const Uuid& device_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Alert> out;
  const auto device = devices_.find(device_id);
  if (device == devices_.end()) return out;
  for (const auto& [key, entry] : device->second) {
    if (entry.active) out.push_back(*entry.active);
  }
  return out;
}

void AlertStateStore::forget(const AlertKey& key) {
  std::lock_guard lock(mutex_);
  const auto device = devices_.find(key.device_id);
  if (device == devices_.end()) return;
  device->second.erase(key);
  // A device's map goes with its last key, so forgotten devices leave nothing behind in the outer
  // map.
  if (device->second.empty()) devices_.erase(device);
}

void AlertStateStore::forget_device(const Uuid& device_id) {
  std::lock_guard lock(mutex_);
  devices_.erase(device_id);
}

bool AlertStateStore::forget_if_active(const AlertKey& key, const Uuid& alert_id) {
  std::lock_guard lock(mutex_);
  const auto device = devices_.find(key.device_id);
  if (device == devices_.end()) return false;
  const auto it = device->second.find(key);
  if (it == device->second.end() || !it->second.active || it->second.active->id != alert_id) return false;
  device->second.erase(it);
  if (device->second.empty()) devices_.erase(device);
  return true;
}

void AlertStateStore::reinstate(Alert alert) {
  alert.state = alerts::AlertState::Active;
  alert.cleared_at.reset();
  alert.auto_clear_reason.reset();
  std::lock_guard lock(mutex_);
  auto& entry = devices_[alert.device_id][key_of(alert)];
  // A newer activation wins and the old record is dropped. Otherwise both timers start over, so a
  // clear delay has to run in full again before the next clear.
  if (entry.active) return;
  entry.pending_since.reset();
  entry.clear_pending_since.reset();
  entry.active = std::make_unique<Alert>(std::move(alert));
}

std::size_t AlertStateStore::size() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Idle entries count too, so this can exceed the number of active alerts.
  for (const auto& [device, entries] : devices_) n += entries.size();
  return n;
}

}  // namespace corvantis::alerting
