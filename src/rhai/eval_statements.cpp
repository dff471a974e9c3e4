// Statements: blocks, conditions, loops, switch, try and the declarations.

#include "rhai/interp.hpp"

namespace corvantis::rhai::detail {

// Runs statement nodes and reports in two parts: the returned Flow says how the statement ended,
// and out carries its value, including the one given to break or return. Any Flow but Normal stops
// the enclosing block and passes upward until run_body ends or continues a loop with it, or run
// ends the script. Script errors travel separately as EvalError exceptions, which exec_try can
// catch. Nodes without a case here are evaluated as expressions.
Flow Interp::exec(const Node& n, Value& out) {
  switch (n.kind) {
    case NodeKind::Block: {
      tick(n.pos);
      ScopeMark mark(scope_);
      // Each statement overwrites out, so a block yields its last statement's value, and an empty
      // block yields this default.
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
      // The initializer runs before the new entry is pushed, so `let x = x + 1` reads the earlier
      // x. That entry is shadowed, not overwritten.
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
      // exec_try recognizes this prefix and then hands the handler the thrown value instead of the
      // text, so both places must use the same wording.
      e.message = "Runtime error: " + v.to_display();
      charge_at(e.message.size(), n.pos);
      e.pos = n.pos;
      e.thrown = std::move(v);
      throw e;
    }
    case NodeKind::Try: return exec_try(n, out);
    case NodeKind::Nop: out = Value(); return Flow::Normal;
    default: out = eval(n); return Flow::Normal;
  }
}

Flow Interp::exec_try(const Node& n, Value& out) {
  tick(n.pos);
  // An error can leave from deep inside nested calls, past the code that would put this state
  // back, so it is saved here and restored before the handler runs.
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
    // After `throw 42` the handler receives 42; a failure such as a division by zero gives it the
    // message text.
    Value err = e.kind == ErrorKind::Runtime && e.message.starts_with("Runtime error: ") ? e.thrown : Value(e.message);
    ScopeMark m(scope_);
    if (!n.name.empty()) scope_.entries_.push_back({n.name, std::move(err), nullptr, false});
    return exec(*n.kids[1], out);
  }
}

Flow Interp::exec_switch(const Node& n, Value& out) {
  tick(n.pos);
  Value v = eval(*n.kids[0]);
  const SwitchCase* hit = nullptr;
  // Plain values are tried first in written order, then ranges, then the default. With cases 1..10
  // and 5, the value 5 takes the second one even if the range is written first.
  for (const auto& c : n.cases) {
    if (c.is_default || c.is_range) continue;
    for (const auto& cv : c.values) {
      // The kinds must match, so 1 does not select a case for 1.0. The condition is evaluated only
      // after a value matches, and if false the search goes on.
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
  // The Flow is passed on unchanged, so a break in a case body ends the surrounding loop, not just
  // the switch.
  return exec(*hit->body, out);
}

// Runs one round and returns true when the loop must end, with flow then set to what the loop
// returns. Break and continue arrive either as a Flow or, from inside an expression, as a
// ControlSignal, and both forms must be treated alike.
bool Interp::run_body(const Node& body, Value& out, Flow& flow) {
  try {
    Flow f = exec(body, out);
    if (f == Flow::Break) {
      // The loop consumes the break, so its caller sees Normal; out keeps the break's value as the
      // loop's result.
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
    // What remains is a return, which has to leave the enclosing loops as well.
    throw;
  }
}

Flow Interp::exec_loop(const Node& n, Value& out) {
  Flow flow = Flow::Normal;
  out = Value();
  for (;;) {
    tick(n.pos);
    if (n.kind == NodeKind::While && !cond(*n.kids[0])) break;
    if (run_body(n.kind == NodeKind::While ? *n.kids[1] : *n.kids[0], out, flow)) return flow;
    if (n.kind == NodeKind::Do) {
      bool c = cond(*n.kids[1]);
      // With the flag set the loop runs until the condition is true, otherwise while it is true.
      if (n.flag ? c : !c) break;
    }
  }
  out = Value();
  return Flow::Normal;
}

Flow Interp::exec_for(const Node& n, Value& out) {
  tick(n.pos);
  Value src = eval(*n.kids[0]);
  ScopeMark mark(scope_);
  scope_.entries_.push_back({n.names[0], Value(), nullptr, false});
  // Positions are kept instead of references because the body may add entries and move the
  // existing ones.
  std::size_t var_index = scope_.entries_.size() - 1;
  // Zero means no counter: the loop variable is pushed first, so a real counter sits at 1 or
  // later.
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
    // A cell takes precedence over value when a variable is read, so a leftover one would hide the
    // new value.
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
      // The wider type lets the bound and the index pass the 64-bit limits. 1..=3 gets end 4 and
      // visits 1, 2, 3; an inclusive range ending at the highest integer would otherwise overflow.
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
        // A malformed byte yields one replacement character, and moving on by a byte keeps the
        // loop advancing.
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

}  // namespace corvantis::rhai::detail
