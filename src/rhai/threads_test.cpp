// One engine and one compiled script shared by several threads, each evaluation with its own
// scope, as the engine's contract allows: every thread must get the single-threaded result.
// The ThreadSanitizer run (make test-tsan) shows any state the evaluations share.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rhai/engine.hpp"

namespace corvantis::rhai {
namespace threads_test {

TEST(Threads, OneCompiledScriptEvaluatedConcurrently) {
  Engine engine;
  engine.set_max_operations(1'000'000);
  std::atomic<int> printed{0};
  engine.on_print([&](std::string_view) { printed.fetch_add(1, std::memory_order_relaxed); });
  engine.register_fn("scaled", {kNumber}, [](NativeContext&, std::span<Value* const> args) {
    return Value(args[0]->as_int() * 3);
  });
  // Functions, closures over captured variables, strings, arrays, maps, a native function, a
  // caught error and print: the parts of the interpreter that keep state while they run.
  const auto ast = engine.compile(R"(
    fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } }
    let total = 0;
    let add = |x| total + x;
    let words = [];
    for i in 0..20 { words.push("w" + i); }
    let m = #{ a: fib(12), b: words.len(), c: scaled(base) };
    let caught = "";
    try { throw "boom"; } catch (e) { caught = e; }
    print(caught);
    add(m.a + m.b + m.c) + words.filter(|w| w.len() > 2).len()
  )");
  ASSERT_TRUE(ast.has_value()) << ast.error().text();

  auto evaluate = [&] {
    Scope scope;
    scope.push("base", Value(std::int64_t{7}));
    auto r = engine.eval_ast(*ast, scope);
    return r ? r->to_debug() : "error: " + r.error().text();
  };
  const std::string expected = evaluate();
  ASSERT_EQ(expected, "195");  // fib(12) 144 + 20 words + 7 * 3, plus 10 words of 3 letters

  constexpr int kThreads = 4, kRounds = 50;
  std::vector<std::string> first_wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds && first_wrong[t].empty(); ++i) {
        if (auto got = evaluate(); got != expected) first_wrong[t] = got;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(first_wrong[t], "") << "thread " << t;
  EXPECT_EQ(printed.load(), 1 + kThreads * kRounds);
}

}  // namespace threads_test
}  // namespace corvantis::rhai
