// Worker pools: per kind, a fixed set of workers claim batches of up to 8 jobs, run each through
// the kind's handler and record the outcome; one reclaim task returns stale leases to pending.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/worker_status.hpp"
#include "queue/job_turn.hpp"
#include "queue/store.hpp"

namespace corvantis::queue {

inline constexpr std::string_view kWorkerLogTarget = "corvantis_queue::worker";
inline constexpr std::int64_t kClaimBatch = 8;

// A kind's handler entry point with its shared state bound in. An exception is the job's
// failure; its outermost message becomes the job's `last_error`.
using JobHandler = std::function<awaitable<void>(Job)>;

// One worker's loop: claim, run, complete or fail, sleep only after an empty or failed claim.
// A claim's jobs are the pool's: the claimer runs the first, and any worker of the pool that is
// free the others (an idle one is woken for each). After a full batch the next one is claimed
// while the claimer runs its job (one claim ahead per worker at most).
// A job's outcome is written while the next job of the batch runs, one outcome at a time.
// Any exception out of a handler fails that job; the worker itself never ends on one. It ends
// only when `stop` is requested, after the batch in hand (and one claimed ahead) is finished
// and recorded, so a shutdown never leaves a claimed job without its outcome. Each job is lent
// a turn (Job::turn): a handler that closes its job there (close_job) hands its write and the
// job's completion over, and the worker goes on to its next job at once; the worker ends only
// once what it handed over has ended too. `pool` is the pool's share (none: the worker has one of its own).
awaitable<void> worker_loop(std::string worker_id, QueueKind kind, std::chrono::milliseconds poll_interval,
                            std::shared_ptr<QueueConsumer> queue, std::shared_ptr<WorkerStatusRegistry> registry,
                            JobHandler handler, std::stop_token stop = {}, std::shared_ptr<PoolShare> pool = nullptr);

// Registers and starts `workers` worker loops named "<kind>-<i>", logs "worker pool started",
// then waits for them: until `stop` is requested and every worker has ended (at once with no
// workers).
awaitable<void> worker_pool_run(QueueKind kind, std::uint64_t workers, std::chrono::milliseconds poll_interval,
                                std::shared_ptr<QueueConsumer> queue, std::shared_ptr<WorkerStatusRegistry> registry,
                                JobHandler handler, std::stop_token stop = {});

// A reclaim pass at once, then one per check interval (a zero interval waits a second), until
// `stop` is requested; a pass in flight is finished first.
awaitable<void> reclaim_loop(std::shared_ptr<QueueConsumer> queue, std::chrono::seconds stale_after,
                             std::chrono::steady_clock::duration check_interval, std::stop_token stop = {});
void spawn_reclaim_loop(boost::asio::any_io_executor executor, std::shared_ptr<QueueConsumer> queue,
                        std::chrono::seconds stale_after, std::chrono::steady_clock::duration check_interval,
                        std::stop_token stop = {});

}  // namespace corvantis::queue
