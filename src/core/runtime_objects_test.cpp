#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "core/token_bucket.hpp"
#include "core/worker_status.hpp"

namespace corvantis {
namespace runtime_objects_test {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// Runs a script of (time offset, rate, expected grant) against one bucket.
struct Step {
  Clock::duration at;
  double rate;
  bool granted;
};

void run_script(std::uint32_t capacity, std::initializer_list<Step> steps) {
  const auto t0 = Clock::time_point{} + 1000s;
  TokenBucket bucket(capacity, t0);
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(bucket.try_take_at(s.rate, t0 + s.at), s.granted) << "step " << i;
    ++i;
  }
}

TEST(TokenBucket, RefillAndCapacity) {
  // Five in a row, the sixth refused; a second later at 2/s two more, the third refused.
  run_script(5, {{0s, 2.0, true}, {0s, 2.0, true}, {0s, 2.0, true}, {0s, 2.0, true}, {0s, 2.0, true},
                 {0s, 2.0, false}, {1s, 2.0, true}, {1s, 2.0, true}, {1s, 2.0, false}});
  // At 0.5/s an emptied bucket has half a token after one second, a whole one after two.
  run_script(1, {{0s, 0.5, true}, {1s, 0.5, false}, {2s, 0.5, true}});
  // After a long pause it holds at most its capacity.
  run_script(2, {{0s, 1.0, true}, {0s, 1.0, true}, {3600s, 1.0, true}, {3600s, 1.0, true},
                 {3600s, 1.0, false}});
  // Capacity 0 never grants; rate 0 never refills.
  run_script(0, {{0s, 100.0, false}, {10s, 100.0, false}});
  run_script(1, {{0s, 0.0, true}, {100s, 0.0, false}});
}

TEST(TokenBucket, OddRatesAndClockGoingBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An infinite or NaN rate makes the count not a number (inf * 0) or infinite: full bucket.
  run_script(1, {{0s, inf, true}, {0s, inf, true}, {0s, inf, true}});
  run_script(1, {{0s, nan, true}, {0s, nan, true}});
  // A negative rate only drains.
  run_script(3, {{0s, -1.0, true}, {1s, -1.0, true}, {2s, -1.0, false}, {3s, 1.0, false}, {4s, 1.0, true}});
  // A clock reading earlier than the last refill counts as no time passing.
  const auto t0 = Clock::time_point{} + 1000s;
  TokenBucket bucket(1, t0);
  EXPECT_TRUE(bucket.try_take_at(1.0, t0));
  EXPECT_FALSE(bucket.try_take_at(1.0, t0 - 10s));
  EXPECT_EQ(bucket.last_refill(), t0 - 10s);
  EXPECT_TRUE(bucket.try_take_at(1.0, t0 - 9s));
  EXPECT_TRUE(std::isfinite(bucket.tokens()));
}

TEST(WorkerStatusRegistry, BusyIdleAndSnapshot) {
  WorkerStatusRegistry reg;
  reg.mark_idle("metric_poll-0", QueueKind::MetricPoll);
  reg.mark_idle("metric_poll-1", QueueKind::MetricPoll);
  reg.mark_idle("operator_action-0", QueueKind::OperatorAction);
  auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 3u);
  for (const auto& v : snap) {
    EXPECT_FALSE(v.current_job_summary.has_value());
    EXPECT_FALSE(v.started_at.has_value());
  }

  const auto before = std::chrono::system_clock::now();
  reg.mark_busy("metric_poll-0", QueueKind::MetricPoll, "job#41");
  reg.mark_busy("metric_poll-0", QueueKind::MetricPoll, "job#42");
  snap = reg.snapshot();
  auto it = std::find_if(snap.begin(), snap.end(), [](auto& v) { return v.worker_id == "metric_poll-0"; });
  ASSERT_NE(it, snap.end());
  EXPECT_EQ(it->current_job_summary, "job#42");
  ASSERT_TRUE(it->started_at.has_value());
  EXPECT_GE(*it->started_at, before);

  reg.mark_idle("metric_poll-0", QueueKind::MetricPoll);
  snap = reg.snapshot();
  EXPECT_EQ(snap.size(), 3u);
  for (const auto& v : snap) EXPECT_FALSE(v.current_job_summary.has_value()) << v.worker_id;
}

TEST(WorkerStatusRegistry, ConcurrentWritersNeverTearAnEntry) {
  WorkerStatusRegistry reg;
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&reg, w] {
      const std::string id = "dedup-" + std::to_string(w);
      for (int j = 0; j < 2000; ++j) {
        if (j % 2 == 0) reg.mark_busy(id, QueueKind::Dedup, "job#" + std::to_string(j));
        else reg.mark_idle(id, QueueKind::Dedup);
      }
    });
  }
  threads.emplace_back([&reg] {
    for (int j = 0; j < 500; ++j) {
      for (const auto& v : reg.snapshot()) {
        // Busy entries carry both parts, idle entries neither.
        EXPECT_EQ(v.current_job_summary.has_value(), v.started_at.has_value());
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg.snapshot().size(), 8u);
}

}  // namespace runtime_objects_test
}  // namespace corvantis
