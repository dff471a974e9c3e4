// The start-up task of the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "logging/setup.hpp"

namespace corvantis::agent {

// What start-up builds for the background work (defined with the start-up task).
struct ServingObjects;

// What the start-up task leaves to the process entry: whether logging is installed (the
// failure exit logs only then) and the logging handles, kept until the process leaves so the
// fatal event still reaches the log file; and the objects the background tasks work on, kept
// at least until the runtime has stopped, since those tasks may outlive the start-up task.
struct StartupProgress {
  std::optional<logging::LoggingHandles> logging;
  std::shared_ptr<ServingObjects> serving;
};

// Brings the process up step by step; returns when serving ends, throws corvantis::Error
// (with the failing step's context) when a step fails.
boost::asio::awaitable<void> async_main(StartupProgress& progress);

}  // namespace corvantis::agent
