// Calls: native and script functions, methods, function pointers and closures.

#include "rhai/interp.hpp"

namespace corvantis::rhai::detail {

Value Interp::invoke(const Overload& o, std::span<Value* const> args, Position p) {
  Position saved = pos_;
  pos_ = p;
  try {
    // A function that writes to a receiver whose storage is shared copies it first (or puts
    // a new value in its place): either reads all of it, which its own charges may not count.
    const Value* recv = args.empty() ? nullptr : args[0];
    const void* storage = recv ? recv->data_identity() : nullptr;
    const std::size_t shared_size = storage && recv->shares_data() ? recv->data_size() : 0;
    Value r = o.fn(*this, args);
    if (shared_size && recv->data_identity() != storage) charge_at(shared_size, p);
    check_data_size(r, p);
    pos_ = saved;
    return r;
  } catch (EvalError& e) {
    if (!e.pos.known()) e.pos = p;
    pos_ = saved;
    throw;
  }
}

Value Interp::call_node(const Node& n) {
  const std::string& name = n.name;
  std::size_t argc = n.kids.size();
  // Functions that need the evaluator itself.
  if (name == "Fn" && argc == 1) {
    Value v = eval(*n.kids[0]);
    if (!v.is(Kind::String)) fail(ErrorKind::DataType, "Data type incorrect: " + std::string(v.type_name()) + " (expecting string)", n.pos);
    charge_at(v.as_string().size(), n.pos);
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

Value Interp::make_fn_ptr(const std::string& name, Position p) {
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) fail(ErrorKind::Runtime, "Invalid function pointer name: " + name, p);
  auto f = std::make_shared<FnPtr>();
  f->name = name;
  f->lib = lib_;
  return Value(std::shared_ptr<const FnPtr>(std::move(f)));
}

Value Interp::make_closure(const Node& n) {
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

Value Interp::dispatch(const std::string& name, std::span<Value* const> args, Position p, Value* method_this,
                       bool method) {
  if (name == "type_of" && args.size() == 1) return Value(std::string(args[0]->type_name()));
  if (name == "print" && args.size() == 1) {
    std::string s = args[0]->to_display();
    charge_at(s.size(), p);
    if (eng_.print_) eng_.print_(s);
    else std::printf("%s\n", s.c_str());
    return Value();
  }
  if (name == "debug" && args.size() == 1) {
    std::string s = args[0]->to_debug();
    charge_at(s.size(), p);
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

bool Interp::unchanged(const Value& before, const Value& v) {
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

Value Interp::method_call(const Node& n) {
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
      const Value* v = walk(recv_node, Mode::Read, temps, &keys);
      bool stored = v && !(v >= temps.data() && v < temps.data() + temps.size());
      Value* slot = nullptr;
      if (stored && chain_root_is_place(recv_node) && works_in_place(n, *v, std::span<const Value>(vals.data(), vals.size()))) {
        // A library method without callbacks cannot reach the variable the chain starts
        // from, so it changes the stored value itself: a copy would be shared with the
        // stored one and copied whole by the method's first write (`m.list.push(x)` would
        // copy the list every time).
        slot = walk(recv_node, Mode::Mutate, temps, &keys);
        if (slot && slot >= temps.data() && slot < temps.data() + temps.size()) slot = nullptr;
        if (!slot) v = walk(recv_node, Mode::Read, temps, &keys);  // the first walk's pointer may be stale
      }
      if (slot) {
        recv = slot;
      } else {
        // The method works on a copy that is stored back afterwards: a callback it runs may
        // change the variable the chain starts from, which must not pull the storage away
        // from under the method.
        Value copy = v ? *v : Value();
        temps.push_back(std::move(copy));
        recv = &temps.back();
        write_back = chain_root_is_place(recv_node);
      }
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
  // A method such as `push` grows its receiver in place, and with it the variable the
  // receiver belongs to; the library's methods that only take away or reorder leave nothing
  // to check.
  if (may_mutate(n.name) && !(only_shrinks(n.name) && !lib_->by_name.contains(n.name)))
    if (const Value* root = chain_root(recv_node)) check_data_size(*root, n.pos);
  return r;
}

Value Interp::call_fn_ptr(const FnPtr& f, std::vector<Value> args, Value* this_ptr, Position p) {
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
  // A native function called through a pointer is a step of its own: `map`, `filter` and
  // the like call it once per element.
  tick(p);
  if (f.name == "call" || f.name == "curry" || f.name == "type_of" || f.name == "print" || f.name == "debug")
    return dispatch(f.name, ptrs, p, nullptr, this_ptr != nullptr);
  if (auto* o = find_native(f.name, ptrs)) return invoke(*o, ptrs, p);
  not_found(f.name, ptrs, p);
}

Value Interp::call_script(const FnDef& d, std::span<Value> args, Value* this_ptr,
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

}  // namespace corvantis::rhai::detail
