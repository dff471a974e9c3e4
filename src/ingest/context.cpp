/*
 * Guards the per-device slots and the compiled patterns with a mutex each. Callers receive shared
 * pointers, so they go on using an entry after the mutex is released.
 */
#include "ingest/context.hpp"

namespace corvantis::ingest {

std::shared_ptr<DeviceSlot> DeviceLocks::slot(const devices::Uuid& device_id) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[device_id];
  if (!slot) slot = std::make_shared<DeviceSlot>();
  return slot;
}

std::shared_ptr<const re2::RE2> PatternCache::find(const std::string& pattern) const {
  std::shared_lock lock(mutex_);
  auto it = patterns_.find(pattern);
  return it == patterns_.end() ? nullptr : it->second;
}

void PatternCache::insert(const std::string& pattern, std::shared_ptr<const re2::RE2> compiled) {
  std::unique_lock lock(mutex_);
  // When two threads compile the same text, the later insert replaces the entry; earlier holders
  // keep theirs.
  patterns_.insert_or_assign(pattern, std::move(compiled));
}

}  // namespace corvantis::ingest
