// The human-readable line of the console and the file: time stamp (UTC), level, target,
// message and fields. Control characters are escaped so one event is always one line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <spdlog/formatter.h>

#include "logging/log.hpp"

namespace corvantis::logging {

// "target: message key=value ..."; a text value with blanks, quotes or control characters,
// or an empty one, is written quoted with escapes.
std::string line_payload(const Event& event);

// Formats "<payload>" into "2026-03-01T17:00:00.123456Z  INFO <payload>", marking the level
// as the coloured range.
std::unique_ptr<spdlog::formatter> make_line_formatter();

// The whole line without colour codes and with a trailing line break.
std::string format_line(const Event& event, std::chrono::system_clock::time_point time,
                        spdlog::formatter& formatter);

}  // namespace corvantis::logging
