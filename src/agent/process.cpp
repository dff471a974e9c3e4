#include "agent/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/first_admin.hpp"
#include "agent/startup.hpp"
#include "auth/password.hpp"
#include "core/cpus.hpp"
#include "core/error.hpp"
#include "core/heap.hpp"
#include "db/blocking.hpp"
#include "logging/log.hpp"
#include "logging/output.hpp"

namespace corvantis::agent {

namespace asio = boost::asio;

int run_user_main(const StartupTask& task, std::ostream& err, const std::function<void(int)>& exit_now) {
  const unsigned threads = usable_cpus();
  asio::io_context runtime(static_cast<int>(threads));
  // The threads for blocking database calls belong to the runtime: declared after it, they are
  // drained before it goes, so no call completes into a destroyed context.
  db::BlockingThreads blocking;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> pool;
  try {
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::system_error& e) {
    runtime.stop();
    for (auto& t : pool) t.join();
    err << "FATAL: could not start the async runtime: " << e.code().message() << '\n';
    return 1;
  }

  // Outlives the stop below: what start-up built for the background tasks goes only once no
  // thread runs them any more (here, or never when the process ends through `exit_now`).
  StartupProgress progress;
  std::promise<std::exception_ptr> done;
  auto result = done.get_future();
  asio::co_spawn(runtime, task(progress), [&done](std::exception_ptr e) { done.set_value(e); });
  const std::exception_ptr failure = result.get();

  // Leaving ends every background task: nothing else runs on the way out.
  work.reset();
  runtime.stop();
  for (auto& t : pool) t.join();
  // A database call still running finishes here; its completion is dropped with the runtime.
  blocking.drain();

  int code = 0;
  if (failure) {
    Error error("unknown error");
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      error = current_exception_as_error();
    }
    // Before logging exists (a configuration that cannot be loaded) only standard error speaks.
    if (progress.logging) logging::log_fatal_startup(error);
    err << "FATAL: " << error.report() << '\n';
    err.flush();
    code = 1;
  }
  // The console and the log file write from threads of their own, and the process ends without
  // waiting for them: the start-up's last lines and the fatal event must have left by then.
  logging::flush_outputs();
  if (exit_now) {
    // Flushes the log file before the process goes.
    progress.logging.reset();
    exit_now(code);
  }
  return code;
}

int c_main(int /*argc*/, char** /*argv*/) {
  // A first start hashes its administrator's password: the hash's memory is readied now, beside
  // the steps that come before it.
  if (const char* first_admin = std::getenv(kBootstrapAdminPasswordVariable); first_admin && *first_admin) auth::prepare_first_hash();
  // A write to a closed socket must come back as an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Request-sized buffers are reused rather than handed back to the kernel after each request.
  keep_freed_heap_memory();
  // ... without keeping it for ever: freed pages go back every half minute.
  static HeapTrimmer trimmer(std::chrono::seconds(30));
  // The process ends right here: database calls still running on their own threads would
  // otherwise meet a runtime (and process-wide objects) already torn down.
  return run_user_main([](StartupProgress& p) { return async_main(p); }, std::cerr, [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  });
}

}  // namespace corvantis::agent
