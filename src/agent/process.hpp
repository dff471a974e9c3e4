// Process entry: one multi-threaded asynchronous runtime, the start-up task run on it to
// completion, and the failure exit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <ostream>

#include "agent/startup.hpp"

namespace corvantis::agent {

using StartupTask = std::function<boost::asio::awaitable<void>(StartupProgress&)>;

// Builds the runtime (one thread per core), runs `task` and waits for it. Returns 0 when it
// ends without an error. On an error, logs the fatal start-up event when logging is already
// installed, prints "FATAL: " and the error's full report to `err` and returns 1. A runtime
// that cannot be built prints "FATAL: could not start the async runtime: {}" and returns 1.
// Every log output has written what it was given (bounded by its own wait) before it returns.
// With `exit_now`, it is called with that status once the outcome is reported and the log file
// flushed, before anything of the runtime is destroyed.
int run_user_main(const StartupTask& task, std::ostream& err, const std::function<void(int)>& exit_now = {});

// Runtime library start-up around run_user_main: SIGPIPE ignored, arguments not interpreted.
int c_main(int argc, char** argv);

}  // namespace corvantis::agent
