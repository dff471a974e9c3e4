/*
 * Builds, searches and prints error chains, which are vectors of messages with the outermost
 * first. Adding context puts one message in front, so the root cause stays last. The report walks
 * the chain in that order, and the exception converter gives any thrown object such a chain.
 */
#include "core/error.hpp"

namespace corvantis {

// Leaves this error untouched and copies its messages behind the new one.
Error Error::context(std::string context) const& {
  std::vector<std::string> chain;
  chain.reserve(chain_.size() + 1);
  chain.push_back(std::move(context));
  chain.insert(chain.end(), chain_.begin(), chain_.end());
  return Error(std::move(chain));
}

// Reuses the expiring error's vector; the explicit move is needed because `*this` is an lvalue and
// would be copied.
Error Error::context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

bool Error::chain_contains(std::string_view needle) const {
  for (const auto& m : chain_) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Appends `text` with every line after the first indented by `indent` blanks.
void append_aligned(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    // A final newline still starts one more line, so "a\n" with indent 4 ends in four blanks.
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
    out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const std::size_t causes = chain_.size() - 1;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out.push_back('\n');
    if (causes == 1) {
      out += "    ";
      append_aligned(out, chain_[i], 4);
    } else {
      std::string index = std::to_string(i - 1);
      if (index.size() < 5) out.append(5 - index.size(), ' ');
      out += index;
      out += ": ";
      // Seven is the five-column index plus ": ", so later lines start under the cause's text.
      append_aligned(out, chain_[i], 7);
    }
  }
  return out;
}

Error current_exception_as_error() {
  try {
    // A bare rethrow with no exception in flight terminates the process. Error must be caught
    // before its base class, or its causes would be reduced to what().
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace corvantis
