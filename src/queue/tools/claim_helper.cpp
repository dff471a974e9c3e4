// A worker process for tests that must kill one mid-batch: it runs one real worker of a kind
// against the database at the URL, announces the first job it starts ("running <id>") on
// standard output, and never finishes it, so the batch it claimed stays leased until the
// process is killed.
//
//   queue_claim_helper <database-url> <kind>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "queue/sql_store.hpp"
#include "queue/worker.hpp"

namespace {

using namespace corvantis;

queue::awaitable<void> work(std::string url, QueueKind kind) {
  db::PoolOptions o;
  o.max_connections = 1;
  o.log_statements = false;
  auto db = co_await db::connect(url, o);
  auto store = std::make_shared<queue::SqlQueueStore>(db);
  auto registry = std::make_shared<WorkerStatusRegistry>();
  queue::JobHandler hang = [](queue::Job job) -> queue::awaitable<void> {
    const std::string line = "running " + std::to_string(job.id) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(3);
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(boost::asio::use_awaitable);
  };
  co_await queue::worker_loop(std::string(as_str(kind)) + "-0", kind, std::chrono::milliseconds(50), store,
                              registry, hang);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database-url> <kind>\n", argv[0]);
    return 2;
  }
  const auto kind = queue_kind_from_str(argv[2]);
  if (!kind) {
    std::fprintf(stderr, "unknown kind %s\n", argv[2]);
    return 2;
  }
  boost::asio::io_context io;
  boost::asio::co_spawn(io, work(argv[1], *kind), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "claim helper failed: %s\n", x.what());
    }
    std::_Exit(1);
  });
  io.run();
  return 0;
}
