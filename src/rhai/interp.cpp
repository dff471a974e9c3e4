// The tree-walking evaluator of compiled scripts.

#include <boost/container/small_vector.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "core/text.hpp"
#include "rhai/detail.hpp"

namespace corvantis::rhai {

std::string EvalError::text() const {
  if (!pos.known()) return message;
  return message + " (line " + std::to_string(pos.line) + ", position " + std::to_string(pos.column) + ")";
}

Scope::~Scope() {
  if (cells_.empty()) return;
  entries_.clear();
  try {
    detail::collect_cell_cycles(cells_);
  } catch (...) {
    // Out of memory while looking: the cycles stay, nothing else is affected.
  }
}

const Value* Scope::get(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->name == name) return it->cell ? it->cell.get() : &it->value;
  return nullptr;
}

namespace detail {

void fail(ErrorKind kind, std::string message, Position pos) {
  EvalError e;
  e.kind = kind;
  e.message = std::move(message);
  e.pos = pos;
  throw e;
}

void fail_runtime(std::string message) { fail(ErrorKind::Runtime, std::move(message)); }

namespace {

enum class Flow { Normal, Break, Continue, Return };

// Carries `break`, `continue` and `return` out of an expression context (for example a
// `return` inside an `if` used as a value) to the loop or function that handles it.
struct ControlSignal {
  Flow flow;
  Value value;
};

enum class Mode { Read, Mutate, Write };

std::string type_list(std::span<Value* const> args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ", ";
    s += args[i]->type_name();
  }
  return s;
}

const char* op_text(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::In: return "in";
    case Op::NotIn: return "!in";
    case Op::Range: return "..";
    case Op::RangeIncl: return "..=";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Not: return "!";
    case Op::None: return "";
  }
  return "";
}

const Value kUnit;

}  // namespace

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
  Value run(const Node& body) {
    Value out;
    try {
      for (const auto& s : body.kids) {
        tick(s->pos);
        if (exec(*s, out) == Flow::Return) break;
      }
    } catch (ControlSignal& s) {
      return std::move(s.value);
    }
    return out;
  }

  // NativeContext
  Value call(const FnPtr& f, std::vector<Value> args) override { return call_fn_ptr(f, std::move(args), nullptr, pos_); }
  Value call_flexible(const FnPtr& f, std::vector<Value> args, std::vector<Value> extra) override {
    std::size_t want = arity_of(f);
    if (want != SIZE_MAX && want == f.curry.size() + args.size() + extra.size()) {
      for (auto& x : extra) args.push_back(std::move(x));
    } else if (want == SIZE_MAX) {
      std::vector<Value> all = args;
      for (auto& x : extra) all.push_back(x);
      if (fn_ptr_target_exists(f, all.size())) args = std::move(all);
    }
    return call_fn_ptr(f, std::move(args), nullptr, pos_);
  }
  Value call_with_this(const FnPtr& f, Value& self, std::vector<Value> args) override {
    return call_fn_ptr(f, std::move(args), &self, pos_);
  }
  void charge(std::uint64_t n) override {
    ops_ += n;
    if (max_ops_ && ops_ > max_ops_) fail(ErrorKind::TooManyOperations, "Too many operations", pos_);
  }
  // Building text or collections costs operations in proportion to their size, so a script
  // that doubles a string in a loop runs out of operations long before it runs out of memory.
  void charge_bytes(std::size_t bytes) override { charge(bytes / 16); }
  void charge_elements(std::size_t n) override { charge(n / 2); }
  Position position() const override { return pos_; }

 private:
  // ---- limits ----------------------------------------------------------------------------
  void tick(Position p) {
    if (++ops_ > max_ops_ && max_ops_) fail(ErrorKind::TooManyOperations, "Too many operations", p);
  }
  void charge_value(const Value& v) {
    switch (v.kind()) {
      case Kind::String: charge_bytes(v.as_string().size()); break;
      case Kind::Array: charge_elements(v.as_array().size()); break;
      case Kind::Map: charge_elements(v.as_map().size()); break;
      case Kind::Blob: charge_bytes(v.as_blob().size()); break;
      default: break;
    }
  }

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
  Flow exec(const Node& n, Value& out) {
    switch (n.kind) {
      case NodeKind::Block: {
        tick(n.pos);
        ScopeMark mark(scope_);
        out = Value();
        for (const auto& s : n.kids) {
          Flow f = exec(*s, out);
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      }
      case NodeKind::If: {
        tick(n.pos);
        if (cond(*n.kids[0])) return exec(*n.kids[1], out);
        if (n.kids.size() > 2) return exec(*n.kids[2], out);
        out = Value();
        return Flow::Normal;
      }
      case NodeKind::Switch: return exec_switch(n, out);
      case NodeKind::While:
      case NodeKind::Loop:
      case NodeKind::Do: return exec_loop(n, out);
      case NodeKind::For: return exec_for(n, out);
      case NodeKind::Let: {
        tick(n.pos);
        Value v = n.kids.empty() ? Value() : eval(*n.kids[0]);
        scope_.entries_.push_back({n.name, std::move(v), nullptr, n.flag});
        out = Value();
        return Flow::Normal;
      }
      case NodeKind::Assign:
        tick(n.pos);
        assign(n);
        out = Value();
        return Flow::Normal;
      case NodeKind::Break:
        tick(n.pos);
        out = n.kids.empty() ? Value() : eval(*n.kids[0]);
        return Flow::Break;
      case NodeKind::Continue:
        tick(n.pos);
        out = Value();
        return Flow::Continue;
      case NodeKind::Return:
        tick(n.pos);
        out = n.kids.empty() ? Value() : eval(*n.kids[0]);
        return Flow::Return;
      case NodeKind::Throw: {
        tick(n.pos);
        Value v = n.kids.empty() ? Value() : eval(*n.kids[0]);
        EvalError e;
        e.kind = ErrorKind::Runtime;
        e.message = "Runtime error: " + v.to_display();
        e.pos = n.pos;
        e.thrown = std::move(v);
        throw e;
      }
      case NodeKind::Try: return exec_try(n, out);
      case NodeKind::Nop: out = Value(); return Flow::Normal;
      default: out = eval(n); return Flow::Normal;
    }
  }

  Flow exec_try(const Node& n, Value& out) {
    tick(n.pos);
    std::size_t mark = scope_.entries_.size();
    std::size_t base = frame_base_;
    Value* this_saved = this_;
    unsigned depth = call_depth_;
    auto lib = lib_;
    try {
      return exec(*n.kids[0], out);
    } catch (EvalError& e) {
      if (!e.catchable()) throw;
      while (scope_.entries_.size() > mark) scope_.entries_.pop_back();
      frame_base_ = base;
      this_ = this_saved;
      call_depth_ = depth;
      lib_ = std::move(lib);
      Value err = e.kind == ErrorKind::Runtime && e.message.starts_with("Runtime error: ") ? e.thrown : Value(e.message);
      ScopeMark m(scope_);
      if (!n.name.empty()) scope_.entries_.push_back({n.name, std::move(err), nullptr, false});
      return exec(*n.kids[1], out);
    }
  }

  Flow exec_switch(const Node& n, Value& out) {
    tick(n.pos);
    Value v = eval(*n.kids[0]);
    const SwitchCase* hit = nullptr;
    for (const auto& c : n.cases) {
      if (c.is_default || c.is_range) continue;
      for (const auto& cv : c.values) {
        if (cv.kind() == v.kind() && values_equal(cv, v) && (!c.condition || cond(*c.condition))) {
          hit = &c;
          break;
        }
      }
      if (hit) break;
    }
    if (!hit && v.is(Kind::Int)) {
      for (const auto& c : n.cases) {
        if (!c.is_range) continue;
        std::int64_t x = v.as_int();
        bool in = x >= c.range.start && (c.range.inclusive ? x <= c.range.end : x < c.range.end);
        if (in && (!c.condition || cond(*c.condition))) {
          hit = &c;
          break;
        }
      }
    }
    if (!hit)
      for (const auto& c : n.cases)
        if (c.is_default) hit = &c;
    if (!hit) {
      out = Value();
      return Flow::Normal;
    }
    return exec(*hit->body, out);
  }

  // Runs one loop body; returns true when the loop must stop, with `flow` saying why.
  bool run_body(const Node& body, Value& out, Flow& flow) {
    try {
      Flow f = exec(body, out);
      if (f == Flow::Break) {
        flow = Flow::Normal;
        return true;
      }
      if (f == Flow::Return) {
        flow = Flow::Return;
        return true;
      }
      out = Value();
      return false;
    } catch (ControlSignal& s) {
      if (s.flow == Flow::Continue) {
        out = Value();
        return false;
      }
      if (s.flow == Flow::Break) {
        out = std::move(s.value);
        flow = Flow::Normal;
        return true;
      }
      throw;
    }
  }

  Flow exec_loop(const Node& n, Value& out) {
    Flow flow = Flow::Normal;
    out = Value();
    for (;;) {
      tick(n.pos);
      if (n.kind == NodeKind::While && !cond(*n.kids[0])) break;
      if (run_body(n.kind == NodeKind::While ? *n.kids[1] : *n.kids[0], out, flow)) return flow;
      if (n.kind == NodeKind::Do) {
        bool c = cond(*n.kids[1]);
        if (n.flag ? c : !c) break;
      }
    }
    out = Value();
    return Flow::Normal;
  }

  Flow exec_for(const Node& n, Value& out) {
    tick(n.pos);
    Value src = eval(*n.kids[0]);
    ScopeMark mark(scope_);
    scope_.entries_.push_back({n.names[0], Value(), nullptr, false});
    std::size_t var_index = scope_.entries_.size() - 1;
    std::size_t counter_index = 0;
    if (n.names.size() > 1) {
      scope_.entries_.push_back({n.names[1], Value(), nullptr, false});
      counter_index = scope_.entries_.size() - 1;
    }
    Flow flow = Flow::Normal;
    std::int64_t count = 0;
    // A fresh variable each round, so a closure keeps the value of its own round.
    auto step = [&](Value v) -> bool {
      tick(n.pos);
      auto& var = scope_.entries_[var_index];
      var.cell.reset();
      var.value = std::move(v);
      if (counter_index) {
        auto& c = scope_.entries_[counter_index];
        c.cell.reset();
        c.value = count;
      }
      ++count;
      return run_body(*n.kids[1], out, flow);
    };
    out = Value();
    switch (src.kind()) {
      case Kind::Range: {
        const Range r = src.as_range();
        if (r.step == 0) fail(ErrorKind::Runtime, "Range step cannot be zero", n.pos);
        __int128 end = r.end;
        if (r.inclusive) end += r.step > 0 ? 1 : -1;
        for (__int128 i = r.start; r.step > 0 ? i < end : i > end; i += r.step)
          if (step(static_cast<std::int64_t>(i))) return flow;
        break;
      }
      case Kind::Array: {
        const Array& a = src.as_array();  // `src` holds its own reference: the body cannot free it
        for (std::size_t i = 0; i < a.size(); ++i)
          if (step(a[i])) return flow;
        break;
      }
      case Kind::String: {
        const std::string& s = src.as_string();
        std::size_t pos = 0;
        while (pos < s.size()) {
          auto c = text::decode_utf8(s, pos);
          if (!c) {
            c = U'\uFFFD';
            ++pos;
          }
          if (step(Value::character(*c))) return flow;
        }
        break;
      }
      case Kind::Map: {
        for (const auto& [k, v] : src.as_map())
          if (step(Value(k))) return flow;
        break;
      }
      case Kind::Blob: {
        for (auto b : src.as_blob())
          if (step(Value(static_cast<std::int64_t>(b)))) return flow;
        break;
      }
      default:
        fail(ErrorKind::DataType, std::string("For loop expects an iterable value, not ") + std::string(src.type_name()),
             n.kids[0]->pos);
    }
    out = Value();
    return Flow::Normal;
  }

  bool cond(const Node& n) {
    Value v = eval(n);
    if (!v.is(Kind::Bool))
      fail(ErrorKind::DataType, "Data type incorrect: " + std::string(v.type_name()) + " (expecting bool)", n.pos);
    return v.as_bool();
  }

  // ---- expressions -----------------------------------------------------------------------
  Value eval(const Node& n) {
    tick(n.pos);
    switch (n.kind) {
      case NodeKind::Lit: return n.lit;
      case NodeKind::Var: {
        if (auto* e = find_var(n.name)) return *e->get();
        fail(ErrorKind::VariableNotFound, "Variable not found: " + n.name, n.pos);
      }
      case NodeKind::This:
        if (!this_) fail(ErrorKind::VariableNotFound, "Variable not found: this", n.pos);
        return *this_;
      case NodeKind::InterpString: {
        std::string s;
        for (const auto& k : n.kids) {
          Value v = eval(*k);
          s += v.to_display();
          charge_bytes(s.size());
        }
        return Value(std::move(s));
      }
      case NodeKind::ArrayLit: {
        Array a;
        a.reserve(n.kids.size());
        for (const auto& k : n.kids) a.push_back(eval(*k));
        return Value(std::move(a));
      }
      case NodeKind::MapLit: {
        Map m;
        for (std::size_t i = 0; i < n.kids.size(); ++i) m.insert_or_assign(n.names[i], eval(*n.kids[i]));
        return Value(std::move(m));
      }
      case NodeKind::Unary: return unary(n.op, eval(*n.kids[0]), n.pos);
      case NodeKind::Binary: {
        Value a = eval(*n.kids[0]);
        Value b = eval(*n.kids[1]);
        return binary(n.op, a, b, n.pos);
      }
      case NodeKind::And:
      case NodeKind::Or: {
        bool a = logic_operand(*n.kids[0], n);
        if (n.kind == NodeKind::And ? !a : a) return a;
        return logic_operand(*n.kids[1], n);
      }
      case NodeKind::Coalesce: {
        Value a = eval(*n.kids[0]);
        if (!a.is_unit()) return a;
        return eval(*n.kids[1]);
      }
      case NodeKind::Index:
      case NodeKind::Prop: {
        Temps temps;
        const Value* v = walk(n, Mode::Read, temps);
        return v ? *v : Value();
      }
      case NodeKind::Call: return call_node(n);
      case NodeKind::MethodCall: return method_node(n);
      case NodeKind::Closure: return make_closure(n);
      default: {
        Value out;
        Flow f = exec(n, out);
        if (f != Flow::Normal) throw ControlSignal{f, std::move(out)};
        return out;
      }
    }
  }

  bool logic_operand(const Node& k, const Node& op) {
    Value v = eval(k);
    if (!v.is(Kind::Bool))
      fail(ErrorKind::DataType,
           "Data type incorrect: " + std::string(v.type_name()) + " (expecting bool) for '" +
               (op.kind == NodeKind::And ? "&&" : "||") + "'",
           k.pos);
    return v.as_bool();
  }

  [[noreturn]] void no_operator(Op op, const Value& a, const Value* b, Position p) {
    std::string s = std::string("Function not found: ") + op_text(op) + " (" + std::string(a.type_name());
    if (b) s += ", " + std::string(b->type_name());
    fail(ErrorKind::FunctionNotFound, s + ")", p);
  }

  Value unary(Op op, const Value& v, Position p) {
    switch (op) {
      case Op::Neg:
        if (v.is(Kind::Int)) {
          if (v.as_int() == std::numeric_limits<std::int64_t>::min())
            fail(ErrorKind::Arithmetic, "Negation overflow: -" + v.to_display(), p);
          return -v.as_int();
        }
        if (v.is(Kind::Float)) return -v.as_float();
        break;
      case Op::Plus:
        if (v.is(Kind::Int) || v.is(Kind::Float)) return v;
        break;
      case Op::Not:
        if (v.is(Kind::Bool)) return !v.as_bool();
        break;
      default: break;
    }
    no_operator(op, v, nullptr, p);
  }

 public:
  Value binary(Op op, const Value& a, const Value& b, Position p) {
    Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Int && kb == Kind::Int) return int_op(op, a.as_int(), b.as_int(), p);
    bool na = ka == Kind::Int || ka == Kind::Float, nb = kb == Kind::Int || kb == Kind::Float;
    if (na && nb) return float_op(op, to_float(a), to_float(b), p, a, b);
    switch (op) {
      case Op::Eq:
      case Op::Ne: {
        charge_value(a);
        bool eq = values_equal(a, b);
        return op == Op::Eq ? eq : !eq;
      }
      case Op::In:
      case Op::NotIn: {
        bool r = contains(b, a, p);
        return op == Op::In ? r : !r;
      }
      default: break;
    }
    bool sa = ka == Kind::String || ka == Kind::Char, sb = kb == Kind::String || kb == Kind::Char;
    if (op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge) {
      int c;
      if (sa && sb) {
        c = a.to_display().compare(b.to_display());
      } else if (ka == Kind::Timestamp && kb == Kind::Timestamp) {
        auto x = a.as_timestamp().at, y = b.as_timestamp().at;
        c = x < y ? -1 : x > y ? 1 : 0;
      } else if (ka != kb) {
        return false;  // values of unrelated types are never ordered
      } else {
        no_operator(op, a, &b, p);
      }
      switch (op) {
        case Op::Lt: return c < 0;
        case Op::Le: return c <= 0;
        case Op::Gt: return c > 0;
        default: return c >= 0;
      }
    }
    if (op == Op::Add) {
      if (ka == Kind::String || kb == Kind::String || (ka == Kind::Char && kb == Kind::Char)) {
        if (ka == Kind::String && kb == Kind::Unit) return a;
        if (kb == Kind::String && ka == Kind::Unit) return b;
        std::string s = a.to_display();
        std::string t = b.to_display();
        charge_bytes(s.size() + t.size());
        s += t;
        return Value(std::move(s));
      }
      if (ka == Kind::Array && kb == Kind::Array) {
        charge_elements(a.as_array().size() + b.as_array().size());
        Array r = a.as_array();
        r.insert(r.end(), b.as_array().begin(), b.as_array().end());
        return Value(std::move(r));
      }
      if (ka == Kind::Map && kb == Kind::Map) {
        charge_elements(a.as_map().size() + b.as_map().size());
        Map r = a.as_map();
        for (const auto& [k, v] : b.as_map()) r.insert_or_assign(k, v);
        return Value(std::move(r));
      }
      if (ka == Kind::Blob && kb == Kind::Blob) {
        charge_bytes(a.as_blob().size() + b.as_blob().size());
        Blob r = a.as_blob();
        r.insert(r.end(), b.as_blob().begin(), b.as_blob().end());
        return Value(std::move(r));
      }
      if (ka == Kind::Timestamp && nb) return timestamp_shift(a, to_float(b), p);
    }
    if (op == Op::Sub) {
      if (ka == Kind::String && sb) {
        charge_bytes(a.as_string().size());
        std::string s = a.as_string(), t = b.to_display();
        if (t.empty()) return a;
        std::string r;
        for (std::size_t i = 0; i < s.size();) {
          if (s.compare(i, t.size(), t) == 0) {
            i += t.size();
          } else {
            r += s[i++];
          }
        }
        return Value(std::move(r));
      }
      if (ka == Kind::Timestamp && kb == Kind::Timestamp) {
        auto d = a.as_timestamp().at - b.as_timestamp().at;
        return std::chrono::duration<double>(d).count();
      }
      if (ka == Kind::Timestamp && nb) return timestamp_shift(a, -to_float(b), p);
    }
    if (ka == Kind::Bool && kb == Kind::Bool) {
      switch (op) {
        case Op::BitAnd: return a.as_bool() && b.as_bool();
        case Op::BitOr: return a.as_bool() || b.as_bool();
        case Op::BitXor: return a.as_bool() != b.as_bool();
        default: break;
      }
    }
    no_operator(op, a, &b, p);
  }

 private:
  Value timestamp_shift(const Value& ts, double secs, Position p) {
    if (!std::isfinite(secs) || std::fabs(secs) > 1e12) fail(ErrorKind::Arithmetic, "Timestamp overflow", p);
    auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
    return Timestamp{ts.as_timestamp().at + d};
  }

  static std::string int_text(std::int64_t a, const char* op, std::int64_t b) {
    return std::to_string(a) + " " + op + " " + std::to_string(b);
  }

  Value int_op(Op op, std::int64_t a, std::int64_t b, Position p) {
    std::int64_t r;
    switch (op) {
      case Op::Add:
        if (__builtin_add_overflow(a, b, &r)) fail(ErrorKind::Arithmetic, "Addition overflow: " + int_text(a, "+", b), p);
        return r;
      case Op::Sub:
        if (__builtin_sub_overflow(a, b, &r)) fail(ErrorKind::Arithmetic, "Subtraction overflow: " + int_text(a, "-", b), p);
        return r;
      case Op::Mul:
        if (__builtin_mul_overflow(a, b, &r)) fail(ErrorKind::Arithmetic, "Multiplication overflow: " + int_text(a, "*", b), p);
        return r;
      case Op::Div:
        if (b == 0) fail(ErrorKind::Arithmetic, "Division by zero: " + int_text(a, "/", b), p);
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
          fail(ErrorKind::Arithmetic, "Division overflow: " + int_text(a, "/", b), p);
        return a / b;
      case Op::Mod:
        if (b == 0) fail(ErrorKind::Arithmetic, "Modulo division by zero: " + int_text(a, "%", b), p);
        if (b == -1) return std::int64_t{0};
        return a % b;
      case Op::Pow: {
        if (b < 0) fail(ErrorKind::Arithmetic, "Integer raised to a negative power: " + int_text(a, "**", b), p);
        std::int64_t result = 1, base = a;
        std::int64_t e = b;
        while (e > 0) {
          if (e & 1)
            if (__builtin_mul_overflow(result, base, &result))
              fail(ErrorKind::Arithmetic, "Exponential overflow: " + int_text(a, "**", b), p);
          e >>= 1;
          if (e > 0 && __builtin_mul_overflow(base, base, &base))
            fail(ErrorKind::Arithmetic, "Exponential overflow: " + int_text(a, "**", b), p);
        }
        return result;
      }
      case Op::Shl:
      case Op::Shr: {
        bool left = op == Op::Shl;
        if (b < 0) {
          if (b == std::numeric_limits<std::int64_t>::min()) b = 64;
          else b = -b;
          left = !left;
        }
        if (b >= 64) fail(ErrorKind::Arithmetic, std::string(left ? "Left" : "Right") + "-shift by too many bits: " +
                                                     int_text(a, op == Op::Shl ? "<<" : ">>", b), p);
        if (left) {
          auto u = static_cast<std::uint64_t>(a) << b;
          auto back = static_cast<std::int64_t>(u) >> b;
          if (back != a) fail(ErrorKind::Arithmetic, "Left-shift overflow: " + int_text(a, "<<", b), p);
          return static_cast<std::int64_t>(u);
        }
        return a >> b;
      }
      case Op::BitAnd: return a & b;
      case Op::BitOr: return a | b;
      case Op::BitXor: return a ^ b;
      case Op::Eq: return a == b;
      case Op::Ne: return a != b;
      case Op::Lt: return a < b;
      case Op::Le: return a <= b;
      case Op::Gt: return a > b;
      case Op::Ge: return a >= b;
      case Op::Range: return Range{a, b, false, 1};
      case Op::RangeIncl: return Range{a, b, true, 1};
      case Op::In:
      case Op::NotIn: no_operator(op, Value(a), nullptr, p);
      default: break;
    }
    Value va(a), vb(b);
    no_operator(op, va, &vb, p);
  }

  Value float_op(Op op, double a, double b, Position p, const Value& va, const Value& vb) {
    switch (op) {
      case Op::Add: return a + b;
      case Op::Sub: return a - b;
      case Op::Mul: return a * b;
      case Op::Div: return a / b;
      case Op::Mod: return std::fmod(a, b);
      case Op::Pow: return std::pow(a, b);
      case Op::Eq: return a == b;
      case Op::Ne: return a != b;
      case Op::Lt: return a < b;
      case Op::Le: return a <= b;
      case Op::Gt: return a > b;
      case Op::Ge: return a >= b;
      default: break;
    }
    no_operator(op, va, &vb, p);
  }

  bool contains(const Value& hay, const Value& needle, Position p) {
    charge_value(hay);
    switch (hay.kind()) {
      case Kind::Array:
        for (const auto& e : hay.as_array())
          if (values_equal(e, needle)) return true;
        return false;
      case Kind::String:
        if (needle.is(Kind::String) || needle.is(Kind::Char))
          return hay.as_string().find(needle.to_display()) != std::string::npos;
        break;
      case Kind::Map:
        if (needle.is(Kind::String)) return hay.as_map().contains(needle.as_string());
        if (needle.is(Kind::Char)) return hay.as_map().contains(needle.to_display());
        break;
      case Kind::Range:
        if (needle.is(Kind::Int)) {
          const auto& r = hay.as_range();
          auto x = needle.as_int();
          return x >= r.start && (r.inclusive ? x <= r.end : x < r.end);
        }
        break;
      case Kind::Blob:
        if (needle.is(Kind::Int)) {
          for (auto b : hay.as_blob())
            if (b == needle.as_int()) return true;
          return false;
        }
        break;
      default: break;
    }
    // `x in y` is `y.contains(x)`, so overloads registered on the engine apply too.
    Value h = hay, n = needle;
    Value* args[] = {&h, &n};
    if (auto* o = find_native("contains", args)) {
      Value r = invoke(*o, args, p);
      if (r.is(Kind::Bool)) return r.as_bool();
    }
    fail(ErrorKind::FunctionNotFound,
         "Function not found: contains (" + std::string(hay.type_name()) + ", " + std::string(needle.type_name()) + ")", p);
  }

  // ---- property and index chains -----------------------------------------------------------
  using Temps = boost::container::small_vector<Value, 4>;

  // Resolves `a.b[c].d` to the storage it names. Reading a missing map property gives null
  // (read as unit); writing creates it. Index values are evaluated before any storage is
  // touched, so nothing they do can invalidate the pointers taken afterwards.
  using Keys = boost::container::small_vector<Value, 6>;

  // `keys`, when given and filled, holds the index values of an earlier walk of the same
  // chain, so a second walk does not evaluate them again.
  Value* walk(const Node& n, Mode mode, Temps& temps, Keys* given = nullptr) {
    boost::container::small_vector<const Node*, 6> chain;
    const Node* root = &n;
    while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) {
      chain.push_back(root);
      root = root->kids[0].get();
    }
    temps.reserve(temps.size() + chain.size() * 2 + 2);
    Value* cur;
    Scope::Entry* entry = nullptr;
    if (root->kind == NodeKind::Var) {
      cur = nullptr;
    } else if (root->kind == NodeKind::This) {
      if (!this_) fail(ErrorKind::VariableNotFound, "Variable not found: this", root->pos);
      cur = this_;
    } else {
      temps.push_back(eval(*root));
      cur = &temps.back();
    }
    Keys local;
    Keys& keys = given ? *given : local;
    if (keys.size() != chain.size()) {
      keys.assign(chain.size(), Value());
      for (std::size_t i = chain.size(); i-- > 0;)
        if (chain[i]->kind == NodeKind::Index) keys[i] = eval(*chain[i]->kids[1]);
    }
    if (root->kind == NodeKind::Var) {
      entry = find_var(root->name);
      if (!entry) fail(ErrorKind::VariableNotFound, "Variable not found: " + root->name, root->pos);
      if (entry->constant && mode != Mode::Read) {
        if (mode == Mode::Write) fail(ErrorKind::DataType, "Cannot modify constant " + root->name, root->pos);
        temps.push_back(*entry->get());  // methods work on a copy of a constant
        cur = &temps.back();
      } else {
        cur = entry->get();
      }
    }
    for (std::size_t i = chain.size(); i-- > 0;) {
      const Node& step = *chain[i];
      if (cur->is_unit() && step.flag) return nullptr;  // `?.` / `?[` on unit: the chain is unit
      cur = step_into(*cur, step, keys[i], mode, temps);
      if (!cur) {
        if (mode == Mode::Read || i == 0) return nullptr;
        temps.emplace_back();
        cur = &temps.back();
      }
    }
    return cur;
  }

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
  Value* step_into(Value& base, const Node& step, const Value& key, Mode mode, Temps& temps) {
    switch (base.kind()) {
      case Kind::Map: {
        std::string k = map_key(step, key);
        if (mode == Mode::Write) {
          mut_charge(base);
          return &base.map_mut()[k];
        }
        if (mode == Mode::Mutate) {
          if (!base.as_map().contains(k)) return nullptr;
          mut_charge(base);
          return &base.map_mut().find(k)->second;
        }
        auto& m = base.as_map();
        auto it = m.find(k);
        return it == m.end() ? nullptr : const_cast<Value*>(&it->second);
      }
      case Kind::Array:
        if (step.kind == NodeKind::Index) {
          if (!key.is(Kind::Int)) break;
          auto idx = normalize_index(key.as_int(), base.as_array().size());
          if (!idx) out_of_bounds(key.as_int(), base.as_array().size(), "Array", step.pos);
          if (mode != Mode::Read) {
            mut_charge(base);
            return &base.array_mut()[*idx];
          }
          return const_cast<Value*>(&base.as_array()[*idx]);
        }
        break;
      default: break;
    }
    temps.push_back(computed_get(base, step, key));
    return &temps.back();
  }

  void mut_charge(const Value& v) {
    switch (v.kind()) {
      case Kind::Array:
        if (std::get<std::shared_ptr<Array>>(v.storage()).use_count() > 1) charge_value(v);
        break;
      case Kind::Map:
        if (std::get<std::shared_ptr<Map>>(v.storage()).use_count() > 1) charge_value(v);
        break;
      case Kind::String:
        if (std::get<std::shared_ptr<std::string>>(v.storage()).use_count() > 1) charge_value(v);
        break;
      case Kind::Blob:
        if (std::get<std::shared_ptr<Blob>>(v.storage()).use_count() > 1) charge_value(v);
        break;
      default: break;
    }
  }

  Value computed_get(const Value& base, const Node& step, const Value& key) {
    if (step.kind == NodeKind::Prop) {
      Value copy = base;
      Value* args[] = {&copy};
      std::string getter = "get$" + step.name;
      if (auto* o = find_native(getter, args)) return invoke(*o, args, step.pos);
      fail(ErrorKind::FunctionNotFound,
           "Unknown property '" + step.name + "' of type " + std::string(base.type_name()), step.pos);
    }
    switch (base.kind()) {
      case Kind::String:
        if (key.is(Kind::Int)) {
          const std::string& s = base.as_string();
          auto chars = text::scalar_count(s);
          auto idx = normalize_index(key.as_int(), chars);
          if (!idx) out_of_bounds(key.as_int(), chars, "String", step.pos);
          std::size_t pos = 0;
          for (std::size_t i = 0; i < *idx; ++i) text::decode_utf8(s, pos) ? void() : void(++pos);
          auto c = text::decode_utf8(s, pos);
          return Value::character(c.value_or(U'\uFFFD'));
        }
        break;
      case Kind::Blob:
        if (key.is(Kind::Int)) {
          auto idx = normalize_index(key.as_int(), base.as_blob().size());
          if (!idx) out_of_bounds(key.as_int(), base.as_blob().size(), "Blob", step.pos);
          return static_cast<std::int64_t>(base.as_blob()[*idx]);
        }
        break;
      case Kind::Int:
        if (key.is(Kind::Int)) {
          auto idx = normalize_index(key.as_int(), 64);
          if (!idx) out_of_bounds(key.as_int(), 64, "Bit", step.pos);
          return ((static_cast<std::uint64_t>(base.as_int()) >> *idx) & 1) != 0;
        }
        if (key.is(Kind::Range)) {
          auto [s, len] = range_span(key.as_range(), 64);
          if (len == 0) return std::int64_t{0};
          std::uint64_t v = static_cast<std::uint64_t>(base.as_int()) >> s;
          if (len < 64) v &= (std::uint64_t{1} << len) - 1;
          return static_cast<std::int64_t>(v);
        }
        break;
      case Kind::Map:
        break;
      default: break;
    }
    fail(ErrorKind::DataType,
         "Indexing of type " + std::string(base.type_name()) + " by " + std::string(key.type_name()) + " is not supported",
         step.pos);
  }

  void assign(const Node& n) {
    const Node& target = *n.kids[0];
    Value rhs = eval(*n.kids[1]);
    if (target.kind == NodeKind::Var) {
      auto* e = find_var(target.name);
      if (!e) fail(ErrorKind::VariableNotFound, "Variable not found: " + target.name, target.pos);
      if (e->constant) fail(ErrorKind::DataType, "Cannot modify constant " + target.name, target.pos);
      store(*e->get(), n.op, std::move(rhs), n.pos);
      return;
    }
    if (target.kind == NodeKind::This) {
      if (!this_) fail(ErrorKind::VariableNotFound, "Variable not found: this", target.pos);
      store(*this_, n.op, std::move(rhs), n.pos);
      return;
    }
    Value key;
    if (target.kind == NodeKind::Index) key = eval(*target.kids[1]);
    Temps temps;
    Value* parent = walk(*target.kids[0], Mode::Write, temps);
    if (!parent) fail(ErrorKind::DataType, "Cannot assign into unit", target.pos);
    switch (parent->kind()) {
      case Kind::Map: {
        std::string k = map_key(target, key);
        mut_charge(*parent);
        store(parent->map_mut()[k], n.op, std::move(rhs), n.pos);
        return;
      }
      case Kind::Array:
        if (target.kind == NodeKind::Index && key.is(Kind::Int)) {
          auto idx = normalize_index(key.as_int(), parent->as_array().size());
          if (!idx) out_of_bounds(key.as_int(), parent->as_array().size(), "Array", target.pos);
          mut_charge(*parent);
          store(parent->array_mut()[*idx], n.op, std::move(rhs), n.pos);
          return;
        }
        break;
      default: break;
    }
    // Computed places: characters of a string, bytes of a blob, bits of an integer, setters.
    Value current;
    if (n.op != Op::None) current = computed_get(*parent, target, key);
    Value nv = n.op == Op::None ? std::move(rhs) : binary(n.op, current, rhs, n.pos);
    if (target.kind == NodeKind::Prop) {
      Value* args[] = {parent, &nv};
      if (auto* o = find_native("set$" + target.name, args)) {
        invoke(*o, args, target.pos);
        return;
      }
      fail(ErrorKind::FunctionNotFound,
           "Cannot set property '" + target.name + "' of type " + std::string(parent->type_name()), target.pos);
    }
    if (parent->is(Kind::String) && key.is(Kind::Int) && nv.is(Kind::Char)) {
      std::u32string chars;
      const std::string& s = parent->as_string();
      for (std::size_t pos = 0; pos < s.size();) {
        auto c = text::decode_utf8(s, pos);
        if (!c) {
          c = U'\uFFFD';
          ++pos;
        }
        chars.push_back(*c);
      }
      auto idx = normalize_index(key.as_int(), chars.size());
      if (!idx) out_of_bounds(key.as_int(), chars.size(), "String", target.pos);
      chars[*idx] = nv.as_char();
      std::string out;
      for (auto c : chars) text::append_utf8(out, c);
      *parent = Value(std::move(out));
      return;
    }
    if (parent->is(Kind::Blob) && key.is(Kind::Int) && nv.is(Kind::Int)) {
      auto idx = normalize_index(key.as_int(), parent->as_blob().size());
      if (!idx) out_of_bounds(key.as_int(), parent->as_blob().size(), "Blob", target.pos);
      mut_charge(*parent);
      parent->blob_mut()[*idx] = static_cast<std::uint8_t>(nv.as_int());
      return;
    }
    if (parent->is(Kind::Int) && key.is(Kind::Int) && nv.is(Kind::Bool)) {
      auto idx = normalize_index(key.as_int(), 64);
      if (!idx) out_of_bounds(key.as_int(), 64, "Bit", target.pos);
      auto u = static_cast<std::uint64_t>(parent->as_int());
      u = nv.as_bool() ? (u | (std::uint64_t{1} << *idx)) : (u & ~(std::uint64_t{1} << *idx));
      *parent = static_cast<std::int64_t>(u);
      return;
    }
    if (parent->is(Kind::Int) && key.is(Kind::Range) && nv.is(Kind::Int)) {
      auto [s, len] = range_span(key.as_range(), 64);
      if (len == 0) return;
      std::uint64_t mask = len < 64 ? ((std::uint64_t{1} << len) - 1) << s : ~std::uint64_t{0};
      auto u = static_cast<std::uint64_t>(parent->as_int());
      u = (u & ~mask) | ((static_cast<std::uint64_t>(nv.as_int()) << s) & mask);
      *parent = static_cast<std::int64_t>(u);
      return;
    }
    fail(ErrorKind::DataType,
         "Cannot assign " + std::string(nv.type_name()) + " into " + std::string(parent->type_name()) + " by index", target.pos);
  }

  void store(Value& slot, Op op, Value rhs, Position p) {
    if (op == Op::None) {
      slot = std::move(rhs);
      return;
    }
    // Appending in place keeps `s += x` and `a += x` linear when the value is not shared.
    if (op == Op::Add) {
      if (slot.is(Kind::String) && (rhs.is(Kind::String) || rhs.is(Kind::Char))) {
        mut_charge(slot);
        std::string t = rhs.to_display();
        charge_bytes(slot.as_string().size() + t.size());
        slot.string_mut() += t;
        return;
      }
      if (slot.is(Kind::Array)) {
        mut_charge(slot);
        if (rhs.is(Kind::Array)) {
          charge_elements(slot.as_array().size() + rhs.as_array().size());
          auto& a = slot.array_mut();
          const Array src = rhs.as_array();
          a.insert(a.end(), src.begin(), src.end());
        } else {
          charge_elements(slot.as_array().size() + 1);
          slot.array_mut().push_back(std::move(rhs));
        }
        return;
      }
      if (slot.is(Kind::Blob) && rhs.is(Kind::Int)) {
        mut_charge(slot);
        slot.blob_mut().push_back(static_cast<std::uint8_t>(rhs.as_int()));
        return;
      }
    }
    slot = binary(op, slot, rhs, p);
  }

  // ---- calls -----------------------------------------------------------------------------
  const Overload* find_native(std::string_view name, std::span<Value* const> args) const {
    if (eng_.own_)
      if (auto* o = eng_.own_->find(name, args)) return o;
    return standard_library().find(name, args);
  }
  bool native_name_exists(std::string_view name) const {
    return (eng_.own_ && eng_.own_->has(name)) || standard_library().has(name);
  }

  Value invoke(const Overload& o, std::span<Value* const> args, Position p) {
    Position saved = pos_;
    pos_ = p;
    for (auto* a : args) charge_value(*a);
    try {
      Value r = o.fn(*this, args);
      pos_ = saved;
      return r;
    } catch (EvalError& e) {
      if (!e.pos.known()) e.pos = p;
      pos_ = saved;
      throw;
    }
  }

  [[noreturn]] void not_found(const std::string& name, std::span<Value* const> args, Position p) {
    fail(ErrorKind::FunctionNotFound, "Function not found: " + name + " (" + type_list(args) + ")", p);
  }

  Value call_node(const Node& n) {
    const std::string& name = n.name;
    std::size_t argc = n.kids.size();
    // Functions that need the evaluator itself.
    if (name == "Fn" && argc == 1) {
      Value v = eval(*n.kids[0]);
      if (!v.is(Kind::String)) fail(ErrorKind::DataType, "Data type incorrect: " + std::string(v.type_name()) + " (expecting string)", n.pos);
      return make_fn_ptr(v.as_string(), n.pos);
    }
    if (name == "is_def_var" && argc == 1) {
      Value v = eval(*n.kids[0]);
      return v.is(Kind::String) && find_var(v.as_string()) != nullptr;
    }
    if (name == "is_def_fn" && argc == 2) {
      Value f = eval(*n.kids[0]), a = eval(*n.kids[1]);
      return f.is(Kind::String) && a.is(Kind::Int) && a.as_int() >= 0 &&
             lib_->find(f.as_string(), static_cast<std::size_t>(a.as_int())) != nullptr;
    }
    boost::container::small_vector<Value, 4> vals;
    vals.reserve(argc);
    for (const auto& k : n.kids) vals.push_back(eval(*k));
    boost::container::small_vector<Value*, 4> ptrs;
    for (auto& v : vals) ptrs.push_back(&v);
    return dispatch(name, ptrs, n.pos, nullptr, false);
  }

  Value make_fn_ptr(const std::string& name, Position p) {
    bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!ok) fail(ErrorKind::Runtime, "Invalid function pointer name: " + name, p);
    auto f = std::make_shared<FnPtr>();
    f->name = name;
    f->lib = lib_;
    return Value(std::shared_ptr<const FnPtr>(std::move(f)));
  }

  Value make_closure(const Node& n) {
    auto f = std::make_shared<FnPtr>();
    f->name = n.fn->name;
    f->lib = lib_;
    f->closure = n.fn;
    for (const auto& name : n.names) {
      auto* e = find_var(name);
      if (!e) continue;
      if (!e->cell) {
        e->cell = std::make_shared<Value>(std::move(e->value));
        e->value = Value();
        remember_cell(e->cell);
      }
      f->captures.emplace_back(name, e->cell);
    }
    return Value(std::shared_ptr<const FnPtr>(std::move(f)));
  }

  // Calls `name` with arguments; `this_arg` is the receiver of a method call on a script
  // function. Functions of the script come first, then native ones, then a variable of that
  // name holding a function pointer.
  Value dispatch(const std::string& name, std::span<Value* const> args, Position p, Value* method_this, bool method) {
    if (name == "type_of" && args.size() == 1) return Value(std::string(args[0]->type_name()));
    if (name == "print" && args.size() == 1) {
      std::string s = args[0]->to_display();
      if (eng_.print_) eng_.print_(s);
      else std::printf("%s\n", s.c_str());
      return Value();
    }
    if (name == "debug" && args.size() == 1) {
      std::string s = args[0]->to_debug();
      if (eng_.debug_) eng_.debug_(s, p);
      else std::printf("%d:%d | %s\n", p.line, p.column, s.c_str());
      return Value();
    }
    if (name == "call" && !args.empty() && args[0]->is(Kind::FnPtr)) {
      Value f = *args[0];
      std::vector<Value> rest;
      for (std::size_t i = 1; i < args.size(); ++i) rest.push_back(*args[i]);
      return call_fn_ptr(f.as_fn_ptr(), std::move(rest), nullptr, p);
    }
    if (name == "call" && method && args.size() >= 2 && args[1]->is(Kind::FnPtr)) {
      // obj.call(fp, ...) binds `this` to obj.
      Value f = *args[1];
      std::vector<Value> rest;
      for (std::size_t i = 2; i < args.size(); ++i) rest.push_back(*args[i]);
      return call_fn_ptr(f.as_fn_ptr(), std::move(rest), args[0], p);
    }
    if (name == "curry" && !args.empty() && args[0]->is(Kind::FnPtr)) {
      auto f = std::make_shared<FnPtr>(args[0]->as_fn_ptr());
      for (std::size_t i = 1; i < args.size(); ++i) f->curry.push_back(*args[i]);
      return Value(std::shared_ptr<const FnPtr>(std::move(f)));
    }
    if (method && method_this) {
      if (const FnDef* d = lib_->find(name, args.size() - 1)) {
        std::vector<Value> rest;
        for (std::size_t i = 1; i < args.size(); ++i) rest.push_back(*args[i]);
        return call_script(*d, rest, method_this, {}, p);
      }
    }
    if (const FnDef* d = lib_->find(name, args.size())) {
      std::vector<Value> all;
      for (auto* a : args) all.push_back(*a);
      return call_script(*d, all, nullptr, {}, p);
    }
    if (auto* o = find_native(name, args)) return invoke(*o, args, p);
    if (!method) {
      if (auto* e = find_var(name); e && e->get()->is(Kind::FnPtr)) {
        Value f = *e->get();
        std::vector<Value> all;
        for (auto* a : args) all.push_back(*a);
        return call_fn_ptr(f.as_fn_ptr(), std::move(all), nullptr, p);
      }
    }
    not_found(name, args, p);
  }

  static bool chain_root_is_place(const Node& n) {
    const Node* root = &n;
    while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) root = root->kids[0].get();
    return root->kind == NodeKind::Var || root->kind == NodeKind::This;
  }

  // True when `v` still holds exactly what `before` held (the same shared storage for
  // strings and collections), so storing it back would change nothing.
  static bool unchanged(const Value& before, const Value& v) {
    if (before.kind() != v.kind()) return false;
    switch (v.kind()) {
      case Kind::String: return &before.as_string() == &v.as_string();
      case Kind::Array: return &before.as_array() == &v.as_array();
      case Kind::Map: return &before.as_map() == &v.as_map();
      case Kind::Blob: return &before.as_blob() == &v.as_blob();
      case Kind::FnPtr: return before.fn_ptr_handle() == v.fn_ptr_handle();
      default: return values_equal(before, v);
    }
  }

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

  Value method_call(const Node& n) {
    const Node& recv_node = *n.kids[0];
    Keys keys;
    bool write_back = false;
    boost::container::small_vector<Value, 4> vals;
    vals.reserve(n.kids.size());
    vals.emplace_back();
    for (std::size_t i = 1; i < n.kids.size(); ++i) vals.push_back(eval(*n.kids[i]));
    Temps temps;
    Value* recv;
    if (recv_node.kind == NodeKind::Var || recv_node.kind == NodeKind::This || recv_node.kind == NodeKind::Index ||
        recv_node.kind == NodeKind::Prop) {
      if (recv_node.kind == NodeKind::Var) {
        auto* e = find_var(recv_node.name);
        if (!e) fail(ErrorKind::VariableNotFound, "Variable not found: " + recv_node.name, recv_node.pos);
        if (e->constant) {
          temps.push_back(*e->get());
          recv = &temps.back();
        } else {
          recv = e->get();
        }
      } else if (may_mutate(n.name)) {
        // The method works on a copy that is stored back afterwards: a callback it runs may
        // change the variable the chain starts from, which must not pull the storage away
        // from under the method.
        const Value* v = walk(recv_node, Mode::Read, temps, &keys);
        Value copy = v ? *v : Value();
        temps.push_back(std::move(copy));
        recv = &temps.back();
        write_back = chain_root_is_place(recv_node);
      } else {
        // A method that only reads gets its own handle on the value: nothing shared is
        // copied, and should it write after all, the write copies instead of touching
        // storage other evaluations share.
        const Value* v = walk(recv_node, Mode::Read, temps, &keys);
        Value copy = v ? *v : Value();  // `v` may point into `temps`
        temps.push_back(std::move(copy));
        recv = &temps.back();
      }
    } else {
      temps.push_back(eval(recv_node));
      recv = &temps.back();
    }
    if (n.flag && recv->is_unit()) return Value();
    // A map property holding a function pointer is called as a method of the map.
    if (recv->is(Kind::Map)) {
      auto it = recv->as_map().find(n.name);
      if (it != recv->as_map().end() && it->second.is(Kind::FnPtr) && !lib_->find(n.name, n.kids.size())) {
        Value f = it->second;
        std::vector<Value> rest(vals.begin() + 1, vals.end());
        // `this` of a map method reached through a chain is a copy; store it back.
        if (recv_node.kind == NodeKind::Index || recv_node.kind == NodeKind::Prop)
          write_back = chain_root_is_place(recv_node);
        Value before = write_back ? *recv : Value();
        Value r = call_fn_ptr(f.as_fn_ptr(), std::move(rest), recv, n.pos);
        if (write_back) store_back(recv_node, keys, before, std::move(*recv));
        return r;
      }
    }
    boost::container::small_vector<Value*, 4> ptrs;
    ptrs.push_back(recv);
    for (std::size_t i = 1; i < vals.size(); ++i) ptrs.push_back(&vals[i]);
    Value before = write_back ? *recv : Value();
    Value r = dispatch(n.name, ptrs, n.pos, recv, true);
    if (write_back) store_back(recv_node, keys, before, std::move(*recv));
    return r;
  }

  // Methods that change their receiver in place; calling one on a property or element
  // reaches the stored value. Script functions may change `this`.
  bool may_mutate(const std::string& name) const {
    static const std::unordered_set<std::string_view> names = {
        "push", "append", "insert", "pop", "shift", "remove", "clear", "truncate", "chop", "pad", "reverse",
        "sort", "sort_desc", "dedup", "retain", "drain", "splice", "set", "mixin", "fill_with", "make_upper",
        "make_lower", "trim", "replace", "crop", "set_bit", "set_bits", "for_each", "split", "call"};
    return names.contains(name) || lib_->by_name.contains(name);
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

  Value call_fn_ptr(const FnPtr& f, std::vector<Value> args, Value* this_ptr, Position p) {
    std::vector<Value> all = f.curry;
    for (auto& a : args) all.push_back(std::move(a));
    if (f.closure) {
      if (f.closure->params.size() != all.size()) {
        boost::container::small_vector<Value*, 4> ptrs;
        for (auto& v : all) ptrs.push_back(&v);
        not_found(f.name, ptrs, p);
      }
      auto saved = lib_;
      if (f.lib) lib_ = f.lib;
      struct Restore {
        Interp& i;
        std::shared_ptr<const ScriptLib> lib;
        ~Restore() { i.lib_ = std::move(lib); }
      } restore{*this, std::move(saved)};
      return call_script(*f.closure, all, this_ptr, f.captures, p);
    }
    const ScriptLib* lib = f.lib ? f.lib.get() : lib_.get();
    if (const FnDef* d = lib->find(f.name, all.size())) {
      auto saved = lib_;
      if (f.lib) lib_ = f.lib;
      struct Restore {
        Interp& i;
        std::shared_ptr<const ScriptLib> lib;
        ~Restore() { i.lib_ = std::move(lib); }
      } restore{*this, std::move(saved)};
      return call_script(*d, all, this_ptr, {}, p);
    }
    boost::container::small_vector<Value*, 4> ptrs;
    if (this_ptr) ptrs.push_back(this_ptr);
    for (auto& v : all) ptrs.push_back(&v);
    if (f.name == "call" || f.name == "curry" || f.name == "type_of" || f.name == "print" || f.name == "debug")
      return dispatch(f.name, ptrs, p, nullptr, this_ptr != nullptr);
    if (auto* o = find_native(f.name, ptrs)) return invoke(*o, ptrs, p);
    not_found(f.name, ptrs, p);
  }

  Value call_script(const FnDef& d, std::span<Value> args,  Value* this_ptr,
                    const std::vector<std::pair<std::string, std::shared_ptr<Value>>>& captures, Position p) {
    if (args.size() != d.params.size()) {
      boost::container::small_vector<Value*, 4> ptrs;
      for (auto& v : args) ptrs.push_back(&v);
      not_found(d.name, ptrs, p);
    }
    tick(p);
    if (call_depth_ + 1 > eng_.limits_.max_call_levels)
      fail(ErrorKind::StackOverflow, "Stack overflow: more than " + std::to_string(eng_.limits_.max_call_levels) +
                                         " levels of function calls", p);
    struct Frame {
      Interp& i;
      std::size_t base;
      Value* self;
      std::size_t mark;
      ~Frame() {
        while (i.scope_.entries_.size() > mark) i.scope_.entries_.pop_back();
        i.frame_base_ = base;
        i.this_ = self;
        --i.call_depth_;
      }
    } frame{*this, frame_base_, this_, scope_.entries_.size()};
    ++call_depth_;
    frame_base_ = scope_.entries_.size();
    this_ = this_ptr;
    for (const auto& [name, cell] : captures) scope_.entries_.push_back({name, Value(), cell, false});
    for (std::size_t i = 0; i < args.size(); ++i) scope_.entries_.push_back({d.params[i], std::move(args[i]), nullptr, false});
    Value out;
    try {
      exec(*d.body, out);
    } catch (ControlSignal& s) {
      if (s.flow != Flow::Return) throw;
      return std::move(s.value);
    } catch (EvalError& e) {
      if (e.kind != ErrorKind::TooManyOperations && e.kind != ErrorKind::StackOverflow &&
          !e.message.starts_with("Runtime error: ") && !e.message.starts_with("Error in call to function")) {
        // Say which function failed; the position stays where the fault is.
        e.message = "Error in call to function '" + d.name + "': " + e.message;
      }
      throw;
    }
    return out;
  }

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

}  // namespace detail

Engine::Engine() = default;

void Engine::register_fn(std::string name, std::vector<ParamMask> params, NativeFn fn) {
  if (!own_) own_ = std::make_shared<detail::FnRegistry>();
  else if (own_.use_count() > 1) own_ = std::make_shared<detail::FnRegistry>(*own_);
  own_->add(std::move(name), std::move(params), std::move(fn));
}

std::expected<Ast, EvalError> Engine::compile(std::string_view script) const {
  try {
    return Ast(detail::parse(script, limits_));
  } catch (EvalError& e) {
    return std::unexpected(std::move(e));
  }
}

std::expected<Value, EvalError> Engine::eval_ast(const Ast& ast, Scope& scope) const {
  if (!ast.program_) return Value();
  try {
    detail::Interp in(*this, scope, ast.program_->lib);
    return in.run(*ast.program_->body);
  } catch (EvalError& e) {
    return std::unexpected(std::move(e));
  } catch (std::bad_alloc&) {
    EvalError e;
    e.kind = ErrorKind::Runtime;
    e.message = "Out of memory";
    return std::unexpected(std::move(e));
  } catch (std::exception& x) {
    // A library failure the functions did not foresee still ends as an error value.
    EvalError e;
    e.kind = ErrorKind::Runtime;
    e.message = std::string("Runtime error: ") + x.what();
    return std::unexpected(std::move(e));
  }
}

std::expected<Value, EvalError> Engine::eval(std::string_view script, Scope& scope) const {
  auto ast = compile(script);
  if (!ast) return std::unexpected(std::move(ast.error()));
  return eval_ast(*ast, scope);
}

}  // namespace corvantis::rhai
