/*
 * Reads the JSON value by the index of its variant alternative, so the order of the alternatives
 * in Storage is part of the logic here. Parsing runs a TextReader that reports failure by
 * exception, and parse turns that exception into a ReadError, which can then print itself with the
 * path to the failing value.
 */
#include "json/value.hpp"

#include "json/reader.hpp"

namespace corvantis::json {

Value::Kind Value::kind() const noexcept {
  switch (v_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::boolean;
    case 2:
    case 3:
    case 4: return Kind::number;
    case 5: return Kind::string;
    case 6: return Kind::array;
    default: return Kind::object;
  }
}

std::optional<bool> Value::as_bool() const noexcept {
  if (auto* b = std::get_if<1>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (auto* i = std::get_if<2>(&v_)) return *i;
  // Non-negative integers are held unsigned, so they need a range check: 9223372036854775807
  // converts, 9223372036854775808 gives nothing.
  if (auto* u = std::get_if<3>(&v_); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  // The signed alternative holds just negative numbers, so it needs no test here: -5 gives
  // nothing.
  if (auto* u = std::get_if<3>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  if (auto* i = std::get_if<2>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<3>(&v_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<4>(&v_)) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Only null turns into an object; on another non-object kind std::get throws
  // std::bad_variant_access.
  if (is_null()) v_ = Object{};
  Object& o = std::get<7>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

std::string path_text(const std::vector<PathSegment>& path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& seg : path) {
    switch (seg.kind) {
      case PathSegment::Kind::index:
        out += '[';
        out += std::to_string(seg.index);
        out += ']';
        break;
      case PathSegment::Kind::key:
      case PathSegment::Kind::variant:
        // The first segment gets no dot, and an index gets none anywhere: index 0 then key "a"
        // gives "[0].a".
        if (!first) out += '.';
        out += seg.key;
        break;
      case PathSegment::Kind::unknown:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string ReadError::to_string() const {
  std::string out;
  bool named = false;
  for (const auto& seg : path) named = named || seg.kind != PathSegment::Kind::unknown;
  if (named) {
    out = path_text(path);
    out += ": ";
  }
  out += message;
  if (line != 0) {
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
  }
  return out;
}

std::expected<Value, ReadError> parse(std::string_view text, const ParseOptions& options) {
  try {
    TextReader r(text, options.depth_budget);
    Value v = r.read_value();
    // Inside the try, so a ReadFailure for trailing text is returned like one from the value
    // itself.
    if (!options.allow_trailing) r.expect_end();
    return v;
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace corvantis::json
