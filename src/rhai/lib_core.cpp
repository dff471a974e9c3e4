// The standard library: numbers, mathematics, bit fields, ranges, timestamps, function
// pointers and conversions. Strings, arrays, maps and blobs live in their own files.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"
#include "rhai/detail.hpp"
#include "rhai/lib_support.hpp"

namespace corvantis::rhai::detail {

using namespace lib;

namespace {

// Accepts exactly the doubles whose whole part fits in 64 signed bits and fails for the rest, NaN
// and infinities included. The cast at the end is undefined behaviour for a value out of range, so
// the test has to come first.
Value to_int_checked(double f) {
  // The limits are uneven on purpose: -2^63 is a valid integer and passes, while 2^63 is one past
  // the largest and fails. The largest integer itself has no exact double, so the upper test is
  // written as "at or above 2^63".
  if (!std::isfinite(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0)
    fail_runtime("Integer overflow: " + format_float(f) + " cannot be converted to an integer");
  return static_cast<std::int64_t>(f);
}

std::string radix_text(std::int64_t v, int radix) {
  // Negative numbers show their two's complement bits, as the language does.
  auto u = static_cast<std::uint64_t>(v);
  // Base 2 is the longest case at 64 digits, so 80 bytes suffice for the radixes 2, 8 and 16 used
  // here and the result code needs no check. A smaller buffer would cut binary text.
  char buf[80];
  // Going through the unsigned value avoids a minus sign: -1 in base 16 gives sixteen f digits.
  // to_chars writes no terminator, so the string is built from the end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, u, radix);
  return std::string(buf, r.ptr);
}

// Turns a script's bit index into a shift count. Callers shift 64-bit values by the result, so an
// index that normalize_index cannot place has to fail here.
std::int64_t bit_index(std::int64_t i) {
  auto idx = normalize_index(i, 64);
  if (!idx) fail(ErrorKind::IndexOutOfBounds, "Bit-field index " + std::to_string(i) + " out of bounds: only 64 bits");
  return static_cast<std::int64_t>(*idx);
}

// Resolves a start and a length into a field that stays inside 64 bits. A negative length is an
// error, but one that runs past the top bit is shortened: start 60 with length 10 gives 60 and 4.
std::pair<unsigned, unsigned> bit_span(std::int64_t start, std::int64_t len) {
  std::int64_t s = bit_index(start);
  if (len < 0) fail(ErrorKind::IndexOutOfBounds, "Bit-field length cannot be negative: " + std::to_string(len));
  // Comparing with 64 - s instead of adding s + len keeps a huge length from overflowing.
  if (len > 64 - s) len = 64 - s;
  return {static_cast<unsigned>(s), static_cast<unsigned>(len)};
}

// Parses the sign by hand and the digits as an unsigned magnitude, then applies the sign. This
// lets -9223372036854775808 through, whose magnitude does not fit a signed integer. White space
// around the number is ignored.
Value parse_int_text(const std::string& s, int radix) {
  if (radix < 2 || radix > 36) fail_runtime("Invalid radix: " + std::to_string(radix));
  std::string_view t = text::trim_white_space(s);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    // from_chars takes no leading plus and, for an unsigned target, no minus either, so the sign
    // must be gone before the call. A second sign, as in "--5", is therefore an invalid digit.
    t.remove_prefix(1);
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), u, radix);
  // Checking the end pointer rejects trailing text: "12x" stops after two digits and fails instead
  // of giving 12.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
    fail_runtime("Error parsing integer number '" + s + "': invalid digit found in string");
  // The negative side reaches one further than the positive: magnitude 2^63 is allowed with a
  // minus and refused without.
  if (neg ? u > 0x8000000000000000ULL : u > 0x7fffffffffffffffULL)
    fail_runtime("Error parsing integer number '" + s + "': number too large to fit in target type");
  // The negation is done in unsigned arithmetic, where it wraps by definition. For magnitude 2^63,
  // negating the signed value would overflow.
  return neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
}

}  // namespace

// Adds the conversion, integer, bit field, range, timestamp, function pointer and character
// functions. Each entry pairs a name and a list of parameter types with a handler; one name may be
// added several times for different types. Arguments arrive as pointers, so a handler can change
// the caller's first argument in place, as set_bit and set_bits do.
void register_core_lib(FnRegistry& r) {
  // Conversions
  // The text of a value costs what it holds: charged for its size before it is made and
  // for the text once it is made, so a text far larger than the value (numbers of an array)
  // counts too.
  r.add("to_string", {kAny}, [](NativeContext& c, Args a) {
    c.charge(a[0]->data_size());
    std::string s = a[0]->to_display();
    c.charge(s.size());
    return Value(std::move(s));
  });
  r.add("to_debug", {kAny}, [](NativeContext& c, Args a) {
    c.charge(a[0]->data_size());
    std::string s = a[0]->to_debug();
    c.charge(s.size());
    return Value(std::move(s));
  });
  r.add("to_float", {N}, [](NativeContext&, Args a) { return Value(to_float(*a[0])); });
  r.add("to_int", {I}, [](NativeContext&, Args a) { return *a[0]; });
  // Truncates towards zero before the range check, so 2.9 gives 2 and -2.9 gives -2.
  r.add("to_int", {F}, [](NativeContext&, Args a) { return to_int_checked(std::trunc(a[0]->as_float())); });
  r.add("to_int", {C}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_char())); });
  r.add("to_char", {I}, [](NativeContext&, Args a) {
    auto v = a[0]->as_int();
    // Code points end at 0x10FFFF, and 0xD800 to 0xDFFF are surrogates, which are not characters.
    // The check precedes the narrowing cast, which would otherwise drop high bits and could turn a
    // bad number into a valid character.
    if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) fail_runtime("Invalid character code: " + std::to_string(v));
    return Value::character(static_cast<char32_t>(v));
  });
  r.add("to_binary", {I}, [](NativeContext&, Args a) { return Value(radix_text(a[0]->as_int(), 2)); });
  r.add("to_octal", {I}, [](NativeContext&, Args a) { return Value(radix_text(a[0]->as_int(), 8)); });
  r.add("to_hex", {I}, [](NativeContext&, Args a) { return Value(radix_text(a[0]->as_int(), 16)); });
  r.add("parse_int", {S}, [](NativeContext& c, Args a) {
    // Charged before parsing, since the work grows with the length of the text.
    c.charge(a[0]->as_string().size());
    return parse_int_text(a[0]->as_string(), 10);
  });
  r.add("parse_int", {S, I}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    // The clamp protects the narrowing to int: 4294967306 would otherwise become 10 and pass as a
    // valid radix. Values outside 0 to 99 land on 0 or 99, which parse_int_text refuses.
    return parse_int_text(a[0]->as_string(), static_cast<int>(std::clamp<std::int64_t>(a[1]->as_int(), 0, 99)));
  });
  r.add("parse_float", {S}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    std::string t(text::trim_white_space(a[0]->as_string()));
    double f = 0;
    // The view points into t, so t has to outlive the parsing below.
    std::string_view v = t;
    // from_chars does not accept a leading plus, so it is dropped here; a minus is left for it to
    // read.
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    auto res = std::from_chars(v.data(), v.data() + v.size(), f);
    // A well-formed number beyond the double range is infinity, one below it is zero (with
    // its sign): from_chars reports both as out of range, strtod rounds them so.
    if (!v.empty() && res.ec == std::errc::result_out_of_range && res.ptr == v.data() + v.size()) {
      // strtod needs terminated text, which a view does not promise, hence the temporary string.
      // For example 1e999 becomes infinity and 1e-999 becomes zero; clearing the error code then
      // lets the result pass the check below.
      f = std::strtod(std::string(v).c_str(), nullptr);
      res.ec = std::errc();
    }
    if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size())
      fail_runtime("Error parsing floating-point number '" + a[0]->as_string() + "': invalid float literal");
    return Value(f);
  });
  r.add("parse_bool", {S}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_string().size());
    auto t = text::trim_white_space(a[0]->as_string());
    // The match is exact after trimming: " true " is accepted, "True" is an error.
    if (t == "true") return Value(true);
    if (t == "false") return Value(false);
    fail_runtime("Error parsing boolean '" + a[0]->as_string() + "'");
  });

  // Integers
  r.add("is_odd", {I}, [](NativeContext&, Args a) { return Value(a[0]->as_int() % 2 != 0); });
  r.add("is_even", {I}, [](NativeContext&, Args a) { return Value(a[0]->as_int() % 2 == 0); });
  r.add("is_zero", {I}, [](NativeContext&, Args a) { return Value(a[0]->as_int() == 0); });
  // Negative zero compares equal to 0.0 and so counts as zero.
  r.add("is_zero", {F}, [](NativeContext&, Args a) { return Value(a[0]->as_float() == 0.0); });
  r.add("abs", {I}, [](NativeContext&, Args a) {
    auto v = a[0]->as_int();
    // The smallest integer has no positive counterpart in 64 bits; negating it would overflow, so
    // it is reported as an arithmetic error.
    if (v == std::numeric_limits<std::int64_t>::min()) fail(ErrorKind::Arithmetic, "Absolute value overflow: " + std::to_string(v));
    return Value(v < 0 ? -v : v);
  });
  r.add("abs", {F}, [](NativeContext&, Args a) { return Value(std::fabs(a[0]->as_float())); });
  r.add("sign", {I}, [](NativeContext&, Args a) {
    auto v = a[0]->as_int();
    return Value(std::int64_t{v > 0 ? 1 : v < 0 ? -1 : 0});
  });
  r.add("sign", {F}, [](NativeContext&, Args a) {
    double v = a[0]->as_float();
    // NaN fails both comparisons below and would come out as 0, as if it were zero.
    if (std::isnan(v)) fail_runtime("Cannot take the sign of NaN");
    return Value(std::int64_t{v > 0 ? 1 : v < 0 ? -1 : 0});
  });
  r.add("min", {I, I}, [](NativeContext&, Args a) { return Value(std::min(a[0]->as_int(), a[1]->as_int())); });
  r.add("max", {I, I}, [](NativeContext&, Args a) { return Value(std::max(a[0]->as_int(), a[1]->as_int())); });
  // Both operands are converted to float, so the result is a float: the smaller of 1 and 2.5 is
  // 1.0. When one operand is NaN, fmin and fmax return the other one.
  r.add("min", {N, N}, [](NativeContext&, Args a) { return Value(std::fmin(to_float(*a[0]), to_float(*a[1]))); });
  r.add("max", {N, N}, [](NativeContext&, Args a) { return Value(std::fmax(to_float(*a[0]), to_float(*a[1]))); });

  // Bit fields
  r.add("get_bit", {I, I}, [](NativeContext&, Args a) {
    return Value(((static_cast<std::uint64_t>(a[0]->as_int()) >> bit_index(a[1]->as_int())) & 1) != 0);
  });
  r.add("set_bit", {I, I, B}, [](NativeContext&, Args a) {
    // The index is resolved before the target is written, so a bad index leaves the number
    // unchanged.
    auto bit = bit_index(a[1]->as_int());
    auto u = static_cast<std::uint64_t>(a[0]->as_int());
    // The shifted 1 must be 64 bits wide, as a plain int could not reach the upper half. On the
    // value 5, setting bit 1 gives 7 and clearing bit 0 gives 4.
    u = a[2]->as_bool() ? (u | (std::uint64_t{1} << bit)) : (u & ~(std::uint64_t{1} << bit));
    *a[0] = static_cast<std::int64_t>(u);
    return Value();
  });
  // Shifts the field down to bit 0 and masks off what lies above it. For 54 (binary 110110) with
  // start 1 and length 3, the shift gives 27 and the mask 7 leaves 3.
  r.add("get_bits", {I, I, I}, [](NativeContext&, Args a) {
    auto [s, len] = bit_span(a[1]->as_int(), a[2]->as_int());
    if (len == 0) return Value(std::int64_t{0});
    auto v = static_cast<std::uint64_t>(a[0]->as_int()) >> s;
    // Shifting a 64-bit value by 64 is undefined, so the full-width field skips the mask; it needs
    // none.
    if (len < 64) v &= (std::uint64_t{1} << len) - 1;
    return Value(static_cast<std::int64_t>(v));
  });
  // Replaces a field in place and leaves the other bits alone. Writing 3 into 255 at start 4 with
  // length 4 uses mask 0xF0 and gives 0x3F, or 63. Surplus high bits of the new value are cut by
  // the mask instead of spilling into neighbouring bits.
  r.add("set_bits", {I, I, I, I}, [](NativeContext&, Args a) {
    auto [s, len] = bit_span(a[1]->as_int(), a[2]->as_int());
    if (len == 0) return Value();
    // The full-width mask is spelled out because a shift by 64 is undefined. Length 64 implies
    // start 0, since bit_span shortens the field otherwise.
    std::uint64_t mask = (len < 64 ? (std::uint64_t{1} << len) - 1 : ~std::uint64_t{0}) << s;
    auto u = static_cast<std::uint64_t>(a[0]->as_int());
    u = (u & ~mask) | ((static_cast<std::uint64_t>(a[3]->as_int()) << s) & mask);
    *a[0] = static_cast<std::int64_t>(u);
    return Value();
  });
  r.add("bits", {I}, [](NativeContext&, Args a) {
    Array out;
    auto u = static_cast<std::uint64_t>(a[0]->as_int());
    // The lowest bit comes first, so the array for 5 begins true, false, true. Its length is 64
    // whatever the value.
    for (int i = 0; i < 64; ++i) out.push_back(((u >> i) & 1) != 0);
    return Value(std::move(out));
  });

  // Ranges
  r.add("range", {I, I}, [](NativeContext&, Args a) { return Value(Range{a[0]->as_int(), a[1]->as_int(), false, 1}); });
  r.add("range", {I, I, I}, [](NativeContext&, Args a) {
    // A step of zero would never move from start towards end.
    if (a[2]->as_int() == 0) fail_runtime("Range step cannot be zero");
    return Value(Range{a[0]->as_int(), a[1]->as_int(), false, a[2]->as_int()});
  });
  r.add("get$start", {R}, [](NativeContext&, Args a) { return Value(a[0]->as_range().start); });
  r.add("get$end", {R}, [](NativeContext&, Args a) { return Value(a[0]->as_range().end); });
  r.add("start", {R}, [](NativeContext&, Args a) { return Value(a[0]->as_range().start); });
  r.add("end", {R}, [](NativeContext&, Args a) { return Value(a[0]->as_range().end); });
  // This loop and the similar ones below register one handler under two names, the plain one and
  // the one prefixed with get$, so both forms give the same answer.
  for (const char* n : {"is_inclusive", "get$is_inclusive"})
    r.add(n, {R}, [](NativeContext&, Args a) { return Value(a[0]->as_range().inclusive); });
  for (const char* n : {"is_exclusive", "get$is_exclusive"})
    r.add(n, {R}, [](NativeContext&, Args a) { return Value(!a[0]->as_range().inclusive); });
  r.add("contains", {R, I}, [](NativeContext&, Args a) {
    const auto& g = a[0]->as_range();
    auto x = a[1]->as_int();
    // The start belongs to the range; the end does only when the range is inclusive. From 1 to 5,
    // the number 5 is outside an exclusive range and inside an inclusive one.
    return Value(x >= g.start && (g.inclusive ? x <= g.end : x < g.end));
  });
  for (const char* n : {"is_empty", "get$is_empty"})
    r.add(n, {R}, [](NativeContext&, Args a) {
      const auto& g = a[0]->as_range();
      // Equal bounds are empty for an exclusive range but hold one number for an inclusive one.
      return Value(g.inclusive ? g.start > g.end : g.start >= g.end);
    });
  for (const char* n : {"len", "get$len"})
    r.add(n, {R}, [](NativeContext&, Args a) {
      const auto& g = a[0]->as_range();
      // The subtraction is done in 128 bits because bounds of opposite sign can lie further apart
      // than 64 signed bits hold. From 2 to 5 gives 3, or 4 when inclusive; from 5 to 2 gives a
      // negative number, which becomes 0.
      __int128 len = static_cast<__int128>(g.end) - g.start + (g.inclusive ? 1 : 0);
      return Value(static_cast<std::int64_t>(len < 0 ? 0 : len));
    });

  // Timestamps
  r.add("timestamp", {}, [](NativeContext&, Args) { return Value(Timestamp{std::chrono::steady_clock::now()}); });
  for (const char* n : {"elapsed", "get$elapsed"})
    r.add(n, {TS}, [](NativeContext&, Args a) {
      auto d = std::chrono::steady_clock::now() - a[0]->as_timestamp().at;
      // The result is in seconds with a fraction: 1500 milliseconds give 1.5.
      return Value(std::chrono::duration<double>(d).count());
    });

  // Function pointers
  for (const char* n : {"name", "get$name"})
    r.add(n, {FP}, [](NativeContext&, Args a) { return Value(a[0]->as_fn_ptr().name); });
  for (const char* n : {"is_anonymous", "get$is_anonymous"})
    r.add(n, {FP}, [](NativeContext&, Args a) { return Value(a[0]->as_fn_ptr().is_anonymous()); });

  // Characters
  r.add("to_upper", {C}, [](NativeContext&, Args a) {
    char32_t c = a[0]->as_char();
    // std::toupper is defined only for unsigned char values and EOF, so larger code points must
    // not reach it. They are returned unchanged, as in to_lower.
    return Value::character(c < 128 ? static_cast<char32_t>(std::toupper(static_cast<int>(c))) : c);
  });
  r.add("to_lower", {C}, [](NativeContext&, Args a) {
    char32_t c = a[0]->as_char();
    return Value::character(c < 128 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c);
  });
}

// Registers the floating-point functions, the one-argument ones from a table. Input outside a
// function's domain raises no script error: sqrt of -1 gives NaN, which is_nan can detect.
void register_math_lib(FnRegistry& r) {
  using Fn1 = double (*)(double);
  // Lambdas stand in for the library functions because those are overloaded, and a lambda without
  // captures converts to the plain pointer type. With one argument, log is base 10 and ln is the
  // natural logarithm. The entry int truncates but still returns a float, and fraction keeps the
  // sign: -2.75 gives -0.75.
  const std::pair<const char*, Fn1> unary[] = {
      {"sqrt", [](double x) { return std::sqrt(x); }},   {"exp", [](double x) { return std::exp(x); }},
      {"ln", [](double x) { return std::log(x); }},      {"log", [](double x) { return std::log10(x); }},
      {"sin", [](double x) { return std::sin(x); }},     {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},     {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},   {"atan", [](double x) { return std::atan(x); }},
      {"sinh", [](double x) { return std::sinh(x); }},   {"cosh", [](double x) { return std::cosh(x); }},
      {"tanh", [](double x) { return std::tanh(x); }},   {"asinh", [](double x) { return std::asinh(x); }},
      {"acosh", [](double x) { return std::acosh(x); }}, {"atanh", [](double x) { return std::atanh(x); }},
      {"floor", [](double x) { return std::floor(x); }}, {"ceiling", [](double x) { return std::ceil(x); }},
      {"round", [](double x) { return std::round(x); }}, {"int", [](double x) { return std::trunc(x); }},
      {"fraction", [](double x) { return x - std::trunc(x); }},
      {"to_degrees", [](double x) { return x * 180.0 / M_PI; }},
      {"to_radians", [](double x) { return x * M_PI / 180.0; }},
  };
  for (const auto& [name, f] : unary) {
    // The handler copies the function pointer, so it stays valid after the local table is gone.
    r.add(name, {N}, [f](NativeContext&, Args a) { return Value(f(to_float(*a[0]))); });
    std::string n = name;
    // Comparing needs a std::string, as two const char pointers would compare addresses. These
    // five also get a get$ form, for floats.
    if (n == "floor" || n == "ceiling" || n == "round" || n == "int" || n == "fraction")
      r.add("get$" + n, {F}, [f](NativeContext&, Args a) { return Value(f(a[0]->as_float())); });
  }
  // The second argument is the base, by change of base: 8 with base 2 gives about 3.
  r.add("log", {N, N}, [](NativeContext&, Args a) { return Value(std::log(to_float(*a[0])) / std::log(to_float(*a[1]))); });
  // The first argument is y and the second x. The signs of both choose the quadrant, so 1 and -1
  // give about 2.356 (three quarters of pi), which a plain quotient could not tell from 1 over
  // -1's opposite.
  r.add("atan", {N, N}, [](NativeContext&, Args a) { return Value(std::atan2(to_float(*a[0]), to_float(*a[1]))); });
  r.add("hypot", {N, N}, [](NativeContext&, Args a) { return Value(std::hypot(to_float(*a[0]), to_float(*a[1]))); });
  r.add("PI", {}, [](NativeContext&, Args) { return Value(M_PI); });
  r.add("E", {}, [](NativeContext&, Args) { return Value(M_E); });
  for (const char* n : {"is_nan", "get$is_nan"})
    r.add(n, {F}, [](NativeContext&, Args a) { return Value(std::isnan(a[0]->as_float())); });
  for (const char* n : {"is_finite", "get$is_finite"})
    r.add(n, {F}, [](NativeContext&, Args a) { return Value(std::isfinite(a[0]->as_float())); });
  for (const char* n : {"is_infinite", "get$is_infinite"})
    r.add(n, {F}, [](NativeContext&, Args a) { return Value(std::isinf(a[0]->as_float())); });
  r.add("round", {F, I}, [](NativeContext&, Args a) {
    // Scales, rounds to a whole number and scales back: 3.14159 with 2 digits becomes 314.159,
    // then 314, then 3.14. A negative digit count acts as 0 and one above 17 as 17.
    double p = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(a[1]->as_int(), 0, 17)));
    return Value(std::round(a[0]->as_float() * p) / p);
  });
}

// Builds the registry on the first call and returns the same object afterwards. Initialising a
// local static is thread-safe in C++, and the reference stays valid until the program shuts down.
// A new library becomes part of it through a register call in this lambda.
const FnRegistry& standard_library() {
  static const FnRegistry lib = [] {
    FnRegistry r;
    register_core_lib(r);
    register_math_lib(r);
    register_string_lib(r);
    register_array_lib(r);
    register_blob_lib(r);
    register_map_lib(r);
    return r;
  }();
  return lib;
}

}  // namespace corvantis::rhai::detail
