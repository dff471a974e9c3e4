// The outputs behind the event API and how they are installed process-wide.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace corvantis::logging {

class Output {
 public:
  virtual ~Output() = default;
  // Called from whatever thread emits the event; must not throw and must not wait for a
  // slow consumer.
  virtual void write(const Event& event) noexcept = 0;
  // Waits, for a bounded time, until what was written has left the process; outputs that
  // write at once need not override it.
  virtual void flush() noexcept {}
};

struct Route {
  Filter filter;
  std::shared_ptr<Output> output;
};

// Replaces the process-wide outputs. Each event is tested against each route's filter on its
// own, in the order given.
void install_outputs(std::vector<Route> routes);

// Flushes every installed output (see Output::flush); for tests and the way out.
void flush_outputs() noexcept;

// The console output writing human-readable lines to standard output, with colour codes
// when `colours` is true. A thread of its own writes them; the caller never waits for the
// terminal. While `queue_lines` lines wait, new ones are dropped. Dropping the output writes
// what is queued (waiting at most two seconds for a blocked standard output).
inline constexpr std::size_t kConsoleQueueLines = 16384;
std::shared_ptr<Output> make_console_output(bool colours, std::size_t queue_lines = kConsoleQueueLines);

// Colours are on unless NO_COLOR is set to a non-empty value that is valid UTF-8.
bool console_colours_from_env();

}  // namespace corvantis::logging
