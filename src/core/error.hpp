// The error type of the whole system: a message with a chain of causes, outermost first,
// and the report format the failure exit prints.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis {

class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // `chain` holds the outermost message first, then each cause; it must not be empty.
  explicit Error(std::vector<std::string> chain) : chain_(std::move(chain)) {
    if (chain_.empty()) chain_.emplace_back();
  }

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::string& message() const noexcept { return chain_.front(); }
  // Outermost message first.
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  // A new error whose outermost message is `context` and whose causes are this error's chain.
  Error context(std::string context) const&;
  Error context(std::string context) &&;

  // True when any message of the chain contains `needle`.
  bool chain_contains(std::string_view needle) const;

  // The full report: the outermost message; when there are causes, a blank line,
  // "Caused by:" and one line per cause (four blanks for a single cause, "{:>5}: "
  // numbering for several), with further lines of a multi-line cause aligned to its text.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

// The exception in flight as an Error: an Error as it is, any other std::exception by its
// what() text, anything else as "unknown error". Call only inside a catch block.
Error current_exception_as_error();

// Runs `f`; an exception leaving it becomes an Error with `context` as its outermost message.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw current_exception_as_error().context(std::string(context));
  }
}

}  // namespace corvantis
