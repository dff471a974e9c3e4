// Expressions: literals, variables, unary and binary operators, arithmetic and `in`.

#include "rhai/interp.hpp"

namespace corvantis::rhai::detail {

// Evaluates expression nodes by walking the tree, with eval as the entry point that calls itself
// for operands. Operators go through unary and binary; binary sends two integers to int_op, other
// number pairs to float_op, and settles the remaining type pairs itself, using contains for `in`.
// Statement kinds met in expression position are handed to exec, whose own default hands
// expressions back here, so a new node kind needs a case in one of the two switches. Failures
// leave as exceptions, while work is metered through tick and charge_at.
Value Interp::eval(const Node& n) {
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
        std::size_t before = s.size();
        s += v.to_display();
        // Checked after each part, so a long interpolation stops at the first part that passes the
        // limit. Only the bytes that part added are charged.
        check_size(s.size(), eng_.limits_.max_string_size, kStringTooLarge, n.pos);
        charge_at(s.size() - before, n.pos);
      }
      return Value(std::move(s));
    }
    case NodeKind::ArrayLit: {
      Array a;
      a.reserve(n.kids.size());
      for (const auto& k : n.kids) a.push_back(eval(*k));
      Value v(std::move(a));
      check_data_size(v, n.pos);
      return v;
    }
    case NodeKind::MapLit: {
      Map m;
      // Values are evaluated in written order, and a repeated key keeps its last value.
      for (std::size_t i = 0; i < n.kids.size(); ++i) m.insert_or_assign(n.names[i], eval(*n.kids[i]));
      Value v(std::move(m));
      check_data_size(v, n.pos);
      return v;
    }
    case NodeKind::Unary: return unary(n.op, eval(*n.kids[0]), n.pos);
    case NodeKind::Binary: {
      Value a = eval(*n.kids[0]);
      Value b = eval(*n.kids[1]);
      Value r = binary(n.op, a, b, n.pos);
      check_data_size(r, n.pos);
      return r;
    }
    case NodeKind::And:
    case NodeKind::Or: {
      bool a = logic_operand(*n.kids[0], n);
      // Short circuit: `false && x` and `true || x` return here without evaluating x, so x is not
      // checked for being a bool either.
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
      // The value is copied out while temps is still alive, since the pointer may lead into it.
      return v ? *v : Value();
    }
    case NodeKind::Call: return call_node(n);
    case NodeKind::MethodCall: return method_node(n);
    case NodeKind::Closure: return make_closure(n);
    default: {
      Value out;
      Flow f = exec(n, out);
      // An expression can only return a value, so a break, continue or return inside one, as in
      // `let x = if a { break 5 } else { 1 };`, travels as an exception. run_body or run turns it
      // back into control flow.
      if (f != Flow::Normal) throw ControlSignal{f, std::move(out)};
      return out;
    }
  }
}

bool Interp::logic_operand(const Node& k, const Node& op) {
  Value v = eval(k);
  if (!v.is(Kind::Bool))
    fail(ErrorKind::DataType,
         "Data type incorrect: " + std::string(v.type_name()) + " (expecting bool) for '" +
             (op.kind == NodeKind::And ? "&&" : "||") + "'",
         k.pos);
  return v.as_bool();
}

Value Interp::unary(Op op, const Value& v, Position p) {
  switch (op) {
    case Op::Neg:
      if (v.is(Kind::Int)) {
        // The lowest 64-bit integer has no positive counterpart, so negating it would overflow.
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

Value Interp::binary(Op op, const Value& a, const Value& b, Position p) {
  Kind ka = a.kind(), kb = b.kind();
  // Integer pairs go first to stay exact. A mixed pair such as 1 == 1.0 is compared as floats
  // below, and no number pair gets past these two returns.
  if (ka == Kind::Int && kb == Kind::Int) return int_op(op, a.as_int(), b.as_int(), p);
  bool na = ka == Kind::Int || ka == Kind::Float, nb = kb == Kind::Int || kb == Kind::Float;
  if (na && nb) return float_op(op, to_float(a), to_float(b), p, a, b);
  switch (op) {
    case Op::Eq:
    case Op::Ne: {
      bool eq = equal(a, b, p);
      return op == Op::Eq ? eq : !eq;
    }
    case Op::In:
    case Op::NotIn: {
      // The operands swap places: in `a in b` the right one is the container.
      bool r = contains(b, a, p);
      return op == Op::In ? r : !r;
    }
    default: break;
  }
  bool sa = ka == Kind::String || ka == Kind::Char, sb = kb == Kind::String || kb == Kind::Char;
  if (op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge) {
    int c;
    if (sa && sb) {
      // A char has no stored string to view, so its text is kept in ca or cb, which must outlive
      // the views x and y.
      std::string ca = ka == Kind::Char ? a.to_display() : std::string();
      std::string cb = kb == Kind::Char ? b.to_display() : std::string();
      std::string_view x = ka == Kind::Char ? std::string_view(ca) : std::string_view(a.as_string());
      std::string_view y = kb == Kind::Char ? std::string_view(cb) : std::string_view(b.as_string());
      charge_at(std::min(x.size(), y.size()), p);
      // The comparison is bytewise, so "Z" < "a" holds because 0x5A is below 0x61.
      c = x.compare(y);
    } else if (ka == Kind::Timestamp && kb == Kind::Timestamp) {
      auto x = a.as_timestamp().at, y = b.as_timestamp().at;
      c = x < y ? -1 : x > y ? 1 : 0;
    } else if (ka != kb) {
      // For example, 1 < "2" and 1 >= "2" are both false, while two values of the same unordered
      // kind, such as two bools, raise an error below.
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
    // One string is enough to make this a concatenation: 1 + "a" gives "1a". Two chars also join
    // into a string, but a char plus a number falls through to the error at the end.
    if (ka == Kind::String || kb == Kind::String || (ka == Kind::Char && kb == Kind::Char)) {
      if (ka == Kind::String && kb == Kind::Unit) return a;
      if (kb == Kind::String && ka == Kind::Unit) return b;
      // A string is copied, any other value shown as text: either costs what it makes.
      std::string s = a.to_display();
      charge_at(s.size(), p);
      std::string t = b.to_display();
      charge_at(t.size(), p);
      s += t;
      return Value(std::move(s));
    }
    if (ka == Kind::Array && kb == Kind::Array) {
      charge_at(copy_units(a) + copy_units(b), p);
      Array r = a.as_array();
      // r is a separate copy, so the iterators into b stay valid even when both operands are the
      // same array.
      r.insert(r.end(), b.as_array().begin(), b.as_array().end());
      return Value(std::move(r));
    }
    if (ka == Kind::Map && kb == Kind::Map) {
      charge_at(copy_units(a) + map_insert_work(b.data_size(), a.data_size() + b.data_size()), p);
      Map r = a.as_map();
      // On a key found in both maps the right operand's value wins.
      for (const auto& [k, v] : b.as_map()) r.insert_or_assign(k, v);
      return Value(std::move(r));
    }
    if (ka == Kind::Blob && kb == Kind::Blob) {
      charge_at(a.data_size() + b.data_size(), p);
      Blob r = a.as_blob();
      r.insert(r.end(), b.as_blob().begin(), b.as_blob().end());
      return Value(std::move(r));
    }
    if (ka == Kind::Timestamp && nb) return timestamp_shift(a, to_float(b), p);
  }
  if (op == Op::Sub) {
    if (ka == Kind::String && sb) {
      const std::string& s = a.as_string();
      std::string t = b.to_display();
      charge_at(s.size() + t.size(), p);
      // An empty t must leave early: the loop below moves past a match by t.size(), and with zero
      // it would make no progress.
      if (t.empty()) return a;
      std::string r;
      // Copies the text between matches and drops each match. For "banana" - "an" it matches at 1
      // and 3, copies "b", then nothing, then the final "a", giving "ba".
      for (std::size_t i = 0; i < s.size();) {
        std::size_t at = find_text(s, t, i);
        if (at == std::string::npos) at = s.size();
        r.append(s, i, at - i);
        i = at == s.size() ? at : at + t.size();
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

Value Interp::int_op(Op op, std::int64_t a, std::int64_t b, Position p) {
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
      // The remainder by -1 is 0 for every integer, and computing it for the lowest integer would
      // overflow in the division behind it.
      if (b == -1) return std::int64_t{0};
      return a % b;
    case Op::Pow: {
      if (b < 0) fail(ErrorKind::Arithmetic, "Integer raised to a negative power: " + int_text(a, "**", b), p);
      std::int64_t result = 1, base = a;
      std::int64_t e = b;
      // Squares the base once per bit of the exponent and multiplies it in where the bit is set.
      // For 3 ** 5 the result goes 1, 3, 243 while the base goes 3, 9, 81.
      while (e > 0) {
        if (e & 1)
          if (__builtin_mul_overflow(result, base, &result))
            fail(ErrorKind::Arithmetic, "Exponential overflow: " + int_text(a, "**", b), p);
        e >>= 1;
        // The base is squared only while exponent bits remain. In 2 ** 62 the last base used is
        // 2^32; squaring it once more would report an overflow although the result fits.
        if (e > 0 && __builtin_mul_overflow(base, base, &base))
          fail(ErrorKind::Arithmetic, "Exponential overflow: " + int_text(a, "**", b), p);
      }
      return result;
    }
    case Op::Shl:
    case Op::Shr: {
      bool left = op == Op::Shl;
      // A negative count shifts the other way: 8 << -2 becomes 8 >> 2, which is 2. The lowest
      // integer cannot be negated, so it becomes 64, which the next check refuses.
      if (b < 0) {
        if (b == std::numeric_limits<std::int64_t>::min()) b = 64;
        else b = -b;
        left = !left;
      }
      if (b >= 64) fail(ErrorKind::Arithmetic, std::string(left ? "Left" : "Right") + "-shift by too many bits: " +
                                                   int_text(a, op == Op::Shl ? "<<" : ">>", b), p);
      if (left) {
        auto u = static_cast<std::uint64_t>(a) << b;
        // Shifting back must restore a, or significant bits or the sign were lost. 1 << 63 comes
        // back as -1 and fails, while -1 << 63 comes back as -1 and passes.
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
    // The step is 1 even when a is above b, so a for loop over 5..1 runs no rounds.
    case Op::Range: return Range{a, b, false, 1};
    case Op::RangeIncl: return Range{a, b, true, 1};
    case Op::In:
    case Op::NotIn: no_operator(op, Value(a), nullptr, p);
    default: break;
  }
  // The operands are wrapped again because no_operator takes Values.
  Value va(a), vb(b);
  no_operator(op, va, &vb, p);
}

// a and b are the converted operands; va and vb are the originals, kept for the error. Unlike
// int_op, division by zero raises no error here and follows floating-point rules. Ranges, shifts,
// bit operators and `in` have no float case and end in no_operator.
Value Interp::float_op(Op op, double a, double b, Position p, const Value& va, const Value& vb) {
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

bool Interp::contains(const Value& hay, const Value& needle, Position p) {
  switch (hay.kind()) {
    case Kind::Array: {
      charge_at(hay.as_array().size() * kValueUnits, p);
      std::size_t work = 0;
      bool found = false;
      for (const auto& e : hay.as_array())
        if (values_equal(e, needle, work)) {
          found = true;
          break;
        }
      // The array's length was charged up front; this adds what the comparisons themselves
      // counted, whether or not a match was found.
      charge_at(work, p);
      return found;
    }
    case Kind::String:
      if (needle.is(Kind::String) || needle.is(Kind::Char)) {
        std::string t = needle.to_display();
        charge_at(hay.as_string().size() + t.size(), p);
        return find_text(hay.as_string(), t) != std::string::npos;
      }
      break;
    case Kind::Map:
      if (needle.is(Kind::String)) {
        charge_at(needle.as_string().size(), p);
        // Membership in a map looks at keys, not values.
        return hay.as_map().contains(needle.as_string());
      }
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
        charge_at(hay.as_blob().size(), p);
        // The needle is not narrowed to a byte, so 256 does not match a 0 byte.
        for (auto b : hay.as_blob())
          if (b == needle.as_int()) return true;
        return false;
      }
      break;
    default: break;
  }
  // `x in y` is `y.contains(x)`, so overloads registered on the engine apply too.
  Value h = hay, n = needle;
  // The arguments are passed as pointers to mutable values, so the call gets local copies instead
  // of the const operands.
  Value* args[] = {&h, &n};
  if (auto* o = find_native("contains", args)) {
    Value r = invoke(*o, args, p);
    // An overload that returns something other than a bool is treated as if none had been found.
    if (r.is(Kind::Bool)) return r.as_bool();
  }
  fail(ErrorKind::FunctionNotFound,
       "Function not found: contains (" + std::string(hay.type_name()) + ", " + std::string(needle.type_name()) + ")", p);
}

}  // namespace corvantis::rhai::detail
