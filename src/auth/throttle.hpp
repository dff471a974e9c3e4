// Login throttling: a token bucket per client address and one per (user name, address) pair;
// an attempt goes ahead only when both give a token.
//
// One `LoginRateLimiter` is built at start-up and shared by every login and the periodic
// sweep; it is safe for concurrent use. Each map is split into shards under their own locks:
// a check locks one shard for one bucket update and never holds two shard locks at once.
// Keys are hashed with a per-process random key, and the pair map keys on a fixed-size digest
// of the user name, so memory per bucket is bounded however long the names sent are.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "bootstrap/config.hpp"
#include "bootstrap/ip.hpp"
#include "core/token_bucket.hpp"

namespace corvantis::auth {

class LoginRateLimiter {
 public:
  using Clock = TokenBucket::Clock;

  explicit LoginRateLimiter(bootstrap::LoginRateLimitConfig config);
  LoginRateLimiter(const LoginRateLimiter&) = delete;
  LoginRateLimiter& operator=(const LoginRateLimiter&) = delete;

  const bootstrap::LoginRateLimitConfig& config() const noexcept { return config_; }

  // Charges the address's bucket and the pair's bucket (both, always; new buckets start
  // full) and answers whether both gave a token.
  bool check(std::string_view username, const bootstrap::IpAddr& addr) { return check_at(username, addr, Clock::now()); }
  bool check_at(std::string_view username, const bootstrap::IpAddr& addr, Clock::time_point now);
  // Forgets the pair's bucket; the address's bucket keeps its charge.
  void reset(std::string_view username, const bootstrap::IpAddr& addr);
  // Drops every bucket untouched for at least `max_idle`.
  void prune(std::chrono::nanoseconds max_idle) { prune_at(max_idle, Clock::now()); }
  void prune_at(std::chrono::nanoseconds max_idle, Clock::time_point now);

  // Buckets held (both maps), for tests and diagnostics.
  std::size_t size() const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct PairKey {
    Digest name;
    bootstrap::IpAddr addr;
    friend bool operator==(const PairKey&, const PairKey&) = default;
  };
  struct Hasher {
    std::size_t operator()(const bootstrap::IpAddr& a) const noexcept;
    std::size_t operator()(const PairKey& k) const noexcept;
  };
  template <class Key>
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Key, TokenBucket, Hasher> buckets;
  };
  static constexpr std::size_t kShards = 16;

  template <class Key>
  static bool take(std::array<Shard<Key>, kShards>& shards, const Key& key, std::uint32_t capacity, double rate,
                   Clock::time_point now);
  static PairKey pair_key(std::string_view username, const bootstrap::IpAddr& addr);

  bootstrap::LoginRateLimitConfig config_;
  std::array<Shard<bootstrap::IpAddr>, kShards> ip_buckets_;
  std::array<Shard<PairKey>, kShards> user_buckets_;
};

// The address a login is throttled under: the peer, unless the peer is a trusted proxy, in
// which case `x-forwarded-for` is walked from the right to the first address that is not a
// trusted proxy (all trusted: the left-most; none parses: the peer). `forwarded_for` is the
// first header's value, none when absent or not visible ASCII.
bootstrap::IpAddr client_ip(const LoginRateLimiter& limiter, const bootstrap::IpAddr& peer,
                            std::optional<std::string_view> forwarded_for);

}  // namespace corvantis::auth
