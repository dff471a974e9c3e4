// An interpreter of the Rhai scripting language: compile a script once into an immutable
// form, then evaluate it any number of times, from any number of threads, each evaluation
// against its own scope of variables and bounded by the engine's operation, depth and size
// limits.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rhai/value.hpp"

namespace corvantis::rhai {

struct Position {
  int line = 0;    // 1-based; 0 when unknown
  int column = 0;  // 1-based
  bool known() const noexcept { return line > 0; }
};

enum class ErrorKind {
  Syntax,             // the text does not parse
  VariableNotFound,   // reading a name that is not in scope
  FunctionNotFound,   // no function of that name takes these argument types
  TooManyOperations,  // the evaluation exceeded the operation limit
  DataTooLarge,       // a string, array, blob or object map grew past its size limit
  StackOverflow,      // too many nested function calls
  OutputType,         // the result has another type than the caller wants
  DataType,           // a value of the wrong type where the language needs one
  Arithmetic,         // overflow, division by zero
  IndexOutOfBounds,
  Runtime,            // `throw`, or a failure inside a library function
  ModuleNotFound,     // `import`: scripts cannot load modules
};

// A compile or evaluation failure. `text()` is what operators read: the message and, when
// known, " (line L, position C)".
struct EvalError {
  ErrorKind kind = ErrorKind::Runtime;
  std::string message;
  Position pos;
  Value thrown;  // the value of a `throw`

  std::string text() const;
  // Limit errors cannot be caught by `try`, so a script cannot defeat its own limits.
  bool catchable() const noexcept {
    return kind != ErrorKind::TooManyOperations && kind != ErrorKind::StackOverflow &&
           kind != ErrorKind::DataTooLarge && kind != ErrorKind::Syntax;
  }
};

namespace detail {
struct Program;
struct FnRegistry;
class Interp;
}  // namespace detail

// The named variables a script sees. A scope belongs to one evaluation at a time; variables
// a script declares at its top level stay in it afterwards.
class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = default;
  Scope(Scope&&) noexcept = default;
  Scope& operator=(const Scope&) = default;
  Scope& operator=(Scope&&) noexcept = default;
  // Also frees the reference cycles closures made through the scope's captured variables.
  ~Scope();

  void push(std::string name, Value value) { entries_.push_back({std::move(name), std::move(value), nullptr, false}); }
  void push_constant(std::string name, Value value) {
    entries_.push_back({std::move(name), std::move(value), nullptr, true});
  }
  // The latest variable of that name, or null.
  const Value* get(std::string_view name) const;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  friend class detail::Interp;
  struct Entry {
    std::string name;
    Value value;
    std::shared_ptr<Value> cell;  // set once a closure captured the variable
    bool constant = false;
    Value* get() noexcept { return cell ? cell.get() : &value; }
  };
  // A deque keeps references to entries valid while nested calls push more.
  std::deque<Entry> entries_;
  // The cells closures created while evaluating in this scope; checked for cycles that
  // nothing outside refers to when an evaluation ends and when the scope goes.
  std::vector<std::weak_ptr<Value>> cells_;
};

// A compiled script; immutable, cheap to copy and safe to share between threads.
class Ast {
 public:
  Ast() = default;
  bool empty() const noexcept { return !program_; }

 private:
  friend class Engine;
  friend class detail::Interp;
  explicit Ast(std::shared_ptr<const detail::Program> p) : program_(std::move(p)) {}
  std::shared_ptr<const detail::Program> program_;
};

// Passed to native functions: calls back into the script and applies the engine's size limits.
class NativeContext {
 public:
  virtual ~NativeContext() = default;
  // Calls a function pointer with these arguments (after its curried ones).
  virtual Value call(const FnPtr& f, std::vector<Value> args) = 0;
  // Calls a function pointer with `extra` trailing arguments when it takes that many more,
  // else with `args` alone (callbacks of `map`, `filter`, ... may take the index or not).
  virtual Value call_flexible(const FnPtr& f, std::vector<Value> args, std::vector<Value> extra) = 0;
  // Calls a function pointer with `self` bound to `this`; changes to `this` land in `self`.
  virtual Value call_with_this(const FnPtr& f, Value& self, std::vector<Value> args) = 0;
  // Fail with DataTooLarge, before anything is built, when a string of `bytes` bytes or an
  // array or blob of `elements` elements would pass the engine's size limits. Functions whose
  // result can outgrow their arguments (padding, `blob(n)`, replacing) ask first; the
  // evaluator checks every result afterwards anyway.
  virtual void check_string_size(std::size_t bytes) = 0;
  virtual void check_array_size(std::size_t elements) = 0;
  // Charges the operation budget for work that grows with the data a function reads or
  // builds: `units` counts the bytes of text, the elements and entries, the comparisons it
  // makes, and every 64 of them cost one operation on top of the call's own. A function
  // charges before it does the work where it can, so a script over its limit stops before
  // the copy rather than after. Without it a script could copy, search or sort the largest
  // value the size limits allow in every one of its steps.
  virtual void charge(std::size_t units) = 0;
  virtual Position position() const = 0;
};

// Each argument is a bit set of the kinds it accepts.
using ParamMask = std::uint16_t;
constexpr ParamMask kAny = 0xffff;
constexpr ParamMask of(Kind k) noexcept { return static_cast<ParamMask>(1u << static_cast<unsigned>(k)); }
constexpr ParamMask kNumber = of(Kind::Int) | of(Kind::Float);

// A native function receives pointers to its arguments; a method call passes the receiver's
// own storage as the first, so functions such as `push` change it in place. Failures are
// thrown as EvalError.
using NativeFn = std::function<Value(NativeContext&, std::span<Value* const>)>;

// One operation is one evaluation step: a statement, an expression, a function call. A step
// whose work grows with the size of the values it handles (a copy, a search, a text form, a
// sort, a comparison) also counts one operation per 64 bytes, elements or entries it reads
// or builds (see NativeContext::charge), so the operation limit bounds the cost of an
// evaluation whatever the values. What a script can build is bounded by the size limits,
// which count everything a value holds: the bytes of its strings, the elements of its arrays
// and blobs and the entries of its object maps, nested ones included. A value that passes one
// of them fails the evaluation with DataTooLarge, which `try` cannot catch.
struct Limits {
  std::uint64_t max_operations = 0;  // 0: unlimited
  unsigned max_call_levels = 64;
  unsigned max_expr_depth = 64;
  unsigned max_function_expr_depth = 32;
  std::size_t max_string_size = 0;  // bytes; 0: unlimited
  std::size_t max_array_size = 0;   // elements of arrays and blobs; 0: unlimited
  std::size_t max_map_size = 0;     // object-map entries; 0: unlimited
};

class Engine {
 public:
  // The standard engine: the full standard library, `print` and `debug` to standard output,
  // no operation or size limit, call depth 64, expression depths 64 and 32.
  Engine();

  void set_max_operations(std::uint64_t n) { limits_.max_operations = n; }
  void set_max_call_levels(unsigned n) { limits_.max_call_levels = n; }
  void set_max_string_size(std::size_t bytes) { limits_.max_string_size = bytes; }
  void set_max_array_size(std::size_t elements) { limits_.max_array_size = elements; }
  void set_max_map_size(std::size_t entries) { limits_.max_map_size = entries; }
  void set_max_expr_depths(unsigned top, unsigned in_functions) {
    limits_.max_expr_depth = top;
    limits_.max_function_expr_depth = in_functions;
  }
  const Limits& limits() const noexcept { return limits_; }

  // Adds a native function. Functions registered here are found before the standard
  // library's, so an overload for a new argument type extends a library function. Called as
  // a method on a variable it may change the variable; on a property or element it works
  // on a copy unless its name is one of the library's changing methods (push, insert, ...).
  void register_fn(std::string name, std::vector<ParamMask> params, NativeFn fn);

  void on_print(std::function<void(std::string_view)> f) { print_ = std::move(f); }
  void on_debug(std::function<void(std::string_view, Position)> f) { debug_ = std::move(f); }

  std::expected<Ast, EvalError> compile(std::string_view script) const;
  // Evaluates a compiled script; the result is the value of its last statement.
  std::expected<Value, EvalError> eval_ast(const Ast& ast, Scope& scope) const;
  std::expected<Value, EvalError> eval(std::string_view script, Scope& scope) const;

 private:
  friend class detail::Interp;
  Limits limits_;
  std::shared_ptr<detail::FnRegistry> own_;
  std::function<void(std::string_view)> print_;
  std::function<void(std::string_view, Position)> debug_;
};

}  // namespace corvantis::rhai
