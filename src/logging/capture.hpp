// Test hook: records every event emitted while it lives, from every thread, whatever the
// installed outputs' filters say, so tests can assert on log texts and fields.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace corvantis::logging {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  // Each field rendered to text, in the order the event carried them.
  std::vector<std::pair<std::string, std::string>> fields;

  // The text of the first field of that name.
  std::optional<std::string> field(std::string_view name) const;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  // The captured events whose message is exactly `message`.
  std::vector<CapturedEvent> find(std::string_view message) const;
  bool contains(Level level, std::string_view message) const;
  void clear();

  // Called by the dispatcher.
  void record(const Event& event);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace corvantis::logging
