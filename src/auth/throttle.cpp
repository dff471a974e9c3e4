/*
 * Limits login attempts with token buckets and works out which address an attempt counts against.
 * An attempt draws on two buckets, one for the address and one for the username together with the
 * address, and passes only if both allow it. Buckets are spread over shards with a mutex each, so
 * attempts on different shards do not wait for each other. They are created on first use and stay
 * until reset or pruning removes them.
 */
#include "auth/throttle.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/siphash.hpp"

namespace corvantis::auth {

namespace {

// The view points into the address passed in and must not outlive it.
std::string_view addr_bytes(const bootstrap::IpAddr& a) noexcept {
  return {reinterpret_cast<const char*>(a.bytes.data()), a.size()};
}

bool trusted(const std::vector<bootstrap::IpAddr>& list, const bootstrap::IpAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

std::string_view trim_blanks(std::string_view s) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::size_t LoginRateLimiter::Hasher::operator()(const bootstrap::IpAddr& a) const noexcept {
  // The family is part of the key: an IPv4 address and its IPv4-mapped form are different.
  std::string buf(1, a.v6 ? '6' : '4');
  buf.append(addr_bytes(a));
  return siphash13(process_sip_key(), buf);
}

std::size_t LoginRateLimiter::Hasher::operator()(const PairKey& k) const noexcept {
  // The name is a digest of fixed length, so the family byte and address after it always start at
  // the same place and two different keys cannot run together into the same bytes.
  std::string buf(reinterpret_cast<const char*>(k.name.data()), k.name.size());
  buf += k.addr.v6 ? '6' : '4';
  buf.append(addr_bytes(k.addr));
  return siphash13(process_sip_key(), buf);
}

LoginRateLimiter::LoginRateLimiter(bootstrap::LoginRateLimitConfig config) : config_(std::move(config)) {}

LoginRateLimiter::PairKey LoginRateLimiter::pair_key(std::string_view username, const bootstrap::IpAddr& addr) {
  // Hashing gives each key the same small size, however long the submitted username is.
  PairKey key{};
  unsigned int len = 0;
  if (EVP_Digest(username.data(), username.size(), key.name.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw Error("login throttle: SHA-256 failed");
  }
  key.addr = addr;
  return key;
}

template <class Key>
bool LoginRateLimiter::take(std::array<Shard<Key>, kShards>& shards, const Key& key, std::uint32_t capacity,
                            double rate, Clock::time_point now) {
  const std::size_t h = Hasher{}(key);
  auto& shard = shards[h % kShards];
  // Held until the token is taken, so two attempts with the same key cannot both spend the last
  // one.
  std::lock_guard lock(shard.mutex);
  auto it = shard.buckets.find(key);
  if (it == shard.buckets.end()) it = shard.buckets.emplace(key, TokenBucket(capacity, now)).first;
  return it->second.try_take_at(rate, now);
}

bool LoginRateLimiter::check_at(std::string_view username, const bootstrap::IpAddr& addr, Clock::time_point now) {
  const bool by_addr = take(ip_buckets_, addr, config_.burst_capacity, config_.refill_per_sec, now);
  const bool by_pair =
      take(user_buckets_, pair_key(username, addr), config_.burst_capacity, config_.refill_per_sec, now);
  // Both buckets are drawn on before this test; joining the calls with && would spare the second
  // whenever the first refuses.
  return by_addr && by_pair;
}

// Forgets only the pair's bucket, and the next attempt starts a new one. The address bucket keeps
// what it has spent. An unknown pair is no error.
void LoginRateLimiter::reset(std::string_view username, const bootstrap::IpAddr& addr) {
  const auto key = pair_key(username, addr);
  auto& shard = user_buckets_[Hasher{}(key) % kShards];
  std::lock_guard lock(shard.mutex);
  shard.buckets.erase(key);
}

void LoginRateLimiter::prune_at(std::chrono::nanoseconds max_idle, Clock::time_point now) {
  auto sweep = [&](auto& shards) {
    for (auto& shard : shards) {
      std::lock_guard lock(shard.mutex);
      // A bucket idle for exactly max_idle is dropped too.
      std::erase_if(shard.buckets, [&](const auto& entry) { return now - entry.second.last_refill() >= max_idle; });
    }
  };
  sweep(user_buckets_);
  sweep(ip_buckets_);
}

// Shards are locked one after another, so under concurrent use the sum is not a snapshot of one
// moment.
std::size_t LoginRateLimiter::size() const {
  std::size_t n = 0;
  auto count = [&](const auto& shards) {
    for (const auto& shard : shards) {
      std::lock_guard lock(shard.mutex);
      n += shard.buckets.size();
    }
  };
  count(user_buckets_);
  count(ip_buckets_);
  return n;
}

bootstrap::IpAddr client_ip(const LoginRateLimiter& limiter, const bootstrap::IpAddr& peer,
                            std::optional<std::string_view> forwarded_for) {
  const auto& proxies = limiter.config().trusted_proxy_ips;
  // Any client can send this header, so it counts only when the direct peer is a configured proxy.
  if (proxies.empty() || !trusted(proxies, peer) || !forwarded_for) return peer;
  std::vector<bootstrap::IpAddr> parsed;
  std::string_view rest = *forwarded_for;
  for (;;) {
    const auto comma = rest.find(',');
    if (auto a = bootstrap::parse_ip_addr(trim_blanks(rest.substr(0, comma)))) parsed.push_back(*a);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parsed.empty()) return peer;
  // Proxies append on the right, so the walk starts there and stops at the first address that is
  // no configured proxy. With proxies P and Q, peer P and the header "C, Q", Q is skipped and C
  // returned.
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    if (!trusted(proxies, *it)) return *it;
  }
  // Every entry was a configured proxy, so the leftmost, farthest one is used.
  return parsed.front();
}

}  // namespace corvantis::auth
