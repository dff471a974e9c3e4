/*
 * Sorts the part times of ended jobs into logarithmic buckets and periodically logs a median and
 * 99th percentile per part. `add` takes no lock: it bumps relaxed counters, then one caller wins
 * the report slot and runs `report` inline. Reading empties the counters, so a job added meanwhile
 * may be split between two reports.
 */
#include "queue/job_turn.hpp"

#include <cmath>

#include "logging/log.hpp"

namespace corvantis::queue {

namespace {

constexpr auto kReportEvery = std::chrono::seconds(10);
// Four buckets per doubling of microseconds: a figure read back is within 10 % of the truth.
constexpr double kBucketsPerDoubling = 4;

std::size_t bucket_of(std::chrono::steady_clock::duration d, std::size_t buckets) noexcept {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  // Keeps log2 from going negative or infinite, which the cast to an unsigned index could not
  // hold.
  if (us <= 1) return 0;
  // 1000 us gives 39.86, so bucket 40, which `bucket_us` reads back as 939.
  const auto b = static_cast<std::size_t>(std::log2(us) * kBucketsPerDoubling) + 1;
  return b < buckets ? b : buckets - 1;
}

// The middle of a bucket, in microseconds.
std::uint64_t bucket_us(std::size_t b) noexcept {
  if (b == 0) return 0;
  return static_cast<std::uint64_t>(std::exp2((static_cast<double>(b) - 0.5) / kBucketsPerDoubling));
}

}  // namespace

void JobTimes::add(QueueKind kind, const JobPartTimes& parts) noexcept {
  for (std::size_t p = 0; p < kJobPartCount; ++p)
    counts_[p][bucket_of(parts[p], kBuckets)].fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t due = next_report_.load(std::memory_order_relaxed);
  if (now < due) return;
  // Counted from now, not from `due`, so an idle pool does not catch up on missed reports.
  const std::int64_t next = now + std::chrono::steady_clock::duration(kReportEvery).count();
  // One job of the pool reports; the others go on.
  if (!next_report_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  // The first job only starts the clock.
  if (due != 0) report(kind);
}

void JobTimes::report(QueueKind kind) noexcept {
  std::array<std::array<std::uint64_t, 2>, kJobPartCount> quantiles{};
  std::uint64_t jobs = 0;
  for (std::size_t p = 0; p < kJobPartCount; ++p) {
    std::array<std::uint32_t, kBuckets> taken{};
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      // Read and reset in one step, so no concurrent count is lost.
      taken[b] = counts_[p][b].exchange(0, std::memory_order_relaxed);
      total += taken[b];
    }
    // Each job adds one count to every part, so the first part's total is the number of jobs.
    if (p == 0) jobs = total;
    const std::array<double, 2> at{0.5, 0.99};
    for (std::size_t q = 0; q < 2; ++q) {
      // Of 10 jobs, p50 is the 5th and p99 the 10th.
      const auto rank = static_cast<std::uint64_t>(std::ceil(at[q] * static_cast<double>(total)));
      std::uint64_t seen = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) {
        seen += taken[b];
        if (seen >= rank && seen > 0) {
          quantiles[p][q] = bucket_us(b);
          break;
        }
      }
    }
  }
  // The indices follow the order of `JobPart`; reordering it would mislabel these fields.
  CORVANTIS_LOG_DEBUG(kJobTimesLogTarget, "job time split", field("queue", std::string(as_str(kind))),
                      field("jobs", jobs), field("claim_p50_us", quantiles[0][0]), field("claim_p99_us", quantiles[0][1]),
                      field("reads_p50_us", quantiles[1][0]), field("reads_p99_us", quantiles[1][1]),
                      field("snmp_p50_us", quantiles[2][0]), field("snmp_p99_us", quantiles[2][1]),
                      field("writer_p50_us", quantiles[3][0]), field("writer_p99_us", quantiles[3][1]),
                      field("completion_p50_us", quantiles[4][0]), field("completion_p99_us", quantiles[4][1]),
                      field("held_p50_us", quantiles[5][0]), field("held_p99_us", quantiles[5][1]));
}

}  // namespace corvantis::queue
