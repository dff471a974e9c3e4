// Property and index chains: reading, writing and compound assignment through `a.b[c]`.

#include "rhai/interp.hpp"

namespace corvantis::rhai::detail {

// Resolves a chain such as `a.b[c]` to a pointer, either into the stored value or into `temps`
// when the value had to be computed or copied. `walk` finds the root, evaluates the index keys,
// then goes link by link through `step_into`, which falls back to `computed_get` for places
// without storage of their own. `assign` walks to the parent of its target in Write mode and
// handles the last link itself, with `store` doing plain and compound writes. The pointers are
// short-lived: script code run in between, or growth of `temps`, can leave them dangling.
Value* Interp::walk(const Node& n, Mode mode, Temps& temps, Keys* given) {
  boost::container::small_vector<const Node*, 6> chain;
  const Node* root = &n;
  while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) {
    chain.push_back(root);
    root = root->kids[0].get();
  }
  // Each link adds at most one temporary and the root at most one, so no push below reallocates
  // `temps` while `cur` points into it. The reserve itself may move temporaries of an earlier
  // walk.
  temps.reserve(temps.size() + chain.size() * 2 + 2);
  Value* cur;
  Scope::Entry* entry = nullptr;
  if (root->kind == NodeKind::Var) {
    // The lookup waits until the keys are evaluated: a closure created in a key expression moves
    // the variable's value into a cell, which would leave a pointer taken here stale.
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
  // A caller that walks the same chain twice passes the filled keys back in, so index expressions
  // with side effects run once. Property links keep an empty key.
  if (keys.size() != chain.size()) {
    keys.assign(chain.size(), Value());
    // The chain was collected from the outside in, so counting down runs the keys left to right:
    // in `a[f()][g()]`, `f` comes first.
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
      // Only a map lacking the key gives null, and never in Write mode. In Mutate mode a gap
      // before the last link becomes a temporary unit, so a following `?.` ends the chain quietly
      // while a plain `.` goes on to the getter lookup.
      if (mode == Mode::Read || i == 0) return nullptr;
      temps.emplace_back();
      cur = &temps.back();
    }
  }
  return cur;
}

// Takes one link. A null result means a missing map key; a bad array index throws instead.
Value* Interp::step_into(Value& base, const Node& step, const Value& key, Mode mode, Temps& temps) {
  switch (base.kind()) {
    case Kind::Map: {
      std::string k = map_key(step, key);
      if (mode == Mode::Write) {
        charge_copy(base, step.pos);
        // `[]` creates a missing entry, so writing through a chain adds the keys it passes.
        return &base.map_mut()[k];
      }
      if (mode == Mode::Mutate) {
        // Tested before `map_mut`, so a missing key never causes a shared map to be copied.
        if (!base.as_map().contains(k)) return nullptr;
        charge_copy(base, step.pos);
        return &base.map_mut().find(k)->second;
      }
      auto& m = base.as_map();
      auto it = m.find(k);
      // The const_cast only serves the common return type: the storage may be shared with other
      // values, so a Read result must not be written through.
      return it == m.end() ? nullptr : const_cast<Value*>(&it->second);
    }
    case Kind::Array:
      if (step.kind == NodeKind::Index) {
        if (!key.is(Kind::Int)) break;
        auto idx = normalize_index(key.as_int(), base.as_array().size());
        if (!idx) out_of_bounds(key.as_int(), base.as_array().size(), "Array", step.pos);
        if (mode != Mode::Read) {
          charge_copy(base, step.pos);
          return &base.array_mut()[*idx];
        }
        return const_cast<Value*>(&base.as_array()[*idx]);
      }
      break;
    default: break;
  }
  // A computed value has no place in `base`; changes to it are lost unless the caller stores them
  // back.
  temps.push_back(computed_get(base, step, key));
  return &temps.back();
}

Value Interp::computed_get(const Value& base, const Node& step, const Value& key) {
  if (step.kind == NodeKind::Prop) {
    // Native functions take mutable pointers, so the getter works on its own handle and `base`
    // stays untouched.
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
        charge_at(s.size(), step.pos);  // characters are found by reading from the start
        auto chars = text::scalar_count(s);
        auto idx = normalize_index(key.as_int(), chars);
        if (!idx) out_of_bounds(key.as_int(), chars, "String", step.pos);
        std::size_t pos = 0;
        // A byte that does not decode is stepped over as one character, so the loop always
        // advances.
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
        // Bits count from the lowest, and negative indexes from the top: -1 is bit 63, the sign.
        auto idx = normalize_index(key.as_int(), 64);
        if (!idx) out_of_bounds(key.as_int(), 64, "Bit", step.pos);
        return ((static_cast<std::uint64_t>(base.as_int()) >> *idx) & 1) != 0;
      }
      if (key.is(Kind::Range)) {
        auto [s, len] = range_span(key.as_range(), 64);
        // A range such as `64..70` clamps to start 64 and length 0; returning here avoids an
        // undefined shift by 64.
        if (len == 0) return std::int64_t{0};
        std::uint64_t v = static_cast<std::uint64_t>(base.as_int()) >> s;
        // For 171 and bits `4..8`, 171 >> 4 is 10 and the mask 15 keeps 10. A length of 64 needs
        // no mask, and building one would shift too far.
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

void Interp::assign(const Node& n) {
  const Node& target = *n.kids[0];
  // Evaluated before the target is located, because it may run script code that changes or moves
  // the variable.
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
  // In Write mode null comes only from a `?.` or `?[` link that met unit.
  if (!parent) fail(ErrorKind::DataType, "Cannot assign into unit", target.pos);
  switch (parent->kind()) {
    case Kind::Map: {
      std::string k = map_key(target, key);
      charge_copy(*parent, n.pos);
      store(parent->map_mut()[k], n.op, std::move(rhs), n.pos);
      // What the variable holds grew by what was stored (`m.x = m` doubles it).
      if (const Value* root = chain_root(target)) check_data_size(*root, n.pos);
      return;
    }
    case Kind::Array:
      if (target.kind == NodeKind::Index && key.is(Kind::Int)) {
        auto idx = normalize_index(key.as_int(), parent->as_array().size());
        if (!idx) out_of_bounds(key.as_int(), parent->as_array().size(), "Array", target.pos);
        charge_copy(*parent, n.pos);
        store(parent->array_mut()[*idx], n.op, std::move(rhs), n.pos);
        // Size limits count nested contents, so the whole variable is checked, not just this
        // array.
        if (const Value* root = chain_root(target)) check_data_size(*root, n.pos);
        return;
      }
      break;
    default: break;
  }
  // Computed places: characters of a string, bytes of a blob, bits of an integer, setters.
  Value current;
  // Only compound assignment reads the old value, so a property with a setter but no getter still
  // accepts `=`.
  if (n.op != Op::None) current = computed_get(*parent, target, key);
  Value nv = n.op == Op::None ? std::move(rhs) : binary(n.op, current, rhs, n.pos);
  if (target.kind == NodeKind::Prop) {
    Value* args[] = {parent, &nv};
    if (auto* o = find_native("set$" + target.name, args)) {
      invoke(*o, args, target.pos);
      if (const Value* root = chain_root(target)) check_data_size(*root, n.pos);
      return;
    }
    fail(ErrorKind::FunctionNotFound,
         "Cannot set property '" + target.name + "' of type " + std::string(parent->type_name()), target.pos);
  }
  if (parent->is(Kind::String) && key.is(Kind::Int) && nv.is(Kind::Char)) {
    // Characters differ in byte length, so the text is decoded, changed and encoded again.
    // Undecodable bytes anywhere in it come out as U+FFFD.
    std::u32string chars;
    const std::string& s = parent->as_string();
    charge_at(s.size(), n.pos);
    chars.reserve(s.size());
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
    out.reserve(s.size() + 4);
    for (auto c : chars) text::append_utf8(out, c);
    *parent = Value(std::move(out));
    return;
  }
  if (parent->is(Kind::Blob) && key.is(Kind::Int) && nv.is(Kind::Int)) {
    auto idx = normalize_index(key.as_int(), parent->as_blob().size());
    if (!idx) out_of_bounds(key.as_int(), parent->as_blob().size(), "Blob", target.pos);
    charge_copy(*parent, n.pos);
    // Keeps the low eight bits: 300 is stored as 44, -1 as 255.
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
    // Writing 5 to bits `4..8` of 171: the mask is 240, 171 without it leaves 11, and 5 << 4 adds
    // 80, giving 91. Higher bits of the new value are cut off, so 21 gives 91 too.
    std::uint64_t mask = len < 64 ? ((std::uint64_t{1} << len) - 1) << s : ~std::uint64_t{0};
    auto u = static_cast<std::uint64_t>(parent->as_int());
    u = (u & ~mask) | ((static_cast<std::uint64_t>(nv.as_int()) << s) & mask);
    *parent = static_cast<std::int64_t>(u);
    return;
  }
  fail(ErrorKind::DataType,
       "Cannot assign " + std::string(nv.type_name()) + " into " + std::string(parent->type_name()) + " by index", target.pos);
}

// Plain `=` makes no size check here; for map entries and array elements `assign` checks the root
// variable afterwards.
void Interp::store(Value& slot, Op op, Value rhs, Position p) {
  if (op == Op::None) {
    slot = std::move(rhs);
    return;
  }
  // Appending in place keeps `s += x` and `a += x` linear when the value is not shared.
  if (op == Op::Add) {
    if (slot.is(Kind::String) && (rhs.is(Kind::String) || rhs.is(Kind::Char))) {
      std::string t = rhs.to_display();
      rhs = Value();  // `s += s`: what `rhs` shared with the slot is not copied again below
      // Checked before appending, so an oversized string is never built.
      check_size(slot.as_string().size() + t.size(), eng_.limits_.max_string_size, kStringTooLarge, p);
      charge_at(t.size(), p);
      charge_copy(slot, p);
      slot.string_mut() += t;
      check_data_size(slot, p);
      return;
    }
    if (slot.is(Kind::Array)) {
      charge_copy(slot, p);
      if (rhs.is(Kind::Array)) {
        charge_at(copy_units(rhs), p);
        // `rhs` keeps the elements alive when it shares them with `slot` (`a += a`).
        auto& a = slot.array_mut();
        const Array& src = rhs.as_array();
        a.insert(a.end(), src.begin(), src.end());
      } else {
        // An array on the right is spliced in, anything else becomes one element: `[1] += [2, 3]`
        // gives `[1, 2, 3]`, `[1] += 2` gives `[1, 2]`.
        slot.array_mut().push_back(std::move(rhs));
      }
      check_data_size(slot, p);
      return;
    }
    if (slot.is(Kind::Blob) && rhs.is(Kind::Int)) {
      charge_copy(slot, p);
      slot.blob_mut().push_back(static_cast<std::uint8_t>(rhs.as_int()));
      check_data_size(slot, p);
      return;
    }
  }
  // The slot is replaced only once `binary` has returned, so a failing operator leaves the old
  // value in place.
  slot = binary(op, slot, rhs, p);
  check_data_size(slot, p);
}

}  // namespace corvantis::rhai::detail
