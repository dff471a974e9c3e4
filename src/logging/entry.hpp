// Log entries as the dashboard buffer and the log store keep them, and the dashboard's
// in-memory buffer of the most recent ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace corvantis::logging {

struct LogEntry {
  // UTC, with the system clock's precision.
  std::chrono::system_clock::time_point timestamp;
  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR" or "FATAL".
  std::string level;
  std::string target;
  std::string message;
  // Every field except the message (and the FATAL marker), ordered by name in byte order.
  std::map<std::string, std::string> fields;

  // Texts are taken as they are; a text field "message" sets the message (a later one
  // replacing an earlier one), any other text field is stored under its name (the later
  // value wins). Rendered values (numbers, booleans, bytes, errors, display values, the
  // event's own formatted message) only fill a slot that is still empty. An ERROR event with
  // `fatal` = "true" becomes "FATAL" without that field. The timestamp is taken now.
  static LogEntry from_event(const Event& event);

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Severity rank of a level text, compared upper-cased: FATAL 0, ERROR 1, WARN 2, INFO 3,
// DEBUG 4, TRACE 5, anything else 6. Lower is more severe.
unsigned log_level_rank(std::string_view level) noexcept;

// The most recent entries, oldest dropped first. Shared by the dashboard output (push, from
// any thread) and the log API (query).
class LogBuffer {
 public:
  // Capacity `size`, or 1 when `size` is 0.
  static std::shared_ptr<LogBuffer> create(std::uint64_t size);
  explicit LogBuffer(std::uint64_t size);

  std::uint64_t capacity() const noexcept { return capacity_; }

  void push(LogEntry entry);

  struct Query {
    // Least severe level included (by log_level_rank).
    std::optional<std::string> level;
    // Prefix the target must start with, byte for byte.
    std::optional<std::string> target;
    // Searched case-insensitively in the message, then the target (never the fields).
    std::optional<std::string> search;
    std::optional<std::chrono::system_clock::time_point> since;
    std::optional<std::chrono::system_clock::time_point> until;
  };
  // Copies of the matching entries, newest first.
  std::vector<LogEntry> query(const Query& query) const;

  // Every entry, oldest first.
  std::vector<LogEntry> snapshot() const;

 private:
  template <class F>
  void walk_newest_first(F&& f) const;

  std::uint64_t capacity_;
  mutable std::mutex mutex_;
  // A ring once full: `head_` is the index of the oldest entry.
  std::vector<LogEntry> slots_;
  std::size_t head_ = 0;
};

// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower_unicode(std::string_view text);

}  // namespace corvantis::logging
