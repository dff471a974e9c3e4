// Timing helpers of the recurring job chains. Plain functions, safe from any thread.
#pragma once

#include <chrono>

namespace corvantis::queue {

// The interval plus a uniform draw of 0 to interval/10 whole milliseconds (at least 0 to 1 ms),
// so chains started together drift apart instead of hitting devices and the database in step.
// The draw comes from a generator of the calling thread. A negative interval counts as zero;
// the sum saturates at the largest representable duration.
std::chrono::nanoseconds jittered_interval(std::chrono::nanoseconds interval);

}  // namespace corvantis::queue
