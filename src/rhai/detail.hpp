// Internals shared by the parser, the evaluator and the standard library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rhai/engine.hpp"

namespace corvantis::rhai::detail {

[[noreturn]] void fail(ErrorKind kind, std::string message, Position pos = {});
[[noreturn]] void fail_runtime(std::string message);

enum class NodeKind : std::uint8_t {
  Lit, Var, This, InterpString, ArrayLit, MapLit, Unary, Binary, And, Or, Coalesce,
  Index, Prop, Call, MethodCall, Closure,
  If, Switch, While, Loop, Do, For, Block, Let, Assign, Break, Continue, Return, Throw, Try, Nop,
};

enum class Op : std::uint8_t {
  None, Add, Sub, Mul, Div, Mod, Pow, Shl, Shr, BitAnd, BitOr, BitXor,
  Eq, Ne, Lt, Le, Gt, Ge, In, NotIn, Range, RangeIncl, Neg, Plus, Not,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
struct FnDef;

struct SwitchCase {
  std::vector<Value> values;   // empty for a range or the default case
  bool is_range = false;
  Range range;
  bool is_default = false;
  NodePtr condition;           // `if` guard, may be null
  NodePtr body;
};

struct Node {
  NodeKind kind = NodeKind::Nop;
  Op op = Op::None;
  // Index/Prop/MethodCall: optional chaining (`?.`, `?[`); Let: constant; Do: `until`;
  // Call/MethodCall: the name holds a function pointer variable only.
  bool flag = false;
  Position pos;
  Value lit;
  std::string name;
  std::vector<std::string> names;  // map keys, loop variables, closure capture candidates
  std::vector<NodePtr> kids;
  std::vector<SwitchCase> cases;
  const FnDef* fn = nullptr;  // closures: their definition
};

struct FnDef {
  std::string name;
  std::vector<std::string> params;
  NodePtr body;
  bool is_private = false;
  bool is_closure = false;
  Position pos;
};

struct ScriptLib {
  std::vector<std::unique_ptr<FnDef>> fns;
  std::unordered_map<std::string, std::vector<const FnDef*>> by_name;
  const FnDef* find(const std::string& name, std::size_t arity) const {
    auto it = by_name.find(name);
    if (it == by_name.end()) return nullptr;
    for (auto* f : it->second)
      if (f->params.size() == arity) return f;
    return nullptr;
  }
};

struct Program {
  std::shared_ptr<ScriptLib> lib;
  NodePtr body;  // a Block
};

// Clears the cells among `cells` (and those reachable from them) that only the cycles
// between them keep alive; `cells` keeps the ones still alive afterwards.
void collect_cell_cycles(std::vector<std::weak_ptr<Value>>& cells);

// Parses a script; throws EvalError (Syntax) with the position of the fault.
std::shared_ptr<const Program> parse(std::string_view text, const Limits& limits);

struct Overload {
  std::vector<ParamMask> params;
  NativeFn fn;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct FnRegistry {
  std::unordered_map<std::string, std::vector<Overload>, StringHash, std::equal_to<>> fns;

  void add(std::string name, std::vector<ParamMask> params, NativeFn fn) {
    fns[std::move(name)].push_back({std::move(params), std::move(fn)});
  }
  const Overload* find(std::string_view name, std::span<Value* const> args) const {
    auto it = fns.find(name);
    if (it == fns.end()) return nullptr;
    for (const auto& o : it->second) {
      if (o.params.size() != args.size()) continue;
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) ok = (o.params[i] & of(args[i]->kind())) != 0;
      if (ok) return &o;
    }
    return nullptr;
  }
  bool has(std::string_view name) const { return fns.find(name) != fns.end(); }
};

const FnRegistry& standard_library();
void register_core_lib(FnRegistry& r);
void register_string_lib(FnRegistry& r);
void register_array_lib(FnRegistry& r);
void register_blob_lib(FnRegistry& r);
void register_map_lib(FnRegistry& r);
void register_math_lib(FnRegistry& r);

// The offset of the first `needle` in `hay` at or after `from`, or npos. Both take time
// linear in the sizes whatever the texts hold (the standard library's `find` can take their
// product), so charging a search by the size of what it reads bounds it.
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from = 0);
std::size_t find_text(std::u32string_view hay, std::u32string_view needle, std::size_t from = 0);

// An element of an array is a value of its own, copied with a reference count and freed
// later: where a byte of text counts one unit of work, an element counts this many.
inline constexpr std::size_t kValueUnits = 4;

// The work of inserting `n` entries into an object map that ends with up to `total`: each
// insertion compares its key with some log2(total) others.
inline std::size_t map_insert_work(std::size_t n, std::size_t total) {
  std::size_t depth = 1;
  while ((std::size_t{1} << depth) < total) ++depth;
  return n * depth;
}

// Argument helpers for native functions.
inline double to_float(const Value& v) { return v.is(Kind::Int) ? static_cast<double>(v.as_int()) : v.as_float(); }

// Normalises an index that may count from the end (-1 is the last); nullopt when outside.
inline std::optional<std::size_t> normalize_index(std::int64_t i, std::size_t len) {
  if (i < 0) {
    if (static_cast<std::uint64_t>(-(i + 1)) >= len) return std::nullopt;
    return len - static_cast<std::size_t>(-(i + 1)) - 1;
  }
  if (static_cast<std::uint64_t>(i) >= len) return std::nullopt;
  return static_cast<std::size_t>(i);
}

// Start and length clamped into [0, len] for sub-range functions (`extract`, `sub_string`, ...).
inline std::pair<std::size_t, std::size_t> clamp_span(std::int64_t start, std::int64_t count, std::size_t len) {
  std::int64_t n = static_cast<std::int64_t>(len);
  if (start < 0) start = std::max<std::int64_t>(0, n + start);
  if (start > n) start = n;
  if (count < 0) count = 0;
  if (count > n - start) count = n - start;
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(count)};
}

// [start, end) of a range over a collection of `len` elements.
inline std::pair<std::size_t, std::size_t> range_span(const Range& r, std::size_t len) {
  std::int64_t n = static_cast<std::int64_t>(len);
  std::int64_t s = std::clamp<std::int64_t>(r.start, 0, n);
  std::int64_t e = r.inclusive ? (r.end >= n ? n : r.end + 1) : r.end;
  e = std::clamp<std::int64_t>(e, s, n);
  return {static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)};
}

}  // namespace corvantis::rhai::detail
