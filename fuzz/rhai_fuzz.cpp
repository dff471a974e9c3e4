// Parser and evaluator on arbitrary text, with the limits the system's engines use: every
// input must end in a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rhai/engine.hpp"

using namespace corvantis::rhai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Engine engine = [] {
    Engine e;
    e.set_max_operations(50'000);
    e.set_max_expr_depths(64, 32);
    e.on_print([](std::string_view) {});
    e.on_debug([](std::string_view, Position) {});
    return e;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Scope scope;
  scope.push("metrics", Value(Map{{"cpu", Value(95)}, {"name", Value("eth0")},
                                  {"rows", Value(Array{Value(Map{{"index", Value("1")}})})}}));
  scope.push("facts", Value(Map{{"ip", Value("10.0.0.1")}}));
  auto r = engine.eval(text, scope);
  if (r) {
    (void)r->to_debug();
    (void)r->to_display();
  } else {
    (void)r.error().text();
  }
  return 0;
}
