// Runs a test's io_context on the calling thread until a condition holds, surviving a stop that
// was meant for an earlier task. Only test binaries include this header.
#pragma once

#include <boost/asio/io_context.hpp>

namespace corvantis::testkit {

// Runs `io` on the calling thread until `done()` holds. A context also stops whenever its work
// count falls to zero, and the last hold need not be let go by one of its own threads: a
// blocking database call releases its work on the context only after posting its completion,
// so perhaps after the test's task has ended. That stop can land after the next task was
// spawned and the context restarted, leaving the task queued on a stopped context for ever;
// here it is undone instead of taken for the end.
//
// For the same reason a blocking thread may still hold work on the context when this returns.
// A test that destroys the context afterwards drains those threads first (it owns a
// db::BlockingThreads declared after the context), or the late release writes into the freed
// context, or into the next one built at its address.
template <class Done>
void run_until(boost::asio::io_context& io, Done done) {
  while (!done()) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
}

}  // namespace corvantis::testkit
