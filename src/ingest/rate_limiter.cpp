/*
 * Decides for each datagram whether its sender may pass, by finding or creating that address's
 * token bucket. The address becomes a fixed-size key, the key's hash picks a shard, and the bucket
 * is used under that shard's lock. The table-wide count is summed from per-shard atomics without
 * locking. A known address skips the size check; a new one may first trigger a sweep of the
 * shards.
 */
#include "ingest/rate_limiter.hpp"

#include <mutex>


namespace corvantis::ingest {

std::size_t SourceRateLimiter::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a over the address: keys come from the socket and the table is bounded, so a
  // keyed hash buys nothing the bound does not already give.
  std::uint64_t h = k.v6 ? 0xcbf29ce484222325ull ^ 0x5a : 0xcbf29ce484222325ull;
  for (auto b : k.bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

SourceRateLimiter::Key SourceRateLimiter::key_of(const boost::asio::ip::address& a) noexcept {
  Key k;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) k.bytes[i] = b[i];
  } else {
    k.v6 = true;
    k.bytes = a.to_v6().to_bytes();
  }
  return k;
}

std::size_t SourceRateLimiter::tracked() const noexcept {
  std::size_t n = 0;
  for (const auto& s : shards_) n += s.size.load(std::memory_order_relaxed);
  return n;
}

bool SourceRateLimiter::tracks(const boost::asio::ip::address& source) const {
  const Key key = key_of(source);
  const Shard& shard = shards_[(KeyHash{}(key) >> 7) % kShards];
  std::shared_lock lock(shard.mutex);
  return shard.buckets.contains(key);
}

void SourceRateLimiter::evict_idle(Clock::time_point now) {
  const auto cutoff = now - kIdleEviction;
  for (auto& s : shards_) {
    std::unique_lock lock(s.mutex);
    // The comparisons are strict: an address last seen exactly 300 s ago stays, at 301 s it goes.
    if (s.oldest >= cutoff) continue;
    auto oldest = Clock::time_point::max();
    for (auto it = s.buckets.begin(); it != s.buckets.end();) {
      if (it->second.last_refill() < cutoff) {
        it = s.buckets.erase(it);
      } else {
        oldest = std::min(oldest, it->second.last_refill());
        ++it;
      }
    }
    s.oldest = oldest;
    s.size.store(s.buckets.size(), std::memory_order_relaxed);
  }
}

bool SourceRateLimiter::allow_at(const boost::asio::ip::address& source, Clock::time_point now) {
  const Key key = key_of(source);
  const std::size_t h = KeyHash{}(key);
  Shard& shard = shards_[(h >> 7) % kShards];
  {
    std::unique_lock lock(shard.mutex);
    if (auto it = shard.buckets.find(key); it != shard.buckets.end()) return it->second.try_take_at(rate_, now);
  }
  // The lock is released by now because evict_idle locks the shards in turn, this one included,
  // and the mutex is not recursive.
  if (tracked() >= kMaxTracked) {
    evict_idle(now);
    if (tracked() >= kMaxTracked) return false;
  }
  std::unique_lock lock(shard.mutex);
  // Another thread may have added the same key between the two locks; try_emplace then keeps that
  // bucket and its spent tokens.
  auto [it, inserted] = shard.buckets.try_emplace(key, rate_, now);
  if (inserted) {
    shard.size.store(shard.buckets.size(), std::memory_order_relaxed);
    shard.oldest = std::min(shard.oldest, now);
  }
  return it->second.try_take_at(rate_, now);
}

}  // namespace corvantis::ingest
