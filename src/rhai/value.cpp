/*
 * Stores script values copy-on-write, destroys them, renders them as text and compares them.
 * Writers go through the `_mut` accessors, which detach shared contents first. `to_display`
 * renders bare strings, characters and unit itself and passes the rest to `to_debug`, which
 * recurses through containers with a depth count. Equality walks two values in parallel and adds
 * its cost to a counter. Destruction, printing and comparison each bound their stack use, since
 * scripts can nest values deeply.
 */
#include "rhai/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/percent.hpp"
#include "core/text.hpp"

namespace corvantis::rhai {

namespace {

// A sole owner gets its own object back; otherwise `p` moves to a fresh copy and the other holders
// keep the old contents. The copy is one level deep: containers nested in it become shared and
// detach on their own first write.
template <class T>
T& unshare(std::shared_ptr<T>& p) {
  if (p.use_count() != 1) p = std::make_shared<T>(*p);
  return *p;
}

// Only the quote in use is escaped, so a double-quoted string shows `'` bare and a quoted
// character shows `"` bare.
void append_debug_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  text::append_utf8(out, c);
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = text::decode_utf8(s, pos);
    if (!c) {
      // Bad UTF-8 shows as the escape for the replacement character; stepping one byte keeps the
      // loop moving and lets decoding resume there.
      out += "\\u{fffd}";
      ++pos;
      continue;
    }
    append_debug_char(out, *c, '"');
  }
  out += '"';
  return out;
}

}  // namespace

// Each container on the work list has its nested containers moved out before it is destroyed, so
// the chain of destructor calls stays short at any depth. A container with other owners is left
// intact, because dropping this reference does not free it.
void Value::release_children() noexcept {
  std::vector<Value> pending;
  // Moves out the nested containers this value alone owns; they are then freed one by one.
  auto take = [&pending](Value& v) {
    if (auto* a = std::get_if<std::shared_ptr<Array>>(&v.v_)) {
      // A moved-from child keeps its variant index but holds a null pointer, and its destructor
      // comes back here, hence the null test.
      if (*a && a->use_count() == 1)
        for (auto& c : **a)
          if (c.v_.index() == 6 || c.v_.index() == 7) pending.push_back(std::move(c));
    } else if (auto* m = std::get_if<std::shared_ptr<Map>>(&v.v_)) {
      if (*m && m->use_count() == 1)
        for (auto& [k, c] : **m)
          if (c.v_.index() == 6 || c.v_.index() == 7) pending.push_back(std::move(c));
    }
  };
  take(*this);
  while (!pending.empty()) {
    // Moved out first because `take` may grow `pending` and invalidate a reference to its last
    // element.
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

// The returned reference is exclusive only until the value is next copied; a later write through
// it would show in both copies. Another kind makes `std::get` throw `std::bad_variant_access`.
std::string& Value::string_mut() { return unshare(std::get<std::shared_ptr<std::string>>(v_)); }
Array& Value::array_mut() { return unshare(std::get<std::shared_ptr<Array>>(v_)); }
Map& Value::map_mut() { return unshare(std::get<std::shared_ptr<Map>>(v_)); }
Blob& Value::blob_mut() { return unshare(std::get<std::shared_ptr<Blob>>(v_)); }

std::size_t Value::data_size() const noexcept {
  switch (kind()) {
    case Kind::String: return as_string().size();
    case Kind::Array: return as_array().size();
    case Kind::Map: return as_map().size();
    case Kind::Blob: return as_blob().size();
    default: return 0;
  }
}

bool Value::shares_data() const noexcept {
  switch (kind()) {
    case Kind::String: return std::get<std::shared_ptr<std::string>>(v_).use_count() > 1;
    case Kind::Array: return std::get<std::shared_ptr<Array>>(v_).use_count() > 1;
    case Kind::Map: return std::get<std::shared_ptr<Map>>(v_).use_count() > 1;
    case Kind::Blob: return std::get<std::shared_ptr<Blob>>(v_).use_count() > 1;
    default: return false;
  }
}

const void* Value::data_identity() const noexcept {
  switch (kind()) {
    case Kind::String: return &as_string();
    case Kind::Array: return &as_array();
    case Kind::Map: return &as_map();
    case Kind::Blob: return &as_blob();
    default: return nullptr;
  }
}

std::string_view kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::Unit: return "()";
    case Kind::Bool: return "bool";
    case Kind::Int: return "i64";
    case Kind::Float: return "f64";
    case Kind::Char: return "char";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Map: return "map";
    case Kind::Blob: return "blob";
    case Kind::Range: return "range";
    case Kind::FnPtr: return "Fn";
    case Kind::Timestamp: return "timestamp";
  }
  return "?";
}

std::string_view Value::type_name() const noexcept {
  if (kind() == Kind::Range && as_range().inclusive) return "range=";
  return kind_name(kind());
}

std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // Zero is handled before the magnitude test, which would send it to exponent form. As -0.0
  // equals 0, only the sign bit tells them apart.
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  char buf[64];
  double a = std::fabs(f);
  // Without a precision `to_chars` gives the shortest text that reads back as the same double.
  // 1e15 ends up as `1e15`, while 1e14 takes the fixed branch and gives `100000000000000.0`.
  if (a >= 1e15 || a < 1e-6) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1.5e+16" -> "1.5e16", "1e-07" -> "1e-7"
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string Value::to_display() const {
  switch (kind()) {
    case Kind::Unit: return "";
    case Kind::String: return as_string();
    case Kind::Char: {
      std::string s;
      text::append_utf8(s, as_char());
      return s;
    }
    // Containers take the debug form, so a string inside an array is quoted although the same
    // string alone is bare.
    default: return to_debug();
  }
}

namespace {
// Nesting deeper than this is shown as "..." so that printing a pathological value cannot
// exhaust the stack.
constexpr int kMaxShownDepth = 128;
}  // namespace

std::string Value::to_debug() const { return to_debug_at(0); }

std::string Value::to_debug_at(int depth) const {
  // Depth starts at 0, so containers at depths 0 to 128 are expanded and one at 129 becomes `...`;
  // scalars at that depth still print.
  if (depth > kMaxShownDepth && (kind() == Kind::Array || kind() == Kind::Map)) return "...";
  switch (kind()) {
    case Kind::Unit: return "()";
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(as_int());
    case Kind::Float: return format_float(as_float());
    case Kind::Char: {
      std::string s = "'";
      append_debug_char(s, as_char(), '\'');
      return s + "'";
    }
    case Kind::String: return debug_string(as_string());
    case Kind::Array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : as_array()) {
        if (!first) s += ", ";
        first = false;
        s += e.to_debug_at(depth + 1);
      }
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "#{";
      bool first = true;
      for (const auto& [k, e] : as_map()) {
        if (!first) s += ", ";
        first = false;
        s += debug_string(k);
        s += ": ";
        s += e.to_debug_at(depth + 1);
      }
      return s + "}";
    }
    case Kind::Blob: {
      return "[" + text::hex_encode(as_blob()) + "]";
    }
    case Kind::Range: {
      const auto& r = as_range();
      std::string s = std::to_string(r.start) + (r.inclusive ? "..=" : "..") + std::to_string(r.end);
      if (r.step != 1) s += " step " + std::to_string(r.step);
      return s;
    }
    case Kind::FnPtr: return "Fn(" + as_fn_ptr().name + ")";
    case Kind::Timestamp: return "<timestamp>";
  }
  return "?";
}

namespace {
bool equal_at(const Value& a, const Value& b, int depth, std::size_t& work);
}

bool values_equal(const Value& a, const Value& b) {
  std::size_t work = 0;
  return equal_at(a, b, 0, work);
}

// `work` is added to, not reset, so a caller can total several comparisons, including those that
// end unequal.
bool values_equal(const Value& a, const Value& b, std::size_t& work) { return equal_at(a, b, 0, work); }

namespace {
bool equal_at(const Value& a, const Value& b, int depth, std::size_t& work) {
  Kind ka = a.kind(), kb = b.kind();
  if (ka != kb) {
    if (ka == Kind::Int && kb == Kind::Float) return static_cast<double>(a.as_int()) == b.as_float();
    if (ka == Kind::Float && kb == Kind::Int) return a.as_float() == static_cast<double>(b.as_int());
    if (ka == Kind::Char && kb == Kind::String) return a.to_display() == b.as_string();
    if (ka == Kind::String && kb == Kind::Char) return a.as_string() == b.to_display();
    return false;
  }
  switch (ka) {
    case Kind::Unit: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::Char: return a.as_char() == b.as_char();
    case Kind::String: {
      const auto& x = a.as_string();
      const auto& y = b.as_string();
      if (x.size() != y.size()) return false;
      // Strings of different length cost nothing; otherwise the full length is charged even if the
      // first byte differs.
      work += x.size();
      return x == y;
    }
    case Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      // Values that share storage are equal without a walk and add nothing to `work`.
      if (&x == &y) return true;
      // Beyond a sane depth only shared contents count as equal: the stack stays bounded.
      if (depth > 1000 || x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Comparing `["ab", 1]` with an equal but separate array adds 4: one for each element and
        // two for the text.
        ++work;
        if (!equal_at(x[i], y[i], depth + 1, work)) return false;
      }
      return true;
    }
    case Kind::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (&x == &y) return true;
      if (depth > 1000 || x.size() != y.size()) return false;
      // Equal sizes let `j` advance without its own end test, and both maps iterate in key order,
      // so equal maps match position by position.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        work += 1 + i->first.size();
        if (i->first != j->first || !equal_at(i->second, j->second, depth + 1, work)) return false;
      }
      return true;
    }
    case Kind::Blob:
      if (a.as_blob().size() == b.as_blob().size()) work += a.as_blob().size();
      return a.as_blob() == b.as_blob();
    case Kind::Range: {
      const auto& x = a.as_range();
      const auto& y = b.as_range();
      // The fields are compared, not the numbers produced: `0..5` and `0..=4` are unequal.
      return x.start == y.start && x.end == y.end && x.inclusive == y.inclusive && x.step == y.step;
    }
    // Handles compare by address: copies of one function pointer are equal, but two built
    // separately are not, even under the same name.
    case Kind::FnPtr: return a.as_fn_ptr().name == b.as_fn_ptr().name && a.fn_ptr_handle() == b.fn_ptr_handle();
    case Kind::Timestamp: return a.as_timestamp().at == b.as_timestamp().at;
  }
  return false;
}

}  // namespace

}  // namespace corvantis::rhai
