#include "core/token_bucket.hpp"

#include <cmath>

namespace corvantis {

bool TokenBucket::try_take_at(double rate_per_sec, Clock::time_point now) noexcept {
  double elapsed = 0.0;
  if (now > last_refill_) {
    elapsed = std::chrono::duration<double>(now - last_refill_).count();
  }
  last_refill_ = now;
  double t = tokens_ + elapsed * rate_per_sec;
  // A count that is not a number (an infinite rate times no elapsed time) counts as more
  // than the bucket holds, so it yields a full bucket.
  if (std::isnan(t) || t > capacity_) t = capacity_;
  if (t >= 1.0) {
    tokens_ = t - 1.0;
    return true;
  }
  tokens_ = t;
  return false;
}

}  // namespace corvantis
