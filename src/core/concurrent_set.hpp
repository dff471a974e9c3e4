// A set that any number of tasks and threads use at once without an outer lock: the process's
// "already scheduled" memories (device addresses whose identity chain runs, device ids whose
// poll or reachability chain runs). Shared through a std::shared_ptr; every operation locks
// one short internal mutex and never waits for anything else.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvantis {

template <class T, class Hash = std::hash<T>>
class ConcurrentSet {
 public:
  ConcurrentSet() = default;
  ConcurrentSet(const ConcurrentSet&) = delete;
  ConcurrentSet& operator=(const ConcurrentSet&) = delete;

  // True when the value was not there before (the caller is the one that schedules).
  bool insert(T value) {
    std::lock_guard lock(mutex_);
    return items_.insert(std::move(value)).second;
  }
  // True when the value was there.
  bool erase(const T& value) {
    std::lock_guard lock(mutex_);
    return items_.erase(value) > 0;
  }
  bool contains(const T& value) const {
    std::lock_guard lock(mutex_);
    return items_.contains(value);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return std::vector<T>(items_.begin(), items_.end());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<T, Hash> items_;
};

// Device addresses as text ("10.0.0.5").
using AddressSet = ConcurrentSet<std::string>;
// Device ids.
using DeviceIdSet = ConcurrentSet<boost::uuids::uuid>;

}  // namespace corvantis
