// A token bucket with a fractional count, refilled by elapsed monotonic time on every take.
// It has no lock: its owner holds exclusive access while calling try_take.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvantis {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TokenBucket(std::uint32_t capacity) : TokenBucket(capacity, Clock::now()) {}
  TokenBucket(std::uint32_t capacity, Clock::time_point now)
      : tokens_(capacity), capacity_(capacity), last_refill_(now) {}

  // Refills at `rate_per_sec` for the time since the last call, then takes one token if a
  // whole one is there.
  bool try_take(double rate_per_sec) { return try_take_at(rate_per_sec, Clock::now()); }
  // The same with the clock reading supplied by the caller.
  bool try_take_at(double rate_per_sec, Clock::time_point now) noexcept;

  double tokens() const noexcept { return tokens_; }
  double capacity() const noexcept { return capacity_; }
  Clock::time_point last_refill() const noexcept { return last_refill_; }

 private:
  double tokens_;
  double capacity_;
  Clock::time_point last_refill_;
};

}  // namespace corvantis
