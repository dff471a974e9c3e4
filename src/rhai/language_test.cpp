// Scripts as the language documentation writes them, with the results it gives.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "rhai/engine.hpp"

namespace corvantis::rhai {
namespace language_test {

// The debug text of the result, or "error: " and the error text.
std::string run(std::string_view script, const Engine& engine = Engine()) {
  // A fresh scope for each call keeps variables of one script out of the next, so cases can reuse
  // names such as `x` and `a` in any order. Limits set on a passed engine still apply, since they
  // belong to the engine and not to the scope.
  Scope scope;
  auto r = engine.eval(script, scope);
  if (!r) return "error: " + r.error().text();
  // The debug form keeps the quotes of strings and characters, so the expectations can tell `"1"`
  // from `1` and `'x'` from `"x"`. A script that ends in a declaration, such as `let x = 5`,
  // yields `()`.
  return r->to_debug();
}

// Both members are borrowed pointers, so the text has to outlive the call to `check`. String
// literals do; a `std::string` must be a named variable, not a temporary.
struct Case {
  const char* script;
  const char* expected;
};

void check(std::initializer_list<Case> cases) {
  // EXPECT lets the remaining cases run after a mismatch. Since they share this one source line,
  // the script is appended to the message to tell which of them failed.
  for (const auto& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

// Backslashes are doubled for C++, so `\\t` reaches the script as an escape, and the debug text
// spells it as an escape again. Maps print in key order whatever order they were written in, and
// whole floats keep `.0`, so they stay distinct from integers.
TEST(Language, LiteralsAndTypes) {
  check({
      {"42", "42"},
      {"1_000_000", "1000000"},
      {"0xff", "255"},
      {"0o17", "15"},
      {"0b1010", "10"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0xffffffffffffffff", "-1"},
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"2.5e-3", "0.0025"},
      {"10.0", "10.0"},
      {"1e20", "1e20"},
      {"\"a\\tb\\n\"", "\"a\\tb\\n\""},
      {"\"\\u00e9\\x41\"", "\"éA\""},
      {"'x'", "'x'"},
      {"true", "true"},
      {"()", "()"},
      {"[1, \"a\", 'c', 2.0, ()]", "[1, \"a\", 'c', 2.0, ()]"},
      {"#{b: 1, a: \"x\", \"c d\": true}", "#{\"a\": \"x\", \"b\": 1, \"c d\": true}"},
      {"type_of(1)", "\"i64\""},
      {"type_of(1.0)", "\"f64\""},
      {"type_of(\"\")", "\"string\""},
      {"type_of('a')", "\"char\""},
      {"type_of([])", "\"array\""},
      {"type_of(#{})", "\"map\""},
      {"type_of(())", "\"()\""},
      {"type_of(true)", "\"bool\""},
      {"type_of(1..2)", "\"range\""},
      {"type_of(1..=2)", "\"range=\""},
      {"type_of(Fn(\"f\"))", "\"Fn\""},
      {"type_of(blob())", "\"blob\""},
      {"type_of(timestamp())", "\"timestamp\""},
      {"let x = 5; `x = ${x + 1}!`", "\"x = 6!\""},
      {"`a ${ [1,2].len() } b ${\"}\"}`", "\"a 2 b }\""},
      {"\"abc\\\n     def\"", "\"abcdef\""},
      {"// comment\n /* block /* nested */ */ 7", "7"},
  });
}

// Several cases pin a grouping that differs from C++: `1 << 4 + 1` is (1 << 4) + 1 = 17, and `-2
// ** 2` is (-2) ** 2 = 4, while `2 ** 3 ** 2` groups from the right as 2 ** 9 = 512. The `1 / 0`
// operands prove short-circuiting, because evaluating them would fail. Comparing a number with a
// string gives false for `==` and `<` and is not an error.
TEST(Language, OperatorsAndPrecedence) {
  check({
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"2 ** 3 ** 2", "512"},
      {"-2 ** 2", "4"},
      {"10 / 3", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"10 / 4.0", "2.5"},
      {"1 + 2.5", "3.5"},
      {"7.5 % 2", "1.5"},
      {"1 << 4 + 1", "17"},
      {"6 & 3 | 8", "10"},
      {"6 ^ 3", "5"},
      {"1 < 2 && 2 < 3", "true"},
      {"true || 1 / 0 == 0", "true"},
      {"false && 1 / 0 == 0", "false"},
      {"42 == 42.0", "true"},
      {"42.0 > 42", "false"},
      {"'x' == \"x\"", "true"},
      {"1 == \"1\"", "false"},
      {"1 != \"1\"", "true"},
      {"1 < \"1\"", "false"},
      {"\"abc\" < \"abd\"", "true"},
      {"[1, 2] == [1, 2]", "true"},
      {"#{a: 1} == #{a: 1.0}", "true"},
      {"() == ()", "true"},
      {"\"a\" + 1 + 2", "\"a12\""},
      {"1 + 2 + \"a\"", "\"3a\""},
      {"'a' + 'b'", "\"ab\""},
      {"\"hello\" - 'l'", "\"heo\""},
      {"[1, 2] + [3]", "[1, 2, 3]"},
      {"#{a: 1} + #{b: 2, a: 3}", "#{\"a\": 3, \"b\": 2}"},
      {"2 in [1, 2, 3]", "true"},
      {"\"ell\" in \"hello\"", "true"},
      {"'z' !in \"hello\"", "true"},
      {"\"a\" in #{a: 1}", "true"},
      {"5 in 1..5", "false"},
      {"5 in 1..=5", "true"},
      {"() ?? 42", "42"},
      {"0 ?? 42", "0"},
      {"let m = #{}; m.x ?? \"none\"", "\"none\""},
      {"!true", "false"},
      {"true ^ true", "false"},
      {"true & false", "false"},
      {"let x = 1 < 2 == true; x", "true"},
      {"1 + 2 > 2", "true"},
  });
}

// The reported position is that of the operator: nineteen digits and a space put the `+` of the
// first case at column 21. The operands sit right at the edge: 3037000500 squared is
// 9223372037000250000, just above the largest integer 9223372036854775807. One float operand
// switches to floating-point rules, so `1.0 / 0` gives infinity where `10 / 0` fails.
TEST(Language, CheckedArithmeticFails) {
  check({
      {"9223372036854775807 + 1", "error: Addition overflow: 9223372036854775807 + 1 (line 1, position 21)"},
      {"let x = 0;\nlet y = 10 / x;", "error: Division by zero: 10 / 0 (line 2, position 12)"},
      {"10 % 0", "error: Modulo division by zero: 10 % 0 (line 1, position 4)"},
      {"-9223372036854775807 - 2", "error: Subtraction overflow: -9223372036854775807 - 2 (line 1, position 22)"},
      {"3037000500 * 3037000500", "error: Multiplication overflow: 3037000500 * 3037000500 (line 1, position 12)"},
      {"2 ** 63", "error: Exponential overflow: 2 ** 63 (line 1, position 3)"},
      {"2 ** -1", "error: Integer raised to a negative power: 2 ** -1 (line 1, position 3)"},
      {"1 << 64", "error: Left-shift by too many bits: 1 << 64 (line 1, position 3)"},
      {"1.0 / 0", "inf"},
  });
}

// Arrays and maps behave as values: after `let b = a`, a change to `b` must not show in `a`, even
// if the two share storage until the write. `+=` on an array appends a single value as one element
// but an array element by element. The chain of compound assignments runs 15, 14, 28, 7 and ends
// at 7 % 4 = 3.
TEST(Language, VariablesConstantsShadowing) {
  check({
      {"let x = 1; let x = x + 1; x", "2"},
      {"let x = 1; { let x = 10; } x", "1"},
      {"let x; x", "()"},
      {"let x = 1; { x = 5; } x", "5"},
      {"const C = 3; C * 2", "6"},
      {"const C = 3; C = 4;", "error: Cannot modify constant C (line 1, position 14)"},
      {"y + 1", "error: Variable not found: y (line 1, position 1)"},
      {"let a = [1, 2]; let b = a; b.push(3); a", "[1, 2]"},
      {"let a = #{x: 1}; let b = a; b.x = 2; a.x", "1"},
      {"let x = 10; x += 5; x -= 1; x *= 2; x /= 4; x %= 4; x", "3"},
      {"let x = 2; x **= 10; x", "1024"},
      {"let s = \"a\"; s += \"b\"; s += 'c'; s", "\"abc\""},
      {"let a = []; a += 1; a += [2, 3]; a", "[1, 2, 3]"},
      {"x = 1;", "error: Variable not found: x (line 1, position 1)"},
  });
}

// The `while` case adds 1 + 3 + 4 + 5 = 13, as `continue` skips 2 after `i` has already moved on.
// Cases with `break` or `return` inside an `if` used as a value matter because the jump must leave
// a half-evaluated expression and still reach its loop or function. Strings are walked by
// character and not by byte, so `é` is one item, and maps yield their keys in order.
TEST(Language, ControlFlow) {
  check({
      {"let x = if 1 > 2 { \"a\" } else if 2 > 1 { \"b\" } else { \"c\" }; x", "\"b\""},
      {"if false { 1 }", "()"},
      {"let x = { let a = 2; a * 3 }; x", "6"},
      {"let s = 0; let i = 0; while i < 5 { i += 1; if i == 2 { continue; } s += i; } s", "13"},
      {"let i = 0; loop { i += 1; if i > 9 { break; } } i", "10"},
      {"let i = 0; let v = loop { i += 1; if i == 3 { break i * 100; } }; v", "300"},
      {"let i = 0; do { i += 1; } while i < 3; i", "3"},
      {"let i = 0; do { i += 1; } until i >= 7; i", "7"},
      {"let s = 0; for x in 1..5 { s += x; } s", "10"},
      {"let s = 0; for x in 1..=5 { s += x; } s", "15"},
      {"let s = []; for x in range(0, 10, 3) { s.push(x); } s", "[0, 3, 6, 9]"},
      {"let s = []; for x in range(5, 0, -2) { s.push(x); } s", "[5, 3, 1]"},
      {"let s = []; for (x, i) in [\"a\", \"b\"] { s.push(`${i}${x}`); } s", "[\"0a\", \"1b\"]"},
      {"let s = []; for c in \"héy\" { s.push(c); } s", "['h', 'é', 'y']"},
      {"let s = []; for k in #{b: 1, a: 2} { s.push(k); } s", "[\"a\", \"b\"]"},
      {"let r = for x in [1, 2, 3] { if x == 2 { break x * 10; } }; r", "20"},
      {"let s = 0; for i in 0..3 { for j in 0..3 { if j == 1 { break; } s += 1; } } s", "3"},
      {"fn f(x) { for i in 0..10 { if i == x { return i * 2; } } -1 } f(4)", "8"},
      {"fn f(x) { let y = if x > 0 { return \"pos\"; } else { 0 }; \"other\" } f(1)", "\"pos\""},
      {"let x = 0; while true { x += 1; let y = if x > 3 { break; } else { x }; } x", "4"},
  });
}

TEST(Language, Switch) {
  // A guard that is false does not end the search: 3 fails `3 if false` and goes on to match the
  // range `3..10`. That range leaves out its end, so 9 is a single digit and 10 falls to `_`. The
  // float 2.0 matches neither the integer 2 nor the range.
  const char* script = R"(
    fn classify(x) {
      switch x {
        0 => "zero",
        1 | 2 => "small",
        3 if false => "never",
        3..10 => "single digit",
        "hi" => { "greeting" }
        _ => "other"
      }
    }
    [classify(0), classify(2), classify(3), classify(9), classify(10), classify("hi"), classify(2.0)]
  )";
  EXPECT_EQ(run(script), "[\"zero\", \"small\", \"single digit\", \"single digit\", \"other\", \"greeting\", \"other\"]");
  // Without a matching arm the switch yields `()`. In the last case `continue` and `break` act on
  // the loop around the switch: 2 is skipped and 4 ends the loop, so x is 0 + 1 + 3 = 4.
  check({
      {"switch 5 { 1 => 1 }", "()"},
      {"switch -1 { -1 => \"neg\", _ => \"pos\" }", "\"neg\""},
      {"let x = 0; for i in 0..5 { switch i { 2 => continue, 4 => break, _ => { x += i; } } } x", "4"},
  });
}

// Named functions do not see the caller's variables, so `y` is not found, whereas closures share
// the variable they capture: setting `k` to 20 after the closure was made gives 1 + 20 = 21. Each
// round of a `for` has its own loop variable, hence [0, 1, 2] and not three equal values.
// `Fn("add")` does not need an existing function until it is called. 20! is the largest factorial
// that fits the integer type.
TEST(Language, FunctionsClosuresPointers) {
  check({
      {"fn add(a, b) { a + b } add(1, 2)", "3"},
      {"fn add(a, b) { return a + b; } 5.add(2)", "7"},
      {"fn inc() { this += 1; } let x = 1; x.inc(); x", "2"},
      {"fn fact(n) { if n <= 1 { 1 } else { n * fact(n - 1) } } fact(20)", "2432902008176640000"},
      {"fn f(x) { x } fn f(x, y) { x + y } [f(1), f(1, 2)]", "[1, 3]"},
      {"fn f() { y } let y = 1; f()", "error: Error in call to function 'f': Variable not found: y (line 1, position 10)"},
      {"let f = |x| x * 2; f.call(21)", "42"},
      {"let f = |x| x * 2; f(21)", "42"},
      {"let f = |x, y| x + y; call(f, 1, 2)", "3"},
      {"let k = 10; let f = |x| x + k; k = 20; f.call(1)", "21"},
      {"let n = 0; let inc = || { n += 1; }; inc.call(); inc.call(); n", "2"},
      {"fn double(x) { x * 2 } let p = Fn(\"double\"); p.call(4)", "8"},
      {"fn add(a, b) { a + b } let p = Fn(\"add\").curry(10); p.call(5)", "15"},
      {"let p = Fn(\"add\"); p.name", "\"add\""},
      {"let fs = []; for i in 0..3 { fs.push(|| i); } fs.map(|f| f.call())", "[0, 1, 2]"},
      {"let p = |x| x; p.is_anonymous", "true"},
      {"let obj = #{v: 5, get: |x| this.v + x}; obj.get(1)", "6"},
      {"fn f() { f() } f()", "error: Stack overflow: more than 64 levels of function calls (line 1, position 10)"},
      {"undefined_fn(1, \"a\")", "error: Function not found: undefined_fn (i64, string) (line 1, position 1)"},
      {"[1].nope()", "error: Function not found: nope (array) (line 1, position 5)"},
      {"let x = 1; x.call()", "error: Function not found: call (i64) (line 1, position 14)"},
  });
}

// Negative indexes count from the end. An integer can be indexed by bit: in 0b1010 bit 1 is set
// and bit 2 is not, and bits 1 to 3 read as 0b101, which is 5. The case with `{ i += 1; i }` as an
// index requires `i` to end at 1: a method call may walk its chain a second time to store the
// receiver back, and must then reuse the index value instead of evaluating it again.
TEST(Language, IndexingAndProperties) {
  check({
      {"let a = [1, 2, 3]; a[-1]", "3"},
      {"let a = [1, 2, 3]; a[0] = 9; a", "[9, 2, 3]"},
      {"let a = [[1, 2], [3]]; a[0][1] += 10; a", "[[1, 12], [3]]"},
      {"let a = [1, 2, 3]; a[3]", "error: Array index 3 out of bounds: only 3 elements (line 1, position 21)"},
      {"let m = #{a: #{b: 1}}; m.a.b = 2; m.a.c = 3; m", "#{\"a\": #{\"b\": 2, \"c\": 3}}"},
      {"let m = #{a: 1}; m[\"b\"] = 2; m[\"a\"] + m.b", "3"},
      {"let m = #{}; m.missing", "()"},
      {"let m = #{}; m[\"missing\"]", "()"},
      {"let m = #{a: [1]}; m.a.push(2); m", "#{\"a\": [1, 2]}"},
      {"let a = [[3, 1, 2]]; a[0].sort(); a[-1].push(9); a", "[[1, 2, 3, 9]]"},
      {"fn grow() { this.push(0); } let m = #{v: []}; m.v.grow(); m.v.grow(); m", "#{\"v\": [0, 0]}"},
      {"let o = #{inner: #{n: 1, inc: || { this.n += 1; }}}; o.inner.inc(); o.inner.n", "2"},
      {"let i = 0; let a = [[1], [2]]; a[{ i += 1; i }].push(5); [i, a]", "[1, [[1], [2, 5]]]"},
      // A callback that empties the array the method works on cannot pull it away from under
      // it: the method finishes on its copy, and storing the result back finds no element.
      {"let a = [[1, 2, 3]]; let c = || { a.clear(); }; a[0].retain(|x| { c.call(); x > 1 }); a",
       "error: Array index 0 out of bounds: only 0 elements (line 1, position 50)"},
      {"let s = \"héllo\"; s[1]", "'é'"},
      {"let s = \"hello\"; s[-1]", "'o'"},
      {"let s = \"hello\"; s[0] = 'j'; s", "\"jello\""},
      {"let x = 0b1010; [x[1], x[2], x[1..4]]", "[true, false, 5]"},
      {"let x = 0; x[3] = true; x", "8"},
      {"let m = (); m?.a", "()"},
      {"let m = (); m?[\"a\"]", "()"},
      {"let m = #{a: 1}; m?.a", "1"},
      {"let u = (); u?.len()", "()"},
      {"let m = #{a: 1}; m.a.b", "error: Unknown property 'b' of type i64 (line 1, position 22)"},
      {"\"abc\".len", "3"},
      {"[1, 2].len", "2"},
      {"(1..5).start", "1"},
  });
}

// A thrown value reaches `catch` unchanged, also from inside a function, so 42 + 1 gives 43, while
// an error raised by the evaluator arrives as a string. Input that ends too early is reported one
// column past its last character: `1 +` has three characters, so the position is 4. A final
// statement needs no semicolon, but one followed by another does.
TEST(Language, ErrorsAndTryCatch) {
  check({
      {"try { throw \"boom\"; } catch (e) { `caught ${e}` }", "\"caught boom\""},
      {"try { throw #{code: 7}; } catch (e) { e.code }", "7"},
      {"try { 1 / 0 } catch (e) { type_of(e) }", "\"string\""},
      {"try { 1 / 0 } catch { -1 }", "-1"},
      {"fn f() { throw 42; } try { f() } catch (e) { e + 1 }", "43"},
      {"throw \"bad\";", "error: Runtime error: bad (line 1, position 1)"},
      {"let x = 5", "()"},
      {"1 +", "error: Script is incomplete: expecting an expression (line 1, position 4)"},
      {"let x = 1\nlet y = 2;", "error: Unexpected 'let': expecting ';' to terminate this statement (line 2, position 1)"},
      {"(1 + 2", "error: Script is incomplete: expecting ')' to close the parenthesis (line 1, position 7)"},
      {"\"abc", "error: Unterminated string literal (line 1, position 1)"},
      // A quote left open inside an interpolation runs to the end of the text.
      {"`a ${\"b`", "error: Unterminated string interpolation (line 1, position 6)"},
      {"`${x + '", "error: Unterminated string interpolation (line 1, position 4)"},
      {"let a = 1 @ 2;", "error: Unknown operator: '@' (line 1, position 11)"},
      {"break;", "error: 'break' is not inside a loop (line 1, position 1)"},
      {"if 1 { 2 }", "error: Data type incorrect: i64 (expecting bool) (line 1, position 4)"},
      {"1 && true", "error: Data type incorrect: i64 (expecting bool) for '&&' (line 1, position 1)"},
      {"import \"os\" as os;", "error: Module not found: modules cannot be imported by scripts (line 1, position 1)"},
      {"9223372036854775808", "error: Integer literal out of range: 9223372036854775808 (line 1, position 1)"},
  });
}

// Hexadecimal, octal and binary literals spell the integer's bits; negating the smallest one
// would overflow, so it is refused, while every other spelling negates as written.
TEST(Language, NegativeRadixLiterals) {
  // Held in a named variable because `Case` stores only the pointer from `c_str()`, which has to
  // stay valid until `check` returns.
  const std::string out_of_range = "error: Integer literal out of range (line 1, position 1)";
  // A radix literal is turned into its signed value before the minus applies: `0xffffffffffffffff`
  // is -1, so its negation is 1.
  check({
      {"-0x8000000000000000", out_of_range.c_str()},
      {"-0o1000000000000000000000", out_of_range.c_str()},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", out_of_range.c_str()},
      {"-0x7fffffffffffffff", "-9223372036854775807"},
      {"-0xffffffffffffffff", "1"},
      {"-0o777", "-511"},
      {"-0b1", "-1"},
      {"0x8000000000000000", "-9223372036854775808"},
  });
}

TEST(Language, LimitsStopRunawayScripts) {
  // One engine serves all the cases below. Operations are counted per evaluation, so a script that
  // uses up its 50,000 leaves the full budget to the next one.
  Engine e;
  e.set_max_operations(50'000);
  e.set_max_string_size(1 << 20);
  e.set_max_array_size(10'000);
  e.set_max_map_size(50'000);
  // The table compares the kind of error and leaves out its text, which also carries a position; a
  // few exact texts are checked after the loop. For a sense of scale, `a += a` starting at one
  // element reaches 8,192 after 13 rounds, and the 14th would pass the limit of 10,000, long
  // before the operations run out.
  struct {
    const char* script;
    ErrorKind kind;
  } cases[] = {
      {"loop { }", ErrorKind::TooManyOperations},
      {"let x = 0; while true { x += 1; }", ErrorKind::TooManyOperations},
      {"loop { try { loop {} } catch { } }", ErrorKind::TooManyOperations},
      // Doubling a value would need 2^50000 times its size; the size limits stop it early,
      // also when the copies are shared or nested, and `try` cannot hold them off.
      {"let s = \"x\"; loop { s += s; }", ErrorKind::DataTooLarge},
      {"let a = [1]; loop { a += a; }", ErrorKind::DataTooLarge},
      {"let a = [1]; loop { a = [a, a]; }", ErrorKind::DataTooLarge},
      {"let a = [1]; loop { a.push(a); }", ErrorKind::DataTooLarge},
      {"let m = #{x: 1}; loop { m.a = m; m.b = m; }", ErrorKind::DataTooLarge},
      {"let m = #{l: [1]}; loop { m.l.append(m.l); }", ErrorKind::DataTooLarge},
      {"let m = #{x: 1}; loop { m = m + #{a: m, b: m}; }", ErrorKind::DataTooLarge},
      {"let s = \"x\"; loop { s = `${s}${s}`; }", ErrorKind::DataTooLarge},
      {"let s = \"x\"; loop { try { s += s; } catch { } }", ErrorKind::DataTooLarge},
      {"let s = \"ab\"; s.pad(1000000000000, \"x\"); s.len()", ErrorKind::DataTooLarge},
      {"let s = \"x\"; s.pad(2000, \"y\"); s.replace(\"y\", s); s.len()", ErrorKind::DataTooLarge},
      {"let a = []; a.pad(1000000000000, 0); a.len()", ErrorKind::DataTooLarge},
      {"blob(1000000000000)", ErrorKind::DataTooLarge},
      {"fn f(n) { f(n + 1) } f(0)", ErrorKind::StackOverflow},
  };
  for (const auto& c : cases) {
    Scope scope;
    auto r = e.eval(c.script, scope);
    // ASSERT is needed here because the next line reads the error, which exists only if the
    // evaluation failed.
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_EQ(r.error().kind, c.kind) << c.script << ": " << r.error().text();
  }
  // Deeply nested values are built, compared, shown and freed without exhausting the stack.
  {
    // 9,000 levels stay under the array limit of 10,000, which counts nested elements too. The
    // scope belongs to this block, so the nested values are also freed inside the test, at the
    // closing brace.
    Scope s;
    auto deep = e.eval("let a = []; for i in 0..9000 { a = [a]; } let b = a; [a == b, a.to_debug().len() > 0]", s);
    ASSERT_TRUE(deep) << deep.error().text();
    EXPECT_EQ(deep->to_debug(), "[true, true]");
  }
  Scope scope;
  auto r = e.eval("loop {}", scope);
  // Column 6 is the opening brace: the operation that passes the limit is charged to the loop's
  // body and not to the word `loop`.
  EXPECT_EQ(r.error().text(), "Too many operations (line 1, position 6)");
  EXPECT_EQ(run("let a = [1]; loop { a += a; }", e), "error: Size of array/BLOB too large (line 1, position 23)");
  // Column 38 is the `=` of the second assignment, `m.b = m`. The size is checked at every
  // assignment that grows the map, so the error names the exact one that passed the limit.
  EXPECT_EQ(run("let m = #{x: 1}; loop { m.a = m; m.b = m; }", e), "error: Size of object map too large (line 1, position 38)");
  EXPECT_EQ(run("let s = \"x\"; loop { s += s; }", e), "error: Length of string too large (line 1, position 23)");
  // A script under the limits is untouched by them. A step counts one operation, and only
  // work that grows with its values counts more: a list grown by 5,000 pushes fits, and so do
  // a thousand calls on a list of 10,000 elements that do not walk it. Sorting and searching
  // count the elements they visit.
  EXPECT_EQ(run("let s = 0; for i in 0..1000 { s += i; } s", e), "499500");
  EXPECT_EQ(run("let a = []; for i in 0..5000 { a.push(i); } a.len()", e), "5000");
  // Work is charged at one operation per 64 units. If `len` copied or walked its 10,000 elements,
  // each call would cost about 156 operations, and a thousand calls would need some 156,000, far
  // beyond the budget of 50,000.
  EXPECT_EQ(run("let a = []; a.pad(10000, 0); let n = 0; for i in 0..1000 { n += a.len(); } n", e), "10000000");
  // The pushes store 500 down to 1, so after sorting the first element is 1 and 250 is present.
  // Twenty sorts of 500 elements have to fit the budget.
  EXPECT_EQ(run("let a = []; for i in 0..500 { a.push(500 - i); } for i in 0..20 { a.sort(); } let r = [a[0], a.contains(250)]; r", e),
            "[1, true]");
  EXPECT_EQ(run("let a = []; a.pad(10000, 0); loop { a.sort(); }", e), "error: Too many operations (line 1, position 39)");
  // The array holds only zeros, so the search for 1 visits all 10,000 elements each time, at about
  // 156 operations. That exhausts the budget after roughly 320 rounds.
  EXPECT_EQ(run("let a = []; a.pad(10000, 0); loop { a.contains(1); }", e), "error: Too many operations (line 1, position 39)");
}

// `n` parentheses around `inner`.
std::string nested(std::size_t n, std::string_view inner) {
  // `nested(2, "1")` gives `((1))`. The round brackets matter here: they select the constructor
  // that repeats a character, whereas braces would be taken as a list of characters.
  std::string s(n, '(');
  s.append(inner);
  s.append(n, ')');
  return s;
}

TEST(Language, ExpressionDepthLimits) {
  Engine e;
  EXPECT_EQ(run(nested(20, "1"), e), "1");
  // `rfind` with position 0 can match only at the very start, so comparing it with 0 is a prefix
  // test. It leaves the rest of the message, including the position, open.
  EXPECT_EQ(run(nested(70, "1"), e).rfind("error: Expression exceeds maximum complexity", 0), 0u) << run(nested(70, "1"), e);
  // Inside a function the tighter limit applies.
  std::string in_fn = "fn f() { ";
  // The script defines `f` but does not call it, so the error has to come from reading the
  // function and not from running it.
  in_fn.append(nested(40, "1")).append(" }");
  EXPECT_EQ(run(in_fn, e).rfind("error: Expression exceeds maximum complexity", 0), 0u);
  // The same 40 levels pass at top level, which shows that the failure above comes from the limit
  // inside functions.
  EXPECT_EQ(run(nested(40, "1"), e), "1");
  // A very deep input fails cleanly instead of exhausting the stack.
  EXPECT_EQ(run(std::string(200000, '['), e).rfind("error: ", 0), 0u);
  // Prefix operators nest without any bracket, so the depth has to be counted for them as well.
  std::string negs(100000, '-');
  negs.push_back('1');
  EXPECT_EQ(run(negs, e).rfind("error: ", 0), 0u);
  // Each `||` opens a closure whose body is the next closure, so this is a single expression
  // nested 5,000 deep through closure bodies.
  std::string closures;
  for (int i = 0; i < 5000; ++i) closures += "|| ";
  closures += "1";
  EXPECT_EQ(run(closures, e).rfind("error: Expression exceeds maximum complexity", 0), 0u);
  Engine tight;
  // With 32 in place of the defaults, the 40 levels accepted above are refused.
  tight.set_max_expr_depths(32, 32);
  EXPECT_EQ(run(nested(40, "1"), tight).rfind("error: Expression exceeds", 0), 0u);
}

TEST(Language, PrintAndDebugOutputs) {
  Engine e;
  // Both callbacks append to this one list, so the comparison also checks the order of `print` and
  // `debug` output. They hold it by reference, so it must exist for as long as the engine runs
  // scripts.
  std::vector<std::string> lines;
  e.on_print([&](std::string_view s) { lines.emplace_back(s); });
  e.on_debug([&](std::string_view s, Position p) {
    lines.push_back(std::to_string(p.line) + ":" + std::to_string(p.column) + " | " + std::string(s));
  });
  Scope scope;
  ASSERT_TRUE(e.eval("print(\"hi\"); print(42);\n  debug(\"hi\"); debug([1, 'a'])", scope));
  EXPECT_EQ(lines, (std::vector<std::string>{"hi", "42", "2:3 | \"hi\"", "2:16 | [1, 'a']"}));

  // Without callbacks both write one line each to standard output.
  Engine plain;
  // Capturing has to start before the script runs, since the output is written during the
  // evaluation.
  testing::internal::CaptureStdout();
  Scope s2;
  ASSERT_TRUE(plain.eval("print(\"up\"); debug(\"up\");", s2));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "up\n1:14 | \"up\"\n");
}

TEST(Language, ScopeVariablesAreReadAndWritable) {
  Engine e;
  Scope scope;
  // The host supplies variables by pushing them before the evaluation. A map's entries are then
  // reachable as properties, so `metrics.cpu` reads 95 here.
  scope.push("metrics", Value(Map{{"cpu", Value(95)}, {"name", Value("core-1")}}));
  scope.push("limit", Value(90));
  auto r = e.eval("metrics.cpu > limit && metrics.name.starts_with(\"core\")", scope);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->to_debug(), "true");
  // Writes land in this scope only.
  ASSERT_TRUE(e.eval("metrics.cpu = 1; limit = 0;", scope));
  // Top-level statements run directly in the caller's scope, so the host sees the assignment
  // through `get` without any copying back.
  EXPECT_EQ(scope.get("metrics")->as_map().at("cpu").as_int(), 1);
  EXPECT_EQ(scope.get("limit")->as_int(), 0);
  // Top-level declarations stay in the scope; those of inner blocks do not.
  ASSERT_TRUE(e.eval("let added = 7; { let inner = 1; }", scope));
  EXPECT_EQ(scope.get("added")->as_int(), 7);
  // `get` returns null for a name the scope does not hold, so callers must test the pointer before
  // using it when a script may not have declared the variable.
  EXPECT_EQ(scope.get("inner"), nullptr);
}

// The shared object behind a value (array, map, function pointer), watched without keeping it.
std::weak_ptr<const void> watch(const Value& v) {
  // The return type is spelled out because the visitor must return the same type for every
  // alternative, and the shared pointers differ in what they point to.
  return std::visit(
      [](const auto& x) -> std::weak_ptr<const void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<Array>> || std::is_same_v<T, std::shared_ptr<Map>> ||
                      std::is_same_v<T, std::shared_ptr<const FnPtr>>)
          return x;
        // Values without a shared object give an empty pointer, which counts as expired from the
        // start. A caller that wants to prove something was freed must first see it unexpired.
        return {};
      },
      v.storage());
}

// A closure stored where it can reach the variable it captures refers to itself through that
// variable; such cycles are freed when nothing outside refers to them any more.
TEST(Language, ClosureCyclesAreFreed) {
  Engine e;
  // The scripts close the cycle in different ways: directly through the captured variable, through
  // an array, through a map, through a second closure held in an array, and through a function
  // that calls itself. Reference counts alone would not reach zero in any of them.
  for (const char* script : {"let f = 0; f = || f;", "let f = []; f.push(|| f.len());",
                             "let f = #{}; f.me = || f;", "let f = 0; let g = || f; f = [g];",
                             "let f = 0; f = |n| if n == 0 { 0 } else { 1 + f.call(n - 1) };"}) {
    // Declared outside the block so that it can still be asked after the scope has been destroyed.
    std::weak_ptr<const void> cycle;
    {
      Scope scope;
      ASSERT_TRUE(e.eval(script, scope)) << script;
      cycle = watch(*scope.get("f"));
      // The scope still holds the variable, so its cycle is in use.
      ASSERT_FALSE(cycle.expired()) << script;
    }
    EXPECT_TRUE(cycle.expired()) << script;
  }

  // Cycles made in a function are freed when the evaluation ends, the scope still in use.
  std::vector<std::weak_ptr<const void>> seen;
  Engine watching;
  watching.register_fn("watch", {kAny}, [&](NativeContext&, std::span<Value* const> a) {
    // The callback keeps only a weak reference; holding the value itself would count as an outside
    // use and keep the cycle alive.
    seen.push_back(watch(*a[0]));
    return Value();
  });
  Scope scope;
  ASSERT_TRUE(watching.eval("fn make() { let f = 0; f = || f; watch(f); } for i in 0..3 { make(); }", scope));
  // The count makes sure `watch` ran once per round; with an empty list the loop below would pass
  // without checking anything.
  ASSERT_EQ(seen.size(), 3u);
  // `scope` is still alive here, so its destruction cannot be what freed the cycles; the end of
  // the evaluation has to do it.
  for (const auto& w : seen) EXPECT_TRUE(w.expired());
}

// What is still referred to stays whole: a recursive closure kept in the scope works in the
// next evaluation, and a closure returned to the caller works after its scope has gone.
TEST(Language, ClosuresOutliveTheirEvaluation) {
  Engine e;
  // Lives outside the block, so the closure copied into it outlasts the scope that held `k`.
  std::optional<Value> add_k;
  {
    Scope scope;
    ASSERT_TRUE(e.eval("let k = 40; let f = 0; f = |n| if n == 0 { k } else { 1 + f.call(n - 1) };", scope));
    // A second evaluation in the same scope finds `f` and, through its capture, `f` again for the
    // recursion: 1 + (1 + 40) = 42. Collecting cycles after the first evaluation must therefore
    // spare what the scope still reaches.
    auto r = e.eval("f.call(2)", scope);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->to_debug(), "42");
    r = e.eval("let g = |n| k + n; g", scope);
    ASSERT_TRUE(r) << r.error().text();
    add_k = *r;
  }
  // This scope has no `k`, so the closure can reach 40 only through the variable it captured,
  // giving 40 + 2 = 42.
  Scope scope;
  scope.push("g", *add_k);
  auto r = e.eval("g.call(2)", scope);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->to_debug(), "42");
}

}  // namespace language_test
}  // namespace corvantis::rhai
