// The human-readable line of the console and the file: time stamp (UTC), level, target,
// message and fields. Control characters are escaped so one event is always one line.
#pragma once

#include <chrono>
#include <string>

#include "logging/log.hpp"

namespace corvantis::logging {

// "target: message key=value ..."; a text value with blanks, quotes or control characters,
// or an empty one, is written quoted with escapes.
std::string line_payload(const Event& event);

// "2026-03-01T17:00:00.123456Z  INFO <payload>" with a trailing line break; with `colours`
// the level name is wrapped in terminal colour codes.
std::string format_line(const Event& event, std::chrono::system_clock::time_point time, bool colours = false);

}  // namespace corvantis::logging
