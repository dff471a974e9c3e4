// The standard library of strings, characters, arrays, object maps and byte arrays.
// Positions in strings count characters, not bytes; negative positions count from the end.

#include <algorithm>

#include "core/text.hpp"
#include "rhai/detail.hpp"

namespace corvantis::rhai::detail {

namespace {

using Args = std::span<Value* const>;
constexpr ParamMask I = of(Kind::Int);
constexpr ParamMask S = of(Kind::String);
constexpr ParamMask C = of(Kind::Char);
constexpr ParamMask SC = of(Kind::String) | of(Kind::Char);
constexpr ParamMask A = of(Kind::Array);
constexpr ParamMask M = of(Kind::Map);
constexpr ParamMask BL = of(Kind::Blob);
constexpr ParamMask R = of(Kind::Range);
constexpr ParamMask FP = of(Kind::FnPtr);

std::u32string decode(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = text::decode_utf8(s, pos);
    if (!c) {
      c = U'\uFFFD';
      ++pos;
    }
    out.push_back(*c);
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (auto c : s) text::append_utf8(out, c);
  return out;
}

std::u32string decode_arg(const Value& v) {
  if (v.is(Kind::Char)) return std::u32string(1, v.as_char());
  return decode(v.as_string());
}

// The character offset of the first match of `needle` at or after character `start`, or -1.
std::int64_t find_chars(const std::u32string& hay, const std::u32string& needle, std::int64_t start) {
  std::int64_t n = static_cast<std::int64_t>(hay.size());
  if (start < 0) start = std::max<std::int64_t>(0, n + start);
  if (start > n) return -1;
  auto pos = hay.find(needle, static_cast<std::size_t>(start));
  return pos == std::u32string::npos ? -1 : static_cast<std::int64_t>(pos);
}

bool is_truthy(const Value& v, const char* fn) {
  if (!v.is(Kind::Bool))
    fail(ErrorKind::DataType, std::string("Data type incorrect: ") + std::string(v.type_name()) + " (expecting bool) in '" + fn + "'");
  return v.as_bool();
}

// A merge sort that stays in bounds whatever the comparison answers: script comparers may be
// inconsistent, which the standard algorithms do not allow.
template <class Less>
void safe_sort(Array& a, Less less) {
  std::size_t n = a.size();
  if (n < 2) return;
  Array buf(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = less(a[j], a[i]) ? std::move(a[j++]) : std::move(a[i++]);
      while (i < mid) buf[k++] = std::move(a[i++]);
      while (j < hi) buf[k++] = std::move(a[j++]);
    }
    a.swap(buf);
  }
}

// Order used by `sort()` without a comparer: numbers, characters and strings, booleans.
int natural_compare(const Value& a, const Value& b) {
  bool na = a.is(Kind::Int) || a.is(Kind::Float), nb = b.is(Kind::Int) || b.is(Kind::Float);
  if (a.is(Kind::Int) && b.is(Kind::Int)) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (na && nb) {
    double x = to_float(a), y = to_float(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  bool sa = a.is(Kind::String) || a.is(Kind::Char), sb = b.is(Kind::String) || b.is(Kind::Char);
  if (sa && sb) return a.to_display().compare(b.to_display());
  if (a.is(Kind::Bool) && b.is(Kind::Bool)) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
  if (a.is_unit() && b.is_unit()) return 0;
  fail(ErrorKind::FunctionNotFound, "Cannot sort values of types " + std::string(a.type_name()) + " and " +
                                        std::string(b.type_name()) + " without a comparer function");
}

void register_strings(FnRegistry& r) {
  for (const char* n : {"len", "get$len"})
    r.add(n, {S}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(text::scalar_count(a[0]->as_string()))); });
  for (const char* n : {"bytes", "get$bytes"})
    r.add(n, {S}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_string().size())); });
  for (const char* n : {"is_empty", "get$is_empty"})
    r.add(n, {S}, [](NativeContext&, Args a) { return Value(a[0]->as_string().empty()); });
  r.add("to_upper", {S}, [](NativeContext&, Args a) {
    std::string s = a[0]->as_string();
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(std::move(s));
  });
  r.add("to_lower", {S}, [](NativeContext&, Args a) {
    std::string s = a[0]->as_string();
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Value(std::move(s));
  });
  r.add("make_upper", {S}, [](NativeContext&, Args a) {
    for (auto& c : a[0]->string_mut()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value();
  });
  r.add("make_lower", {S}, [](NativeContext&, Args a) {
    for (auto& c : a[0]->string_mut()) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Value();
  });
  r.add("trim", {S}, [](NativeContext&, Args a) {
    *a[0] = Value(std::string(text::trim_white_space(a[0]->as_string())));
    return Value();
  });
  r.add("contains", {S, SC}, [](NativeContext&, Args a) {
    return Value(a[0]->as_string().find(a[1]->to_display()) != std::string::npos);
  });
  r.add("starts_with", {S, SC}, [](NativeContext&, Args a) { return Value(a[0]->as_string().starts_with(a[1]->to_display())); });
  r.add("ends_with", {S, SC}, [](NativeContext&, Args a) { return Value(a[0]->as_string().ends_with(a[1]->to_display())); });
  r.add("index_of", {S, SC}, [](NativeContext&, Args a) {
    return Value(find_chars(decode(a[0]->as_string()), decode_arg(*a[1]), 0));
  });
  r.add("index_of", {S, SC, I}, [](NativeContext&, Args a) {
    return Value(find_chars(decode(a[0]->as_string()), decode_arg(*a[1]), a[2]->as_int()));
  });
  r.add("sub_string", {S, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), static_cast<std::int64_t>(s.size()), s.size());
    return Value(encode(std::u32string_view(s).substr(st, n)));
  });
  r.add("sub_string", {S, I, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    return Value(encode(std::u32string_view(s).substr(st, n)));
  });
  r.add("sub_string", {S, R}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto [st, n] = range_span(a[1]->as_range(), s.size());
    return Value(encode(std::u32string_view(s).substr(st, n)));
  });
  r.add("crop", {S, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), static_cast<std::int64_t>(s.size()), s.size());
    *a[0] = Value(encode(std::u32string_view(s).substr(st, n)));
    return Value();
  });
  r.add("crop", {S, I, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    *a[0] = Value(encode(std::u32string_view(s).substr(st, n)));
    return Value();
  });
  r.add("truncate", {S, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    if (static_cast<std::size_t>(n) < s.size()) *a[0] = Value(encode(std::u32string_view(s).substr(0, static_cast<std::size_t>(n))));
    return Value();
  });
  r.add("pop", {S}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    if (s.empty()) return Value();
    char32_t c = s.back();
    s.pop_back();
    *a[0] = Value(encode(s));
    return Value::character(c);
  });
  r.add("pop", {S, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(a[1]->as_int(), 0, static_cast<std::int64_t>(s.size())));
    std::u32string tail = s.substr(s.size() - n);
    s.resize(s.size() - n);
    *a[0] = Value(encode(s));
    return Value(encode(tail));
  });
  r.add("clear", {S}, [](NativeContext&, Args a) {
    *a[0] = Value(std::string());
    return Value();
  });
  r.add("chars", {S}, [](NativeContext& c, Args a) {
    auto s = decode(a[0]->as_string());
    c.charge_elements(s.size());
    Array out;
    out.reserve(s.size());
    for (auto ch : s) out.push_back(Value::character(ch));
    return Value(std::move(out));
  });
  r.add("to_chars", {S}, [](NativeContext& c, Args a) {
    auto s = decode(a[0]->as_string());
    c.charge_elements(s.size());
    Array out;
    for (auto ch : s) out.push_back(Value::character(ch));
    return Value(std::move(out));
  });
  r.add("get", {S, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto idx = normalize_index(a[1]->as_int(), s.size());
    return idx ? Value::character(s[*idx]) : Value();
  });
  r.add("set", {S, I, C}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    if (auto idx = normalize_index(a[1]->as_int(), s.size())) {
      s[*idx] = a[2]->as_char();
      *a[0] = Value(encode(s));
    }
    return Value();
  });
  r.add("replace", {S, SC, SC}, [](NativeContext& c, Args a) {
    std::string from = a[1]->to_display(), to = a[2]->to_display();
    if (from.empty()) return Value();
    const std::string& s = a[0]->as_string();
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        c.charge_bytes(to.size());
      } else {
        out += s[i++];
      }
    }
    c.charge_bytes(out.size());
    *a[0] = Value(std::move(out));
    return Value();
  });
  r.add("remove", {S, SC}, [](NativeContext&, Args a) {
    std::string t = a[1]->to_display();
    if (t.empty()) return Value();
    const std::string& s = a[0]->as_string();
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, t.size(), t) == 0) i += t.size();
      else out += s[i++];
    }
    *a[0] = Value(std::move(out));
    return Value();
  });
  r.add("pad", {S, I, SC}, [](NativeContext& c, Args a) {
    std::int64_t want = a[1]->as_int();
    std::int64_t have = static_cast<std::int64_t>(text::scalar_count(a[0]->as_string()));
    if (want <= have) return Value();
    std::string fill = a[2]->to_display();
    if (fill.empty()) return Value();
    c.charge_bytes(static_cast<std::size_t>(want - have) * fill.size());
    auto fill_chars = decode(fill);
    std::string& s = a[0]->string_mut();
    for (std::int64_t i = have, k = 0; i < want; ++i, ++k) text::append_utf8(s, fill_chars[static_cast<std::size_t>(k) % fill_chars.size()]);
    return Value();
  });
  r.add("append", {S, kAny}, [](NativeContext& c, Args a) {
    std::string t = a[1]->to_display();
    c.charge_bytes(a[0]->as_string().size() + t.size());
    a[0]->string_mut() += t;
    return Value();
  });
  r.add("split", {S}, [](NativeContext& c, Args a) {
    Array out;
    const std::string& s = a[0]->as_string();
    auto u = decode(s);
    std::u32string cur;
    bool in_word = false;
    for (auto ch : u) {
      if (text::is_white_space(ch)) {
        if (in_word) out.push_back(Value(encode(cur)));
        cur.clear();
        in_word = false;
      } else {
        cur.push_back(ch);
        in_word = true;
      }
    }
    if (in_word) out.push_back(Value(encode(cur)));
    c.charge_elements(out.size());
    return Value(std::move(out));
  });
  auto split_by = [](NativeContext& c, const std::string& s, const std::string& sep, std::int64_t limit, bool rev) {
    Array out;
    if (limit <= 0) limit = std::numeric_limits<std::int64_t>::max();
    if (sep.empty()) {
      for (auto ch : decode(s)) out.push_back(Value::character(ch));
      c.charge_elements(out.size());
      return Value(std::move(out));
    }
    std::vector<std::string> parts;
    if (!rev) {
      std::size_t start = 0;
      while (static_cast<std::int64_t>(parts.size()) + 1 < limit) {
        auto p = s.find(sep, start);
        if (p == std::string::npos) break;
        parts.push_back(s.substr(start, p - start));
        start = p + sep.size();
      }
      parts.push_back(s.substr(start));
    } else {
      std::size_t end = s.size();
      while (static_cast<std::int64_t>(parts.size()) + 1 < limit) {
        if (end < sep.size()) break;
        auto p = s.rfind(sep, end - sep.size());
        if (p == std::string::npos) break;
        parts.push_back(s.substr(p + sep.size(), end - p - sep.size()));
        end = p;
      }
      parts.push_back(s.substr(0, end));
    }
    c.charge_elements(parts.size());
    for (auto& p : parts) out.push_back(Value(std::move(p)));
    return Value(std::move(out));
  };
  r.add("split", {S, SC}, [split_by](NativeContext& c, Args a) { return split_by(c, a[0]->as_string(), a[1]->to_display(), 0, false); });
  r.add("split", {S, SC, I}, [split_by](NativeContext& c, Args a) {
    return split_by(c, a[0]->as_string(), a[1]->to_display(), a[2]->as_int(), false);
  });
  r.add("split_rev", {S, SC}, [split_by](NativeContext& c, Args a) { return split_by(c, a[0]->as_string(), a[1]->to_display(), 0, true); });
  r.add("split_rev", {S, SC, I}, [split_by](NativeContext& c, Args a) {
    return split_by(c, a[0]->as_string(), a[1]->to_display(), a[2]->as_int(), true);
  });
  r.add("split", {S, I}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    auto [st, n] = clamp_span(a[1]->as_int(), 0, s.size());
    (void)n;
    return Value(Array{Value(encode(std::u32string_view(s).substr(0, st))), Value(encode(std::u32string_view(s).substr(st)))});
  });
  r.add("reverse", {S}, [](NativeContext&, Args a) {
    auto s = decode(a[0]->as_string());
    std::reverse(s.begin(), s.end());
    *a[0] = Value(encode(s));
    return Value();
  });
  r.add("to_blob", {S}, [](NativeContext&, Args a) {
    const std::string& s = a[0]->as_string();
    return Value(Blob(s.begin(), s.end()));
  });
  // Characters
  for (const char* n : {"is_whitespace", "get$is_whitespace"})
    r.add(n, {C}, [](NativeContext&, Args a) { return Value(text::is_white_space(a[0]->as_char())); });
  for (const char* n : {"is_digit", "get$is_digit"})
    r.add(n, {C}, [](NativeContext&, Args a) { return Value(a[0]->as_char() >= '0' && a[0]->as_char() <= '9'); });
  for (const char* n : {"is_alphabetic", "get$is_alphabetic"})
    r.add(n, {C}, [](NativeContext&, Args a) {
      char32_t c = a[0]->as_char();
      return Value((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    });
}

void register_arrays(FnRegistry& r) {
  for (const char* n : {"len", "get$len"})
    r.add(n, {A}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_array().size())); });
  for (const char* n : {"is_empty", "get$is_empty"})
    r.add(n, {A}, [](NativeContext&, Args a) { return Value(a[0]->as_array().empty()); });
  r.add("push", {A, kAny}, [](NativeContext&, Args a) {
    a[0]->array_mut().push_back(*a[1]);
    return Value();
  });
  r.add("append", {A, A}, [](NativeContext& c, Args a) {
    Value src = *a[1];
    c.charge_elements(src.as_array().size());
    auto& d = a[0]->array_mut();
    d.insert(d.end(), src.as_array().begin(), src.as_array().end());
    return Value();
  });
  r.add("insert", {A, I, kAny}, [](NativeContext&, Args a) {
    auto& d = a[0]->array_mut();
    std::int64_t n = static_cast<std::int64_t>(d.size());
    std::int64_t i = a[1]->as_int();
    if (i < 0) i = std::max<std::int64_t>(0, n + i);
    if (i > n) i = n;
    d.insert(d.begin() + i, *a[2]);
    return Value();
  });
  r.add("pop", {A}, [](NativeContext&, Args a) {
    if (a[0]->as_array().empty()) return Value();
    auto& d = a[0]->array_mut();
    Value v = std::move(d.back());
    d.pop_back();
    return v;
  });
  r.add("shift", {A}, [](NativeContext&, Args a) {
    if (a[0]->as_array().empty()) return Value();
    auto& d = a[0]->array_mut();
    Value v = std::move(d.front());
    d.erase(d.begin());
    return v;
  });
  r.add("remove", {A, I}, [](NativeContext&, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_array().size());
    if (!idx) return Value();
    auto& d = a[0]->array_mut();
    Value v = std::move(d[*idx]);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(*idx));
    return v;
  });
  r.add("clear", {A}, [](NativeContext&, Args a) {
    *a[0] = Value(Array{});
    return Value();
  });
  r.add("truncate", {A, I}, [](NativeContext&, Args a) {
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    if (static_cast<std::size_t>(n) < a[0]->as_array().size()) a[0]->array_mut().resize(static_cast<std::size_t>(n));
    return Value();
  });
  r.add("chop", {A, I}, [](NativeContext&, Args a) {
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    auto len = a[0]->as_array().size();
    if (static_cast<std::size_t>(n) >= len) {
      *a[0] = Value(Array{});
    } else if (n > 0) {
      auto& d = a[0]->array_mut();
      d.erase(d.begin(), d.begin() + (static_cast<std::ptrdiff_t>(len) - n));
    }
    return Value();
  });
  r.add("pad", {A, I, kAny}, [](NativeContext& c, Args a) {
    auto want = a[1]->as_int();
    auto have = static_cast<std::int64_t>(a[0]->as_array().size());
    if (want <= have) return Value();
    c.charge_elements(static_cast<std::size_t>(want));
    a[0]->array_mut().resize(static_cast<std::size_t>(want), *a[2]);
    return Value();
  });
  auto extract = [](const Array& src, std::size_t st, std::size_t n) { return Value(Array(src.begin() + st, src.begin() + st + n)); };
  r.add("extract", {A, I}, [extract](NativeContext&, Args a) {
    const auto& s = a[0]->as_array();
    auto [st, n] = clamp_span(a[1]->as_int(), static_cast<std::int64_t>(s.size()), s.size());
    return extract(s, st, n);
  });
  r.add("extract", {A, I, I}, [extract](NativeContext&, Args a) {
    const auto& s = a[0]->as_array();
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    return extract(s, st, n);
  });
  r.add("extract", {A, R}, [extract](NativeContext&, Args a) {
    const auto& s = a[0]->as_array();
    auto [st, n] = range_span(a[1]->as_range(), s.size());
    return extract(s, st, n);
  });
  r.add("split", {A, I}, [](NativeContext&, Args a) {
    const auto& s = a[0]->as_array();
    auto [st, n] = clamp_span(a[1]->as_int(), 0, s.size());
    (void)n;
    Array tail(s.begin() + static_cast<std::ptrdiff_t>(st), s.end());
    a[0]->array_mut().resize(st);
    return Value(std::move(tail));
  });
  r.add("reverse", {A}, [](NativeContext&, Args a) {
    auto& d = a[0]->array_mut();
    std::reverse(d.begin(), d.end());
    return Value();
  });
  r.add("contains", {A, kAny}, [](NativeContext&, Args a) {
    for (const auto& e : a[0]->as_array())
      if (values_equal(e, *a[1])) return Value(true);
    return Value(false);
  });
  r.add("get", {A, I}, [](NativeContext&, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_array().size());
    return idx ? a[0]->as_array()[*idx] : Value();
  });
  r.add("set", {A, I, kAny}, [](NativeContext&, Args a) {
    if (auto idx = normalize_index(a[1]->as_int(), a[0]->as_array().size())) a[0]->array_mut()[*idx] = *a[2];
    return Value();
  });
  auto index_of_value = [](const Array& s, const Value& v, std::int64_t start) {
    auto [st, n] = clamp_span(start, static_cast<std::int64_t>(s.size()), s.size());
    (void)n;
    for (std::size_t i = st; i < s.size(); ++i)
      if (values_equal(s[i], v)) return Value(static_cast<std::int64_t>(i));
    return Value(std::int64_t{-1});
  };
  r.add("index_of", {A, static_cast<ParamMask>(kAny & ~FP)}, [index_of_value](NativeContext&, Args a) {
    return index_of_value(a[0]->as_array(), *a[1], 0);
  });
  r.add("index_of", {A, static_cast<ParamMask>(kAny & ~FP), I}, [index_of_value](NativeContext&, Args a) {
    return index_of_value(a[0]->as_array(), *a[1], a[2]->as_int());
  });
  // Callbacks receive the element and, when they take two parameters, its index. The
  // array is held by its own reference meanwhile, so a callback that changes the variable
  // it came from cannot pull the elements away underneath.
  auto find_index = [](NativeContext& c, const Value& arr, const FnPtr& f, std::int64_t start) -> std::int64_t {
    Value hold = arr;
    const auto& s = hold.as_array();
    auto [st, n] = clamp_span(start, static_cast<std::int64_t>(s.size()), s.size());
    (void)n;
    for (std::size_t i = st; i < s.size(); ++i)
      if (is_truthy(c.call_flexible(f, {s[i]}, {Value(static_cast<std::int64_t>(i))}), "index_of")) return static_cast<std::int64_t>(i);
    return -1;
  };
  r.add("index_of", {A, FP}, [find_index](NativeContext& c, Args a) { return Value(find_index(c, *a[0], a[1]->as_fn_ptr(), 0)); });
  r.add("index_of", {A, FP, I}, [find_index](NativeContext& c, Args a) {
    return Value(find_index(c, *a[0], a[1]->as_fn_ptr(), a[2]->as_int()));
  });
  r.add("find", {A, FP}, [find_index](NativeContext& c, Args a) {
    Value hold = *a[0];  // the callback may change the variable; the answer comes from what it saw
    auto i = find_index(c, hold, a[1]->as_fn_ptr(), 0);
    return i < 0 ? Value() : hold.as_array()[static_cast<std::size_t>(i)];
  });
  r.add("find", {A, FP, I}, [find_index](NativeContext& c, Args a) {
    Value hold = *a[0];
    auto i = find_index(c, hold, a[1]->as_fn_ptr(), a[2]->as_int());
    return i < 0 ? Value() : hold.as_array()[static_cast<std::size_t>(i)];
  });
  r.add("find_map", {A, FP}, [](NativeContext& c, Args a) {
    Value hold = *a[0];
    const auto& s = hold.as_array();
    for (std::size_t i = 0; i < s.size(); ++i) {
      Value v = c.call_flexible(a[1]->as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))});
      if (!v.is_unit()) return v;
    }
    return Value();
  });
  r.add("map", {A, FP}, [](NativeContext& c, Args a) {
    Value hold = *a[0];
    Value f = *a[1];
    const auto& s = hold.as_array();
    Array out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
      out.push_back(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}));
    return Value(std::move(out));
  });
  // A callback without parameters sees each element as `this` and may change it in place.
  r.add("for_each", {A, FP}, [](NativeContext& c, Args a) {
    Value f = *a[1];
    const FnPtr& fp = f.as_fn_ptr();
    if (fp.closure && fp.closure->params.size() == fp.curry.size()) {
      Array s = a[0]->as_array();
      for (auto& e : s) c.call_with_this(fp, e, {});
      *a[0] = Value(std::move(s));
      return Value();
    }
    Value hold = *a[0];
    const auto& s = hold.as_array();
    for (std::size_t i = 0; i < s.size(); ++i) c.call_flexible(fp, {s[i]}, {Value(static_cast<std::int64_t>(i))});
    return Value();
  });
  r.add("filter", {A, FP}, [](NativeContext& c, Args a) {
    Value hold = *a[0];
    Value f = *a[1];
    const auto& s = hold.as_array();
    Array out;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (is_truthy(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}), "filter")) out.push_back(s[i]);
    return Value(std::move(out));
  });
  auto some = [](NativeContext& c, Args a, bool want) {
    Value hold = *a[0];
    Value f = *a[1];
    const auto& s = hold.as_array();
    for (std::size_t i = 0; i < s.size(); ++i)
      if (is_truthy(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}), want ? "some" : "all") == want)
        return Value(want);
    return Value(!want);
  };
  r.add("some", {A, FP}, [some](NativeContext& c, Args a) { return some(c, a, true); });
  r.add("all", {A, FP}, [some](NativeContext& c, Args a) { return some(c, a, false); });
  auto reduce = [](NativeContext& c, Args a, Value acc, bool rev) {
    Value hold = *a[0];
    Value f = *a[1];
    const auto& s = hold.as_array();
    for (std::size_t k = 0; k < s.size(); ++k) {
      std::size_t i = rev ? s.size() - 1 - k : k;
      acc = c.call_flexible(f.as_fn_ptr(), {acc, s[i]}, {Value(static_cast<std::int64_t>(i))});
    }
    return acc;
  };
  r.add("reduce", {A, FP}, [reduce](NativeContext& c, Args a) { return reduce(c, a, Value(), false); });
  r.add("reduce", {A, FP, kAny}, [reduce](NativeContext& c, Args a) { return reduce(c, a, *a[2], false); });
  r.add("reduce_rev", {A, FP}, [reduce](NativeContext& c, Args a) { return reduce(c, a, Value(), true); });
  r.add("reduce_rev", {A, FP, kAny}, [reduce](NativeContext& c, Args a) { return reduce(c, a, *a[2], true); });
  r.add("sort", {A}, [](NativeContext&, Args a) {
    Array s = a[0]->as_array();
    safe_sort(s, [](const Value& x, const Value& y) { return natural_compare(x, y) < 0; });
    *a[0] = Value(std::move(s));
    return Value();
  });
  r.add("sort_desc", {A}, [](NativeContext&, Args a) {
    Array s = a[0]->as_array();
    safe_sort(s, [](const Value& x, const Value& y) { return natural_compare(x, y) > 0; });
    *a[0] = Value(std::move(s));
    return Value();
  });
  r.add("sort", {A, FP}, [](NativeContext& c, Args a) {
    Array s = a[0]->as_array();
    Value f = *a[1];
    safe_sort(s, [&](const Value& x, const Value& y) {
      Value r = c.call(f.as_fn_ptr(), {x, y});
      if (r.is(Kind::Int)) return r.as_int() < 0;
      if (r.is(Kind::Bool)) return r.as_bool();
      fail(ErrorKind::DataType, "Data type incorrect: " + std::string(r.type_name()) + " (expecting i64) from the sort comparer");
    });
    *a[0] = Value(std::move(s));
    return Value();
  });
  r.add("dedup", {A}, [](NativeContext&, Args a) {
    Array s = a[0]->as_array();
    Array out;
    for (auto& v : s)
      if (out.empty() || !values_equal(out.back(), v)) out.push_back(std::move(v));
    *a[0] = Value(std::move(out));
    return Value();
  });
  r.add("dedup", {A, FP}, [](NativeContext& c, Args a) {
    Array s = a[0]->as_array();
    Value f = *a[1];
    Array out;
    for (auto& v : s)
      if (out.empty() || !is_truthy(c.call(f.as_fn_ptr(), {out.back(), v}), "dedup")) out.push_back(std::move(v));
    *a[0] = Value(std::move(out));
    return Value();
  });
  auto retain = [](NativeContext& c, Args a, bool keep_matches) {
    Array s = a[0]->as_array();
    Value f = *a[1];
    Array kept, removed;
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool m = is_truthy(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}), keep_matches ? "retain" : "drain");
      (m == keep_matches ? kept : removed).push_back(std::move(s[i]));
    }
    *a[0] = Value(std::move(kept));
    return Value(std::move(removed));
  };
  r.add("retain", {A, FP}, [retain](NativeContext& c, Args a) { return retain(c, a, true); });
  r.add("drain", {A, FP}, [retain](NativeContext& c, Args a) { return retain(c, a, false); });
  auto cut = [](Args a, std::size_t st, std::size_t n, bool keep_cut) {
    Array s = a[0]->as_array();
    Array mid(s.begin() + static_cast<std::ptrdiff_t>(st), s.begin() + static_cast<std::ptrdiff_t>(st + n));
    Array rest(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(st));
    rest.insert(rest.end(), s.begin() + static_cast<std::ptrdiff_t>(st + n), s.end());
    if (keep_cut) {
      *a[0] = Value(std::move(mid));
      return Value(std::move(rest));
    }
    *a[0] = Value(std::move(rest));
    return Value(std::move(mid));
  };
  r.add("drain", {A, R}, [cut](NativeContext&, Args a) {
    auto [st, n] = range_span(a[1]->as_range(), a[0]->as_array().size());
    return cut(a, st, n, false);
  });
  r.add("drain", {A, I, I}, [cut](NativeContext&, Args a) {
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), a[0]->as_array().size());
    return cut(a, st, n, false);
  });
  r.add("retain", {A, R}, [cut](NativeContext&, Args a) {
    auto [st, n] = range_span(a[1]->as_range(), a[0]->as_array().size());
    return cut(a, st, n, true);
  });
  r.add("retain", {A, I, I}, [cut](NativeContext&, Args a) {
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), a[0]->as_array().size());
    return cut(a, st, n, true);
  });
  auto splice = [](NativeContext& c, Args a, std::size_t st, std::size_t n, const Value& with) {
    c.charge_elements(a[0]->as_array().size() + with.as_array().size());
    Array s = a[0]->as_array();
    Array ins = with.as_array();
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(st), s.begin() + static_cast<std::ptrdiff_t>(st + n));
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(st), ins.begin(), ins.end());
    *a[0] = Value(std::move(s));
    return Value();
  };
  r.add("splice", {A, I, I, A}, [splice](NativeContext& c, Args a) {
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), a[0]->as_array().size());
    return splice(c, a, st, n, *a[3]);
  });
  r.add("splice", {A, R, A}, [splice](NativeContext& c, Args a) {
    auto [st, n] = range_span(a[1]->as_range(), a[0]->as_array().size());
    return splice(c, a, st, n, *a[2]);
  });
}

void register_maps(FnRegistry& r) {
  for (const char* n : {"len"})
    r.add(n, {M}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_map().size())); });
  r.add("is_empty", {M}, [](NativeContext&, Args a) { return Value(a[0]->as_map().empty()); });
  r.add("keys", {M}, [](NativeContext&, Args a) {
    Array out;
    for (const auto& [k, v] : a[0]->as_map()) out.push_back(Value(k));
    return Value(std::move(out));
  });
  r.add("values", {M}, [](NativeContext&, Args a) {
    Array out;
    for (const auto& [k, v] : a[0]->as_map()) out.push_back(v);
    return Value(std::move(out));
  });
  r.add("contains", {M, SC}, [](NativeContext&, Args a) { return Value(a[0]->as_map().contains(a[1]->to_display())); });
  r.add("get", {M, SC}, [](NativeContext&, Args a) {
    auto it = a[0]->as_map().find(a[1]->to_display());
    return it == a[0]->as_map().end() ? Value() : it->second;
  });
  r.add("set", {M, SC, kAny}, [](NativeContext&, Args a) {
    a[0]->map_mut()[a[1]->to_display()] = *a[2];
    return Value();
  });
  r.add("remove", {M, SC}, [](NativeContext&, Args a) {
    std::string k = a[1]->to_display();
    if (!a[0]->as_map().contains(k)) return Value();
    auto& m = a[0]->map_mut();
    auto it = m.find(k);
    Value v = std::move(it->second);
    m.erase(it);
    return v;
  });
  r.add("clear", {M}, [](NativeContext&, Args a) {
    *a[0] = Value(Map{});
    return Value();
  });
  r.add("mixin", {M, M}, [](NativeContext&, Args a) {
    Value src = *a[1];
    auto& m = a[0]->map_mut();
    for (const auto& [k, v] : src.as_map()) m.insert_or_assign(k, v);
    return Value();
  });
  r.add("fill_with", {M, M}, [](NativeContext&, Args a) {
    Value src = *a[1];
    auto& m = a[0]->map_mut();
    for (const auto& [k, v] : src.as_map()) m.try_emplace(k, v);
    return Value();
  });
  auto select = [](NativeContext& c, Args a, bool keep_matches, bool mutate, const char* fn) {
    Value hold = *a[0];
    Value f = *a[1];
    Map kept, removed;
    for (const auto& [k, v] : hold.as_map()) {
      bool m = is_truthy(c.call(f.as_fn_ptr(), {Value(k), v}), fn);
      (m == keep_matches ? kept : removed).emplace(k, v);
    }
    if (!mutate) return Value(std::move(kept));
    *a[0] = Value(std::move(kept));
    return Value(std::move(removed));
  };
  r.add("filter", {M, FP}, [select](NativeContext& c, Args a) { return select(c, a, true, false, "filter"); });
  r.add("retain", {M, FP}, [select](NativeContext& c, Args a) { return select(c, a, true, true, "retain"); });
  r.add("drain", {M, FP}, [select](NativeContext& c, Args a) { return select(c, a, false, true, "drain"); });
}

void register_blobs(FnRegistry& r) {
  r.add("blob", {}, [](NativeContext&, Args) { return Value(Blob{}); });
  r.add("blob", {I}, [](NativeContext& c, Args a) {
    auto n = std::max<std::int64_t>(0, a[0]->as_int());
    c.charge_bytes(static_cast<std::size_t>(std::min<std::int64_t>(n, 1LL << 40)));
    return Value(Blob(static_cast<std::size_t>(n), 0));
  });
  r.add("blob", {I, I}, [](NativeContext& c, Args a) {
    auto n = std::max<std::int64_t>(0, a[0]->as_int());
    c.charge_bytes(static_cast<std::size_t>(std::min<std::int64_t>(n, 1LL << 40)));
    return Value(Blob(static_cast<std::size_t>(n), static_cast<std::uint8_t>(a[1]->as_int())));
  });
  for (const char* n : {"len", "get$len"})
    r.add(n, {BL}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_blob().size())); });
  for (const char* n : {"is_empty", "get$is_empty"})
    r.add(n, {BL}, [](NativeContext&, Args a) { return Value(a[0]->as_blob().empty()); });
  r.add("push", {BL, I}, [](NativeContext&, Args a) {
    a[0]->blob_mut().push_back(static_cast<std::uint8_t>(a[1]->as_int()));
    return Value();
  });
  r.add("append", {BL, BL}, [](NativeContext&, Args a) {
    Value src = *a[1];
    auto& d = a[0]->blob_mut();
    d.insert(d.end(), src.as_blob().begin(), src.as_blob().end());
    return Value();
  });
  r.add("append", {BL, I}, [](NativeContext&, Args a) {
    a[0]->blob_mut().push_back(static_cast<std::uint8_t>(a[1]->as_int()));
    return Value();
  });
  r.add("append", {BL, S}, [](NativeContext&, Args a) {
    const std::string s = a[1]->as_string();
    auto& d = a[0]->blob_mut();
    d.insert(d.end(), s.begin(), s.end());
    return Value();
  });
  r.add("insert", {BL, I, I}, [](NativeContext&, Args a) {
    auto& d = a[0]->blob_mut();
    std::int64_t n = static_cast<std::int64_t>(d.size());
    std::int64_t i = a[1]->as_int();
    if (i < 0) i = std::max<std::int64_t>(0, n + i);
    if (i > n) i = n;
    d.insert(d.begin() + i, static_cast<std::uint8_t>(a[2]->as_int()));
    return Value();
  });
  r.add("pop", {BL}, [](NativeContext&, Args a) {
    if (a[0]->as_blob().empty()) return Value();
    auto& d = a[0]->blob_mut();
    std::int64_t v = d.back();
    d.pop_back();
    return Value(v);
  });
  r.add("shift", {BL}, [](NativeContext&, Args a) {
    if (a[0]->as_blob().empty()) return Value();
    auto& d = a[0]->blob_mut();
    std::int64_t v = d.front();
    d.erase(d.begin());
    return Value(v);
  });
  r.add("remove", {BL, I}, [](NativeContext&, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_blob().size());
    if (!idx) return Value();
    auto& d = a[0]->blob_mut();
    std::int64_t v = d[*idx];
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(*idx));
    return Value(v);
  });
  r.add("clear", {BL}, [](NativeContext&, Args a) {
    *a[0] = Value(Blob{});
    return Value();
  });
  r.add("truncate", {BL, I}, [](NativeContext&, Args a) {
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    if (static_cast<std::size_t>(n) < a[0]->as_blob().size()) a[0]->blob_mut().resize(static_cast<std::size_t>(n));
    return Value();
  });
  r.add("contains", {BL, I}, [](NativeContext&, Args a) {
    for (auto b : a[0]->as_blob())
      if (b == a[1]->as_int()) return Value(true);
    return Value(false);
  });
  r.add("get", {BL, I}, [](NativeContext&, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_blob().size());
    return idx ? Value(static_cast<std::int64_t>(a[0]->as_blob()[*idx])) : Value();
  });
  r.add("set", {BL, I, I}, [](NativeContext&, Args a) {
    if (auto idx = normalize_index(a[1]->as_int(), a[0]->as_blob().size()))
      a[0]->blob_mut()[*idx] = static_cast<std::uint8_t>(a[2]->as_int());
    return Value();
  });
  r.add("extract", {BL, I, I}, [](NativeContext&, Args a) {
    const auto& s = a[0]->as_blob();
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    return Value(Blob(s.begin() + static_cast<std::ptrdiff_t>(st), s.begin() + static_cast<std::ptrdiff_t>(st + n)));
  });
  r.add("to_array", {BL}, [](NativeContext&, Args a) {
    Array out;
    for (auto b : a[0]->as_blob()) out.push_back(Value(static_cast<std::int64_t>(b)));
    return Value(std::move(out));
  });
  r.add("as_string", {BL}, [](NativeContext&, Args a) {
    const auto& b = a[0]->as_blob();
    std::string s(b.begin(), b.end());
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
      auto c = text::decode_utf8(s, pos);
      if (!c) {
        c = U'\uFFFD';
        ++pos;
      }
      text::append_utf8(out, *c);
    }
    return Value(std::move(out));
  });
}

}  // namespace

void register_string_lib(FnRegistry& r) { register_strings(r); }
void register_array_lib(FnRegistry& r) {
  register_arrays(r);
  register_blobs(r);
}
void register_map_lib(FnRegistry& r) { register_maps(r); }

}  // namespace corvantis::rhai::detail
