// The standard library as the language documentation shows it.

#include <gtest/gtest.h>

#include "rhai/engine.hpp"

namespace corvantis::rhai {
namespace library_test {

// Runs short scripts and compares the printed result with the expected text. Every script gets a
// new Engine and Scope, so no variable or function carries over from one case to the next. A
// result is rendered with to_debug, which is why expected strings carry quotes, and a failed
// evaluation becomes its message behind "error: ", so values and errors are checked the same way.
// The tests pass tables of cases to check, which evaluates them in order.
std::string run(std::string_view script) {
  Engine engine;
  Scope scope;
  auto r = engine.eval(script, scope);
  if (!r) return "error: " + r.error().text();
  return r->to_debug();
}

// Holds plain pointers, so both texts must outlive the check; the tables use string literals,
// which do.
struct Case {
  const char* script;
  const char* expected;
};

// EXPECT_EQ does not stop at a mismatch, so the remaining cases still run, and the script is
// printed to identify the one that failed.
void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// Several cases separate characters from bytes: "héllo" takes 6 bytes, while "héllo wörld" has 11
// characters. The search for "$$" from 13 succeeds at 13, because positions 13 and 14 still form a
// pair. The parse_int sum is 42 + 255 - 1 = 296, which also shows that surrounding spaces are
// accepted. In the last case the array elements are evaluated from left to right, so the final `s`
// shows the string after both pops.
TEST(Library, Strings) {
  check({
      {R"(let s = " Bob C. Davis "; s.len)", "14"},
      {R"(let s = " Bob C. Davis "; s.trim(); s)", "\"Bob C. Davis\""},
      {R"(let s = "Bob C. Davis"; s.pad(15, '$'); s)", "\"Bob C. Davis$$$\""},
      {R"(let s = "Bob C. Davis$$$"; [s.index_of('$'), s.index_of("$$", 13), s.index_of("zz")])", "[12, 13, -1]"},
      {R"(let s = "Bob C. Davis$$$"; [s.sub_string(12, 3), s.sub_string(12..15), s.sub_string(-3)])",
       "[\"$$$\", \"$$$\", \"$$$\"]"},
      {R"(let s = "Bob C. Davis"; s.truncate(6); s.replace("Bob", "John"); s)", "\"John C.\""},
      {R"(let s = "John C."; s.crop(5); s)", "\"C.\""},
      {R"(let s = "abc"; s.clear(); s.len())", "0"},
      {R"("héllo wörld".len())", "11"},
      {R"("héllo".bytes)", "6"},
      {R"("Hello".to_upper() + "Hello".to_lower())", "\"HELLOhello\""},
      {R"("hello".contains('e') && "hello".starts_with("he") && "hello".ends_with("lo"))", "true"},
      {R"("a,b,,c".split(","))", "[\"a\", \"b\", \"\", \"c\"]"},
      {R"("a,b,c".split(",", 2))", "[\"a\", \"b,c\"]"},
      {R"("a,b,c".split_rev(",", 2))", "[\"c\", \"a,b\"]"},
      {R"("  one two\tthree ".split())", "[\"one\", \"two\", \"three\"]"},
      {R"("hello".split(2))", "[\"he\", \"llo\"]"},
      {R"("abc".chars())", "['a', 'b', 'c']"},
      {R"(let s = "banana"; s.remove('a'); s)", "\"bnn\""},
      {R"(let s = "abc"; s.reverse(); s)", "\"cba\""},
      {R"(let s = "x"; s.append(1); s.append('y'); s)", "\"x1y\""},
      {R"("abc".get(-1))", "'c'"},
      {R"(parse_int("42") + parse_int("ff", 16) + parse_int(" -1 "))", "296"},
      {R"(parse_float("2.5e1"))", "25.0"},
      {R"([parse_float("1e400"), parse_float("-1e400"), parse_float(" 1e-400"), parse_float("-1e-400")])",
       "[inf, -inf, 0.0, -0.0]"},
      {R"(parse_float("4.9e-324") > 0.0)", "true"},
      {R"(parse_float("1e4x"))", "error: Error parsing floating-point number '1e4x': invalid float literal (line 1, position 1)"},
      {R"(parse_int("4x2"))", "error: Error parsing integer number '4x2': invalid digit found in string (line 1, position 1)"},
      {R"(to_string(1.0) + to_string(()) + to_debug("q"))", "\"1.0\\\"q\\\"\""},
      {R"(42.to_string())", "\"42\""},
      {R"("abc" < "abd" && "b" > "abc")", "true"},
      {R"(let s = "abc"; s.make_upper(); s)", "\"ABC\""},
      {R"(let s = "héllo"; [s.pop(), s.pop(2), s])", "['o', \"ll\", \"hé\"]"},
  });
}

// Pairs of similar calls are told apart here: truncate(2) keeps the first two elements and chop(2)
// the last two, while extract(1, 2) takes a start and a length but extract(2..4) excludes its end.
// retain and drain leave one part in the array and return the other. The 50 elements of the
// inconsistent sort are seven runs of 0 to 6 and one more 0, so their sum is 7 * 21 = 147 in
// whatever order they end up. Error positions point at the method name, such as column 8 for
// filter.
TEST(Library, Arrays) {
  check({
      {"let y = [2, 3]; y.insert(0, 1); y.insert(999, 4); y", "[1, 2, 3, 4]"},
      {"let y = [1, 2, 3]; [y.pop(), y.shift(), y]", "[3, 1, [2]]"},
      {"let y = [1, 2, 3]; y.remove(1); y", "[1, 3]"},
      {"let y = [1, 2]; y.append([3, 4]); y.push(5); y", "[1, 2, 3, 4, 5]"},
      {"let a = [1, 2, 3]; a.map(|v| v + 1)", "[2, 3, 4]"},
      {"let a = [1, 2, 3]; a.map(|v, i| v + i)", "[1, 3, 5]"},
      {"let a = [1, 2, 3]; a.filter(|v| v > 1)", "[2, 3]"},
      {"[1, 2, 3].reduce(|sum, v| sum + v, 0)", "6"},
      {"[1, 2, 3].reduce(|sum, v| if sum == () { v } else { sum * v })", "6"},
      {"[\"a\", \"b\"].reduce_rev(|s, v| s + v, \"\")", "\"ba\""},
      {"[1, 2, 3].some(|v| v > 2)", "true"},
      {"[1, 2, 3].all(|v| v > 1)", "false"},
      {"let a = [3, 1, 2]; a.sort(); a", "[1, 2, 3]"},
      {"let a = [3, 1, 2]; a.sort(|x, y| y - x); a", "[3, 2, 1]"},
      {"let a = [\"b\", \"a\"]; a.sort(); a", "[\"a\", \"b\"]"},
      {"let a = [2, 1, 2, 1]; a.sort(|x, y| if x < y { -1 } else if x > y { 1 } else { 0 }); a", "[1, 1, 2, 2]"},
      // An inconsistent comparer gives some order of the same elements, never a fault.
      {"let a = []; for i in 0..50 { a.push(i % 7); } a.sort(|x, y| 1 - (x + y) % 3); [a.len(), a.reduce(|s, v| s + v, 0)]",
       "[50, 147]"},
      {"let a = [1, \"a\"]; a.sort(); a", "error: Cannot sort values of types string and i64 without a comparer function (line 1, position 21)"},
      {"[1, 2, 3, 2].index_of(2)", "1"},
      {"[1, 2, 3, 2].index_of(|v| v > 1, 2)", "2"},
      {"[1, 2, 3].find(|v| v > 1)", "2"},
      {"[1, 2, 3].find_map(|v| if v > 1 { v * 10 })", "20"},
      {"let a = [1, 2, 3, 4, 5]; a.extract(1, 2)", "[2, 3]"},
      {"let a = [1, 2, 3, 4, 5]; a.extract(2..4)", "[3, 4]"},
      {"let a = [1, 2, 3, 4, 5]; a.extract(-2)", "[4, 5]"},
      {"let a = [1, 2, 3, 4, 5]; let b = a.split(2); [a, b]", "[[1, 2], [3, 4, 5]]"},
      {"let a = [1, 2, 3, 4, 5]; a.truncate(2); a", "[1, 2]"},
      {"let a = [1, 2, 3, 4, 5]; a.chop(2); a", "[4, 5]"},
      {"let a = [1, 2, 3, 4, 5]; let r = a.retain(|v| v % 2 == 1); [a, r]", "[[1, 3, 5], [2, 4]]"},
      {"let a = [1, 2, 3, 4, 5]; let r = a.drain(1..3); [a, r]", "[[1, 4, 5], [2, 3]]"},
      {"let a = [1, 2, 3]; a.splice(1, 1, [7, 8]); a", "[1, 7, 8, 3]"},
      {"let a = [1, 1, 2, 1]; a.dedup(); a", "[1, 2, 1]"},
      {"let a = [1, 2]; a.pad(4, 0); a", "[1, 2, 0, 0]"},
      {"let a = [1, 2]; a.reverse(); a", "[2, 1]"},
      {"[].is_empty() && [1].len() == 1", "true"},
      {"[1, 2].get(5)", "()"},
      {"let s = 0; [1, 2, 3].for_each(|v| s += v); s", "6"},
      {"let a = [1, 2, 3]; a.for_each(|| this *= 2); a", "[2, 4, 6]"},
      {"[1, 2].filter(|v| v)", "error: Data type incorrect: i64 (expecting bool) in 'filter' (line 1, position 8)"},
  });
}

// The mixin case adds b, and fill_with then adds c but leaves a at 1, since only missing keys are
// filled. A second remove of the same key gives unit. Blobs print as hexadecimal, so "hi" shows as
// 6869, and the edited bytes 61 41 41 42 read as "aAAB". The range 1..5 excludes 5, hence length
// 4.
TEST(Library, MapsBlobsRanges) {
  check({
      {"let m = #{a: 1, b: 2}; [m.keys(), m.values(), m.len()]", "[[\"a\", \"b\"], [1, 2], 2]"},
      {"let m = #{a: 1}; [m.remove(\"a\"), m.remove(\"a\"), m]", "[1, (), #{}]"},
      {"let m = #{a: 1}; m.mixin(#{b: 2}); m.fill_with(#{a: 9, c: 3}); m", "#{\"a\": 1, \"b\": 2, \"c\": 3}"},
      {"let m = #{a: 1, b: 2}; m.filter(|k, v| v > 1)", "#{\"b\": 2}"},
      {"let m = #{a: 1}; m.set(\"z\", 0); [m.get(\"z\"), m.get(\"q\"), m.contains(\"a\")]", "[0, (), true]"},
      {"let b = blob(3, 0x41); b[0] = 0x61; b.push(0x42); [b.len(), b.as_string()]", "[4, \"aAAB\"]"},
      {"let b = blob(); b.append(\"hi\"); b", "[6869]"},
      {"let r = 1..5; [r.start, r.end, r.is_inclusive, r.contains(4), r.len()]", "[1, 5, false, true, 4]"},
      {"(1..=5).is_inclusive", "true"},
  });
}

// The bit cases can be worked by hand: bits 1 to 3 of 0b1010 are 101, which is 5; setting bit 2
// gives 4, and writing 0xf into four bits from bit 4 adds 240, making 244. to_int cuts towards
// zero, so -2.9 becomes -2, while int(2.7) stays a float. The last case takes the absolute value
// of the smallest 64-bit integer, whose positive counterpart does not fit.
TEST(Library, NumbersMathBits) {
  check({
      {"[abs(-5), sign(-3), max(1, 2), min(1.5, 2)]", "[5, -1, 2, 1.5]"},
      {"[sqrt(16.0), floor(2.7), ceiling(2.1), round(2.5), int(2.7), fraction(2.5)]", "[4.0, 2.0, 3.0, 3.0, 2.0, 0.5]"},
      {"[to_int(2.9), to_int(-2.9), to_float(3)]", "[2, -2, 3.0]"},
      {"to_int(1e30)", "error: Integer overflow: 1e30 cannot be converted to an integer (line 1, position 1)"},
      {"2.0.sqrt()", "1.4142135623730951"},
      {"[10.is_even(), 3.is_odd(), 0.is_zero()]", "[true, true, true]"},
      {"[255.to_hex(), 8.to_octal(), 5.to_binary(), (-1).to_hex()]", "[\"ff\", \"10\", \"101\", \"ffffffffffffffff\"]"},
      {"[log(100.0), ln(E()), exp(0.0), PI() > 3.14]", "[2.0, 1.0, 1.0, true]"},
      {"(0.0 / 0.0).is_nan()", "true"},
      {"let x = 0b1010; [x.get_bit(1), x.get_bits(1, 3)]", "[true, 5]"},
      {"let x = 0; x.set_bit(2, true); x.set_bits(4, 4, 0xf); x", "244"},
      {"let x = 0; x.get_bit(64)", "error: Bit-field index 64 out of bounds: only 64 bits (line 1, position 14)"},
      {"abs(-9223372036854775807 - 1)", "error: Absolute value overflow: -9223372036854775808 (line 1, position 1)"},
  });
}

// Elapsed time differs from run to run, so it is only compared with zero, whereas the difference u
// - t is exactly the 2 seconds added. curry(5) fixes the first argument, so calling with 2
// computes 5 * 2 = 10. A malformed name fails as soon as the pointer is made, but a well-formed
// name with no function behind it fails only when called.
TEST(Library, TimestampsAndFunctionPointers) {
  check({
      {"let t = timestamp(); t.elapsed >= 0.0", "true"},
      {"let t = timestamp(); let u = t + 2; [u > t, u - t]", "[true, 2.0]"},
      {"fn f(a, b) { a * b } let p = Fn(\"f\"); [p.name, p.call(3, 4), call(p, 2, 2), p.curry(5).call(2)]", "[\"f\", 12, 4, 10]"},
      {"Fn(\"not a name\")", "error: Invalid function pointer name: not a name (line 1, position 1)"},
      {"let p = Fn(\"missing\"); p.call(1)", "error: Function not found: missing (i64) (line 1, position 26)"},
      {"let abs_ptr = Fn(\"abs\"); abs_ptr.call(-3)", "3"},
      {"[is_def_var(\"x\"), is_def_fn(\"f\", 0)]", "[false, false]"},
      {"let x = 1; fn f() {} [is_def_var(\"x\"), is_def_fn(\"f\", 0)]", "[true, true]"},
  });
}

}  // namespace library_test
}  // namespace corvantis::rhai
