// The tree-walking evaluator of compiled scripts: its entry points, the scope and the limits.

#include "rhai/interp.hpp"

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

Value Interp::run(const Node& body) {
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

Value Interp::call_flexible(const FnPtr& f, std::vector<Value> args, std::vector<Value> extra) {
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

void Interp::charge_value(const Value& v) {
  switch (v.kind()) {
    case Kind::String: charge_bytes(v.as_string().size()); break;
    case Kind::Array: charge_elements(v.as_array().size()); break;
    case Kind::Map: charge_elements(v.as_map().size()); break;
    case Kind::Blob: charge_bytes(v.as_blob().size()); break;
    default: break;
  }
}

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
