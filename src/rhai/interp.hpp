// The evaluator, shared by the files that implement it: statements (eval_statements.cpp),
// expressions and operators (eval_expressions.cpp), property and index chains
// (eval_chains.cpp), calls and function pointers (eval_calls.cpp); interp.cpp holds the entry
// points. Internal to the rhai module. One Interp runs one evaluation on one thread.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>

#include "core/text.hpp"
#include "rhai/detail.hpp"

namespace corvantis::rhai::detail {

enum class Flow { Normal, Break, Continue, Return };

// Carries `break`, `continue` and `return` out of an expression context (for example a
// `return` inside an `if` used as a value) to the loop or function that handles it.
struct ControlSignal {
  Flow flow;
  Value value;
};

enum class Mode { Read, Mutate, Write };

// "i64, string": the type names of call arguments, for "Function not found" messages.
std::string type_list(std::span<Value* const> args);
// The operator's spelling in scripts.
const char* op_text(Op op);

inline const Value kUnit;

inline constexpr const char* kStringTooLarge = "Length of string too large";
inline constexpr const char* kArrayTooLarge = "Size of array/BLOB too large";
inline constexpr const char* kMapTooLarge = "Size of object map too large";

class Interp final : public NativeContext {
 public:
  Interp(const Engine& e, Scope& scope, std::shared_ptr<const ScriptLib> lib)
      : eng_(e), scope_(scope), lib_(std::move(lib)), max_ops_(e.limits_.max_operations) {}
  // The result is already with the caller, so what it refers to counts as referenced.
  ~Interp() override {
    try {
      collect_cell_cycles(scope_.cells_);
    } catch (...) {
      // Out of memory while looking: the cycles stay, nothing else is affected.
    }
  }
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  void remember_cell(const std::shared_ptr<Value>& cell) {
    auto& cells = scope_.cells_;
    // Closures made in a loop add a cell each time; forget the ones already freed.
    if (cells.size() >= 64 && cells.size() == cells.capacity())
      std::erase_if(cells, [](const std::weak_ptr<Value>& w) { return w.expired(); });
    cells.emplace_back(cell);
  }

  // Top-level statements run directly in the caller's scope, so what they declare stays.
  Value run(const Node& body);

  // NativeContext
  Value call(const FnPtr& f, std::vector<Value> args) override { return call_fn_ptr(f, std::move(args), nullptr, pos_); }
  Value call_flexible(const FnPtr& f, std::vector<Value> args, std::vector<Value> extra) override;
  Value call_with_this(const FnPtr& f, Value& self, std::vector<Value> args) override {
    return call_fn_ptr(f, std::move(args), &self, pos_);
  }
  void check_string_size(std::size_t bytes) override {
    check_size(bytes, eng_.limits_.max_string_size, kStringTooLarge, pos_);
  }
  void check_array_size(std::size_t elements) override {
    check_size(elements, eng_.limits_.max_array_size, kArrayTooLarge, pos_);
  }
  void charge(std::size_t units) override { charge_at(units, pos_); }
  Position position() const override { return pos_; }

 private:
  // ---- limits ----------------------------------------------------------------------------
  // Every 64 bytes, elements, entries or comparisons of work cost one operation.
  static constexpr std::size_t kUnitsPerOperation = 64;
  // What the size check's walk over a value visits costs far less (see check_data_size).
  static constexpr std::size_t kCheckElementsPerOperation = 8192;
  static constexpr std::size_t kCheckEntriesPerOperation = 256;
  // The one place operations are counted: a step costs one, work that grows with the data
  // it handles costs more.
  void count_operations(std::uint64_t n, Position p) {
    ops_ += n;
    if (max_ops_ && ops_ > max_ops_) fail(ErrorKind::TooManyOperations, "Too many operations", p);
  }
  void tick(Position p) { count_operations(1, p); }
  void charge_at(std::size_t units, Position p) {
    if (units >= kUnitsPerOperation) count_operations(units / kUnitsPerOperation, p);
  }
  // Writing to a value whose storage another value shares copies all of it first. A map
  // entry costs as much as several elements to copy: its node is allocated, its key copied.
  static constexpr std::size_t kMapEntryUnits = 8;
  static std::size_t copy_units(const Value& v) {
    switch (v.kind()) {
      case Kind::Map: return v.data_size() * kMapEntryUnits;
      case Kind::Array: return v.data_size() * kValueUnits;
      default: return v.data_size();
    }
  }
  void charge_copy(const Value& v, Position p) {
    if (v.shares_data()) charge_at(copy_units(v), p);
  }
  // Equality as `==` defines it, charged for what it compared.
  bool equal(const Value& a, const Value& b, Position p) {
    std::size_t work = 0;
    bool r = values_equal(a, b, work);
    charge_at(work, p);
    return r;
  }
  // Fails with DataTooLarge when `v`, counted with everything nested in it, passes a size
  // limit. Called on every string, array, blob or map the evaluation builds or grows, so a
  // script that doubles a value in a loop stops at the limit rather than exhausting memory.
  void check_data_size(const Value& v, Position p);
  static void check_size(std::size_t n, std::size_t max, const char* what, Position p) {
    if (max && n > max) fail(ErrorKind::DataTooLarge, what, p);
  }
  // The variable (or `this`) a chain such as `a.b[c]` starts from; null for a temporary.
  Value* chain_root(const Node& n);

  // ---- scope -----------------------------------------------------------------------------
  Scope::Entry* find_var(std::string_view name) {
    auto& es = scope_.entries_;
    for (std::size_t i = es.size(); i > frame_base_; --i)
      if (es[i - 1].name == name) return &es[i - 1];
    return nullptr;
  }
  struct ScopeMark {
    Scope& s;
    std::size_t n;
    explicit ScopeMark(Scope& sc) : s(sc), n(sc.entries_.size()) {}
    ~ScopeMark() {
      while (s.entries_.size() > n) s.entries_.pop_back();
    }
  };

  // ---- statements ------------------------------------------------------------------------
  Flow exec(const Node& n, Value& out);
  Flow exec_try(const Node& n, Value& out);
  Flow exec_switch(const Node& n, Value& out);

  // Runs one loop body; returns true when the loop must stop, with `flow` saying why.
  bool run_body(const Node& body, Value& out, Flow& flow);
  Flow exec_loop(const Node& n, Value& out);
  Flow exec_for(const Node& n, Value& out);

  bool cond(const Node& n) {
    Value v = eval(n);
    if (!v.is(Kind::Bool))
      fail(ErrorKind::DataType, "Data type incorrect: " + std::string(v.type_name()) + " (expecting bool)", n.pos);
    return v.as_bool();
  }

  // ---- expressions -----------------------------------------------------------------------
  Value eval(const Node& n);
  bool logic_operand(const Node& k, const Node& op);

  [[noreturn]] void no_operator(Op op, const Value& a, const Value* b, Position p) {
    std::string s = std::string("Function not found: ") + op_text(op) + " (" + std::string(a.type_name());
    if (b) s += ", " + std::string(b->type_name());
    fail(ErrorKind::FunctionNotFound, s + ")", p);
  }

  Value unary(Op op, const Value& v, Position p);

 public:
  Value binary(Op op, const Value& a, const Value& b, Position p);

 private:
  Value timestamp_shift(const Value& ts, double secs, Position p) {
    if (!std::isfinite(secs) || std::fabs(secs) > 1e12) fail(ErrorKind::Arithmetic, "Timestamp overflow", p);
    auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
    return Timestamp{ts.as_timestamp().at + d};
  }

  static std::string int_text(std::int64_t a, const char* op, std::int64_t b) {
    return std::to_string(a) + " " + op + " " + std::to_string(b);
  }

  Value int_op(Op op, std::int64_t a, std::int64_t b, Position p);
  Value float_op(Op op, double a, double b, Position p, const Value& va, const Value& vb);
  bool contains(const Value& hay, const Value& needle, Position p);

  // ---- property and index chains -----------------------------------------------------------
  using Temps = boost::container::small_vector<Value, 4>;

  // Resolves `a.b[c].d` to the storage it names. Reading a missing map property gives null
  // (read as unit); writing creates it. Index values are evaluated before any storage is
  // touched, so nothing they do can invalidate the pointers taken afterwards.
  using Keys = boost::container::small_vector<Value, 6>;

  // `keys`, when given and filled, holds the index values of an earlier walk of the same
  // chain, so a second walk does not evaluate them again.
  Value* walk(const Node& n, Mode mode, Temps& temps, Keys* given = nullptr);

  std::string map_key(const Node& step, const Value& key) {
    if (step.kind == NodeKind::Prop) return step.name;
    if (key.is(Kind::String)) return key.as_string();
    if (key.is(Kind::Char)) return key.to_display();
    fail(ErrorKind::DataType, "Data type incorrect: " + std::string(key.type_name()) + " (expecting string) as a map index", step.pos);
  }

  [[noreturn]] void out_of_bounds(std::int64_t i, std::size_t len, const char* what, Position p) {
    fail(ErrorKind::IndexOutOfBounds,
         std::string(what) + " index " + std::to_string(i) + " out of bounds: only " + std::to_string(len) + " " +
             (len == 1 ? "element" : "elements"),
         p);
  }

  // One step of a chain. Returns null for a missing map property (read) and for values that
  // are computed rather than stored (characters, bits, getters), which go into `temps`.
  Value* step_into(Value& base, const Node& step, const Value& key, Mode mode, Temps& temps);
  Value computed_get(const Value& base, const Node& step, const Value& key);
  void assign(const Node& n);
  void store(Value& slot, Op op, Value rhs, Position p);

  // ---- calls -----------------------------------------------------------------------------
  const Overload* find_native(std::string_view name, std::span<Value* const> args) const {
    if (eng_.own_)
      if (auto* o = eng_.own_->find(name, args)) return o;
    return standard_library().find(name, args);
  }
  bool native_name_exists(std::string_view name) const {
    return (eng_.own_ && eng_.own_->has(name)) || standard_library().has(name);
  }

  Value invoke(const Overload& o, std::span<Value* const> args, Position p);

  [[noreturn]] void not_found(const std::string& name, std::span<Value* const> args, Position p) {
    fail(ErrorKind::FunctionNotFound, "Function not found: " + name + " (" + type_list(args) + ")", p);
  }

  Value call_node(const Node& n);
  Value make_fn_ptr(const std::string& name, Position p);
  Value make_closure(const Node& n);

  // Calls `name` with arguments; `this_arg` is the receiver of a method call on a script
  // function. Functions of the script come first, then native ones, then a variable of that
  // name holding a function pointer.
  Value dispatch(const std::string& name, std::span<Value* const> args, Position p, Value* method_this, bool method);

  static bool chain_root_is_place(const Node& n) {
    const Node* root = &n;
    while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) root = root->kids[0].get();
    return root->kind == NodeKind::Var || root->kind == NodeKind::This;
  }

  // True when `v` still holds exactly what `before` held (the same shared storage for
  // strings and collections), so storing it back would change nothing.
  static bool unchanged(const Value& before, const Value& v);

  void store_back(const Node& recv_node, Keys& keys, const Value& before, Value v) {
    if (unchanged(before, v)) return;  // nothing changed: leave shared storage uncopied
    Temps temps;
    Value* dst = walk(recv_node, Mode::Mutate, temps, &keys);
    bool is_temp = dst >= temps.data() && dst < temps.data() + temps.size();
    if (dst && !is_temp) *dst = std::move(v);
  }

  Value method_node(const Node& n) {
    Value result = method_call(n);
    return result;
  }

  Value method_call(const Node& n);

  // Methods that change their receiver in place; calling one on a property or element
  // reaches the stored value. Script functions may change `this`.
  bool may_mutate(const std::string& name) const {
    static const std::unordered_set<std::string_view> names = {
        "push", "append", "insert", "pop", "shift", "remove", "clear", "truncate", "chop", "pad", "reverse",
        "sort", "sort_desc", "dedup", "retain", "drain", "splice", "set", "mixin", "fill_with", "make_upper",
        "make_lower", "trim", "replace", "crop", "set_bit", "set_bits", "for_each", "split", "call"};
    return names.contains(name) || lib_->by_name.contains(name);
  }

  static bool only_shrinks(const std::string& name) {
    static const std::unordered_set<std::string_view> names = {
        "pop", "shift", "remove", "clear", "truncate", "chop", "reverse", "sort", "sort_desc", "dedup",
        "retain", "drain", "crop", "trim", "make_upper", "make_lower"};
    return names.contains(name);
  }

  // True when method `n`, called on `recv` with `vals` (the receiver's place left empty),
  // is a library function that calls nothing back: no function pointer among its
  // arguments, no script function or map property of its name.
  bool works_in_place(const Node& n, const Value& recv, std::span<const Value> vals) const {
    if (lib_->by_name.contains(n.name)) return false;
    if (recv.is(Kind::Map) && recv.as_map().contains(n.name)) return false;
    for (std::size_t i = 1; i < vals.size(); ++i)
      if (vals[i].is(Kind::FnPtr)) return false;
    return true;
  }

  std::size_t arity_of(const FnPtr& f) const {
    if (f.closure) return f.closure->params.size();
    return SIZE_MAX;
  }
  bool fn_ptr_target_exists(const FnPtr& f, std::size_t argc) const {
    const ScriptLib* lib = f.lib ? f.lib.get() : lib_.get();
    std::size_t total = f.curry.size() + argc;
    return lib->find(f.name, total) != nullptr;
  }

  Value call_fn_ptr(const FnPtr& f, std::vector<Value> args, Value* this_ptr, Position p);
  Value call_script(const FnDef& d, std::span<Value> args, Value* this_ptr,
                    const std::vector<std::pair<std::string, std::shared_ptr<Value>>>& captures, Position p);
  const Engine& eng_;
  Scope& scope_;
  std::shared_ptr<const ScriptLib> lib_;
  std::uint64_t max_ops_;
  std::uint64_t ops_ = 0;
  unsigned call_depth_ = 0;
  std::size_t frame_base_ = 0;
  Value* this_ = nullptr;
  Position pos_;
};

}  // namespace corvantis::rhai::detail
