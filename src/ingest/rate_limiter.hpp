// The per-source rate limit of the trap and syslog listeners: one token bucket per sending IP
// address (the port does not count, and an IPv4-mapped IPv6 address is its own key), holding
// `rate` tokens and refilled at `rate` per second. The table of addresses is bounded: a new
// address arriving while it is full first makes every address idle for more than 300 seconds
// go, and is refused when that frees nothing.
//
// Each listener has its own limiter. `allow` never awaits and may be called from any thread;
// the table is split into independently locked shards.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "core/token_bucket.hpp"

namespace corvantis::ingest {

class SourceRateLimiter {
 public:
  using Clock = TokenBucket::Clock;
  static constexpr std::size_t kMaxTracked = 65536;
  static constexpr std::chrono::seconds kIdleEviction{300};

  explicit SourceRateLimiter(std::uint32_t rate) : rate_(rate) {}
  SourceRateLimiter(const SourceRateLimiter&) = delete;
  SourceRateLimiter& operator=(const SourceRateLimiter&) = delete;

  // True when the datagram may pass on to ingest. A refused datagram also counts as activity.
  bool allow(const boost::asio::ip::address& source) { return allow_at(source, Clock::now()); }
  bool allow_at(const boost::asio::ip::address& source, Clock::time_point now);

  std::size_t tracked() const noexcept;
  bool tracks(const boost::asio::ip::address& source) const;
  std::uint32_t rate() const noexcept { return rate_; }

 private:
  struct Key {
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, TokenBucket, KeyHash> buckets;
    std::atomic<std::size_t> size{0};
    // Never later than the earliest last_refill of the shard's entries, so a scan that could
    // evict nothing is skipped; exact again after each scan.
    Clock::time_point oldest = Clock::time_point::max();
  };
  static constexpr std::size_t kShards = 64;

  static Key key_of(const boost::asio::ip::address& a) noexcept;
  void evict_idle(Clock::time_point now);

  std::uint32_t rate_;
  std::array<Shard, kShards> shards_;
};

}  // namespace corvantis::ingest
