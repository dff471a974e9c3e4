// The start-up task of the process.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace corvantis::agent {

// Brings the process up step by step; returns when serving ends, throws corvantis::Error
// (with the failing step's context) when a step fails.
boost::asio::awaitable<void> async_main();

}  // namespace corvantis::agent
