// A job's closing write (QueueStore::write_closing): as one unit of work where the store and the
// queue share a database, else, and after a failed unit, part by part.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "core/attempt.hpp"
#include "logging/log.hpp"
#include "queue/job_turn.hpp"
#include "queue/sql_store.hpp"
#include "queue/worker.hpp"

namespace corvantis::queue {

namespace {

// The store's write on its own: true when it was written (or there is none).
awaitable<bool> write_store_alone(ClosingWrite& write) {
  if (!write.alone) co_return true;
  const auto written = co_await attempt([&] { return write.alone(); });
  if (!written && write.failed) write.failed(written.error());
  co_return written.has_value();
}

// The follow-up jobs one enqueue each, in order; after a failed store write only those queued
// despite it. A failed enqueue is told to its callback and the next goes on.
awaitable<void> enqueue_follow_ups(QueueProducer& queue, const std::vector<FollowUpJob>& jobs, bool written) {
  for (const auto& job : jobs) {
    if (!written && !job.despite_failed_write) continue;
    json::Value payload = job.payload;
    std::expected<std::optional<std::int64_t>, Error> queued;
    if (job.waiting_key) {
      queued = co_await attempt(queue.enqueue_unless_waiting(job.kind, std::move(payload), *job.waiting_key));
    } else {
      std::optional<std::string> no_key;
      queued = co_await attempt(queue.enqueue(job.kind, std::move(payload), std::move(no_key)));
    }
    if (!queued && job.failed) job.failed(queued.error());
  }
}

}  // namespace

awaitable<void> QueueStore::write_closing(ClosingWrite write, std::optional<std::int64_t> complete_id) {
  const bool written = co_await write_store_alone(write);
  co_await enqueue_follow_ups(*this, write.follow_ups, written);
  if (complete_id) co_await complete(*complete_id);
}

awaitable<void> SqlQueueStore::write_closing(ClosingWrite write, std::optional<std::int64_t> complete_id) {
  // The outcome of the one unit: true when it was written, false when none was sent or the
  // store wrote alone, elsewhere (the rest then follows one by one).
  std::expected<bool, Error> unit = false;
  bool sent = false;
  if (write.joined) {
    // As one statement where the store and the backend can.
    const auto joined = co_await attempt([&] { return write_joined(write, complete_id); });
    if (!joined) {
      unit = std::unexpected(joined.error());
      sent = true;
    } else if (joined->has_value()) {
      for (const auto& job : write.follow_ups) idle_.changed(job.kind);
      // A row the statement did not delete: an operator action, whose completion is an update.
      if (**joined) co_await complete(*complete_id);
      co_return;
    }
  }
  if (!sent && write.together) {
    db::Work also = [this, &write, complete_id](db::Executor& tx) -> db::awaitable<void> {
      for (const auto& job : write.follow_ups) (void)co_await enqueue_within(tx, job.kind, job.payload, job.waiting_key);
      if (complete_id) co_await complete_on(tx, *complete_id);
    };
    unit = co_await attempt([&] { return write.together(db_, std::move(also)); });
    sent = !unit || *unit;
  }
  // Idle workers of the follow-ups' kinds look again whenever their enqueue was tried, as after
  // any enqueue.
  if (sent)
    for (const auto& job : write.follow_ups) idle_.changed(job.kind);
  if (unit && *unit) co_return;
  if (!unit) {
    closing_units_failed_.fetch_add(1, std::memory_order_relaxed);
    if (complete_id) {
      CORVANTIS_LOG_WARN(kWorkerLogTarget, "closing write failed as one unit; writing its parts one by one",
                         field("job_id", *complete_id), field("error", unit.error().message()));
    } else {
      CORVANTIS_LOG_WARN(kWorkerLogTarget, "closing write failed as one unit; writing its parts one by one",
                         field("error", unit.error().message()));
    }
  }
  bool written = true;
  if (!write.together || !unit) written = co_await write_store_alone(write);
  co_await enqueue_follow_ups(*this, write.follow_ups, written);
  if (complete_id) co_await complete(*complete_id);
}

// A place is a message in a channel of `limit` messages: sending one waits while all are taken.
struct ClosingUnits::Places {
  Places(boost::asio::any_io_executor executor, std::size_t limit) : taken(std::move(executor), limit) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> taken;
};

ClosingUnits::ClosingUnits(boost::asio::any_io_executor executor, std::size_t limit)
    : places_(std::make_shared<Places>(executor, std::max<std::size_t>(limit, 1))), group_(executor) {}

awaitable<void> ClosingUnits::start(awaitable<void> unit) {
  co_await places_->taken.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  group_.spawn(run_in_place(places_, std::move(unit)));
}

awaitable<void> ClosingUnits::run_in_place(std::shared_ptr<Places> places, awaitable<void> unit) {
  (void)co_await attempt(std::move(unit));
  places->taken.try_receive([](boost::system::error_code) {});
}

namespace {

// A handed-over closing write with its job's completion; a failed completion is logged as the
// worker logs its own.
awaitable<void> closing_unit(std::shared_ptr<QueueStore> queue, ClosingWrite write, std::int64_t id,
                             std::string worker_id) {
  const auto done = co_await attempt([&] { return queue->write_closing(std::move(write), id); });
  if (!done) {
    CORVANTIS_LOG_ERROR(kWorkerLogTarget, "failed to mark job complete", field("worker", worker_id),
                        field("job_id", id), field("error", done.error().message()));
  }
}

}  // namespace

std::size_t closing_units_limit(std::uint64_t workers) noexcept {
  return static_cast<std::size_t>(std::max<std::uint64_t>(32, std::min<std::uint64_t>(workers, 1u << 20) * 4));
}

std::size_t waiting_units_limit(std::uint64_t workers) noexcept {
  return static_cast<std::size_t>(std::max<std::uint64_t>(512, std::min<std::uint64_t>(workers, 1u << 20) * 64));
}

awaitable<void> close_job(std::shared_ptr<QueueStore> queue, const Job& job, ClosingWrite write) {
  JobTurn* turn = job.turn.get();
  if (!turn || !turn->pool_ || !turn->pool_->units || turn->closed_ || turn->job_id_ != job.id ||
      turn->kind_ != job.queue) {
    co_await queue->write_closing(std::move(write), std::nullopt);
    co_return;
  }
  turn->closed_ = true;
  co_await turn->pool_->units->start(closing_unit(std::move(queue), std::move(write), job.id, turn->worker_id_));
}

awaitable<void> run_handed_over(std::shared_ptr<QueueConsumer> queue, std::shared_ptr<JobTurn> turn,
                                awaitable<void> rest) {
  auto handled = co_await attempt(std::move(rest));
  if (turn->closed_) {
    // The completion went with the closing write; a fault after it cannot undo it.
    if (!handled) {
      CORVANTIS_LOG_WARN(kWorkerLogTarget, "job failed", field("worker", turn->worker_id_),
                         field("job_id", turn->job_id_), field("error", handled.error().message()));
    }
  } else {
    JobTurn::Timing completion(turn.get(), JobPart::Completion);
    co_await record_outcome(std::move(queue), turn->worker_id_, turn->job_id_, std::move(handled));
  }
  turn->add(JobPart::Held, std::chrono::steady_clock::now() - turn->started_);
  turn->pool_->times.add(turn->kind_, turn->parts());
}

awaitable<void> hand_over(std::shared_ptr<QueueConsumer> queue, const Job& job, awaitable<void> rest) {
  const std::shared_ptr<JobTurn>& turn = job.turn;
  if (!turn || !turn->pool_ || !turn->pool_->waits || turn->closed_ || turn->handed_over_ ||
      turn->job_id_ != job.id || turn->kind_ != job.queue) {
    co_await std::move(rest);
    co_return;
  }
  turn->handed_over_ = true;
  auto waits = turn->pool_->waits;
  co_await waits->start(run_handed_over(std::move(queue), turn, std::move(rest)));
}

}  // namespace corvantis::queue
