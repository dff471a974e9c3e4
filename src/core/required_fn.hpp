// A function pointer that a row of a fixed table (the route table's bindings, the task table's
// starts) must hold. The row is checked where it is written: a row that leaves it out, or
// gives a null pointer, does not compile, so no table needs a "not there yet" case at run time.
//
// An immutable value; copies may be shared and called from any thread.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace corvantis {

template <class Fn>
  requires std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>
class RequiredFn {
 public:
  // consteval: the pointer is known where the row is written, which is what lets a null one be
  // refused there. A function or a captureless lambda converts; a null pointer of the type
  // reaches the throw, which is no constant expression, and the row fails to compile.
  template <class F>
    requires std::is_convertible_v<F&&, Fn>
  consteval RequiredFn(F&& f) : fn_(std::forward<F>(f)) {
    // A function or a lambda cannot be null: only a pointer is compared. (Comparing a
    // function's own address with null is no constant expression under -fsanitize=null when
    // the function is a template of an unnamed namespace.)
    if constexpr (std::is_pointer_v<std::remove_cvref_t<F>>) {
      if (fn_ == nullptr) throw "a table row needs its function";
    }
  }
  RequiredFn(std::nullptr_t) = delete;

  constexpr Fn get() const noexcept { return fn_; }

  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    return fn_(std::forward<Args>(args)...);
  }

 private:
  Fn fn_;
};

}  // namespace corvantis
