// The outputs behind the event API and how they are installed process-wide.
#pragma once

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
};

struct Route {
  Filter filter;
  std::shared_ptr<Output> output;
};

// Replaces the process-wide outputs. Each event is tested against each route's filter on its
// own, in the order given.
void install_outputs(std::vector<Route> routes);

// The console output writing human-readable lines to standard output, with colour codes
// when `colours` is true.
std::shared_ptr<Output> make_console_output(bool colours);

// Colours are on unless NO_COLOR is set to a non-empty value that is valid UTF-8.
bool console_colours_from_env();

}  // namespace corvantis::logging
