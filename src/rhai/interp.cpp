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

namespace {

bool holds_data(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::String:
    case Kind::Array:
    case Kind::Map:
    case Kind::Blob: return true;
    default: return false;
  }
}

}  // namespace

void Interp::check_data_size(const Value& v, Position p) {
  const Limits& l = eng_.limits_;
  if (!holds_data(v) || (!l.max_string_size && !l.max_array_size && !l.max_map_size)) return;
  // Shared parts count once per place they appear, as they would once written to. Counting
  // stops at the first limit passed, so it costs no more than a value the limits allow.
  std::size_t bytes = 0, elements = 0, entries = 0;
  std::size_t visited_elements = 0, visited_entries = 0;
  const auto over = [](std::size_t n, std::size_t max) { return max && n > max; };
  boost::container::small_vector<const Value*, 16> todo{&v};
  while (!todo.empty() && !over(bytes, l.max_string_size) && !over(elements, l.max_array_size) &&
         !over(entries, l.max_map_size)) {
    const Value& x = *todo.back();
    todo.pop_back();
    // Strings and blobs are counted where they are met; only nested arrays and maps wait
    // their turn.
    const auto count = [&](const Value& e) {
      switch (e.kind()) {
        case Kind::String: bytes += e.as_string().size(); break;
        case Kind::Blob: elements += e.as_blob().size(); break;
        case Kind::Array:
        case Kind::Map: todo.push_back(&e); break;
        default: break;
      }
    };
    switch (x.kind()) {
      case Kind::Array:
        elements += x.as_array().size();
        visited_elements += x.as_array().size();
        for (const auto& e : x.as_array()) count(e);
        break;
      case Kind::Map:
        entries += x.as_map().size();
        visited_entries += x.as_map().size();
        for (const auto& [key, e] : x.as_map()) count(e);
        break;
      default: count(x); break;
    }
  }
  check_size(elements, l.max_array_size, kArrayTooLarge, p);
  check_size(entries, l.max_map_size, kMapTooLarge, p);
  check_size(bytes, l.max_string_size, kStringTooLarge, p);
  // The check itself walks the whole variable after every change to it, so a loop that
  // changes a large value one element at a time pays for the walks too: one operation per
  // 8,192 elements or 256 map entries visited. So light a charge lets a list be built one
  // element at a time up to the size limits, and a map of a few thousand entries (the walks
  // add up to half the square of its size), while a loop that rewrites one entry of the
  // largest value allowed ends within a fraction of a second.
  charge_at(visited_elements / (kCheckElementsPerOperation / kUnitsPerOperation) +
                visited_entries / (kCheckEntriesPerOperation / kUnitsPerOperation),
            p);
}

Value* Interp::chain_root(const Node& n) {
  const Node* root = &n;
  while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) root = root->kids[0].get();
  if (root->kind == NodeKind::This) return this_;
  if (root->kind != NodeKind::Var) return nullptr;
  auto* e = find_var(root->name);
  return e ? e->get() : nullptr;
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
