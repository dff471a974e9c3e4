// A text that must never reach a log, an error message or an answer: a password, a token, a
// key. It has no conversion to text and no formatter, and the logger refuses it at compile
// time, so a secret can only leave through `expose()`, at the one place that sends it.
// A plain value: copy and share it like a string.
#pragma once

#include <string>
#include <utility>

namespace corvantis {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The text itself, for the place that hands it to a peer; grep for it to find every use.
  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

}  // namespace corvantis
