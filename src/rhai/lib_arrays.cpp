// The standard library of arrays: building, slicing, searching, sorting and the functional
// methods (map, filter, reduce, ...). Negative positions count from the end.

#include <algorithm>

#include "core/text.hpp"
#include "rhai/lib_support.hpp"

namespace corvantis::rhai::detail {

using namespace lib;

namespace {

// The comparisons a merge sort of `n` elements makes at most: n times log2 n, rounded up.
std::size_t sort_visits(std::size_t n) {
  // Counts the doublings needed to reach n. For n = 5 the powers 1, 2 and 4 fall short, so rounds
  // is 3 and the result 15; for 0 or 1 it is 0.
  std::size_t rounds = 0;
  while ((std::size_t{1} << rounds) < n) ++rounds;
  return n * rounds;
}

// A merge sort that stays in bounds whatever the comparison answers: script comparers may be
// inconsistent, which the standard algorithms do not allow.
template <class Less>
void safe_sort(Array& a, Less less) {
  std::size_t n = a.size();
  if (n < 2) return;
  Array buf(n);
  // Works bottom up: each pass merges neighbouring sorted runs of length width into runs twice as
  // long. Five elements need passes with widths 1, 2 and 4.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // Both ends are clamped to n, so a last run without a partner has mid equal to hi and is
      // simply moved across.
      std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      // The right element goes first only when it is strictly less, so equal elements keep their
      // order. The comparison sees both elements before either is moved, and gets the right one as
      // its first argument.
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = less(a[j], a[i]) ? std::move(a[j++]) : std::move(a[i++]);
      while (i < mid) buf[k++] = std::move(a[i++]);
      while (j < hi) buf[k++] = std::move(a[j++]);
    }
    // Puts the merged pass back into a, so the result is there after the last pass. What buf now
    // holds is moved-from and gets overwritten by the next pass.
    a.swap(buf);
  }
}

// Text of a string or character argument, without copying a string.
std::string_view text_of(const Value& v, std::string& buf) {
  // The view points into v or into buf, so both must stay alive and unchanged while it is used.
  if (v.is(Kind::String)) return v.as_string();
  buf = v.to_display();
  return buf;
}

// Order used by `sort()` without a comparer: numbers, characters and strings, booleans.
// `work` counts the bytes of text compared.
int natural_compare(const Value& a, const Value& b, std::size_t& work) {
  bool na = a.is(Kind::Int) || a.is(Kind::Float), nb = b.is(Kind::Int) || b.is(Kind::Float);
  // Integer pairs are compared exactly, before the conversion to double below. As doubles,
  // 9007199254740992 and 9007199254740993 would be equal.
  if (a.is(Kind::Int) && b.is(Kind::Int)) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (na && nb) {
    double x = to_float(a), y = to_float(b);
    // A NaN answers 0 against every number. That makes the order inconsistent, which safe_sort
    // tolerates.
    return x < y ? -1 : x > y ? 1 : 0;
  }
  bool sa = a.is(Kind::String) || a.is(Kind::Char), sb = b.is(Kind::String) || b.is(Kind::Char);
  if (sa && sb) {
    std::string ba, bb;
    std::string_view x = text_of(a, ba), y = text_of(b, bb);
    // The shorter length is the most that the comparison can need to read, so this is an upper
    // bound on the bytes.
    work += std::min(x.size(), y.size());
    // Compares by bytes, which for UTF-8 is the order of the code points, not that of any
    // language.
    return x.compare(y);
  }
  // false sorts before true.
  if (a.is(Kind::Bool) && b.is(Kind::Bool)) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
  if (a.is_unit() && b.is_unit()) return 0;
  // Mixed kinds such as a number and a string have no order. The failure leaves through safe_sort,
  // whose callers here sort a copy, so the script's array stays as it was.
  fail(ErrorKind::FunctionNotFound, "Cannot sort values of types " + std::string(a.type_name()) + " and " +
                                        std::string(b.type_name()) + " without a comparer function");
}

}  // namespace

// Each entry gets the array as its first argument and changes it through array_mut() or by
// assigning a new Value. Work that grows with the array is mostly charged before it starts; costs
// known only afterwards, such as the text compared, are charged at the end.
void register_array_lib(FnRegistry& r) {
  for (const char* n : {"len", "get$len"})
    r.add(n, {A}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_array().size())); });
  for (const char* n : {"is_empty", "get$is_empty"})
    r.add(n, {A}, [](NativeContext&, Args a) { return Value(a[0]->as_array().empty()); });
  r.add("push", {A, kAny}, [](NativeContext&, Args a) {
    a[0]->array_mut().push_back(*a[1]);
    return Value();
  });
  r.add("append", {A, A}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[1]->as_array().size());
    // Holds the source separately, because an array may be appended to itself. Inserting a
    // vector's own range into it is undefined, as growing invalidates the iterators.
    Value src = *a[1];
    auto& d = a[0]->array_mut();
    d.insert(d.end(), src.as_array().begin(), src.as_array().end());
    return Value();
  });
  r.add("insert", {A, I, kAny}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_array().size());
    auto& d = a[0]->array_mut();
    std::int64_t n = static_cast<std::int64_t>(d.size());
    std::int64_t i = a[1]->as_int();
    // Positions out of range are clamped, not rejected. With three elements, -1 becomes 2 and
    // inserts before the last one, -9 becomes 0, and 7 becomes 3, which appends.
    if (i < 0) i = std::max<std::int64_t>(0, n + i);
    if (i > n) i = n;
    d.insert(d.begin() + i, *a[2]);
    return Value();
  });
  r.add("pop", {A}, [](NativeContext&, Args a) {
    // back() on an empty vector is undefined, so an empty array answers with an empty Value
    // instead.
    if (a[0]->as_array().empty()) return Value();
    auto& d = a[0]->array_mut();
    Value v = std::move(d.back());
    d.pop_back();
    return v;
  });
  r.add("shift", {A}, [](NativeContext& c, Args a) {
    if (a[0]->as_array().empty()) return Value();
    c.charge(kValueUnits * a[0]->as_array().size());
    auto& d = a[0]->array_mut();
    Value v = std::move(d.front());
    d.erase(d.begin());
    return v;
  });
  r.add("remove", {A, I}, [](NativeContext& c, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_array().size());
    if (!idx) return Value();
    // Only the removed element and those after it are charged, since the ones before it do not
    // move. Removing index 7 of 10 counts 3 values.
    c.charge(kValueUnits * (a[0]->as_array().size() - *idx));
    auto& d = a[0]->array_mut();
    Value v = std::move(d[*idx]);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(*idx));
    return v;
  });
  r.add("clear", {A}, [](NativeContext&, Args a) {
    *a[0] = Value(Array{});
    return Value();
  });
  r.add("truncate", {A, I}, [](NativeContext&, Args a) {
    // Negative lengths become 0 before the cast to an unsigned type, where -1 would turn into a
    // huge number. So a negative length empties the array, and one beyond the end changes nothing.
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    if (static_cast<std::size_t>(n) < a[0]->as_array().size()) a[0]->array_mut().resize(static_cast<std::size_t>(n));
    return Value();
  });
  r.add("chop", {A, I}, [](NativeContext& c, Args a) {
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    auto len = a[0]->as_array().size();
    c.charge(kValueUnits * len);
    if (static_cast<std::size_t>(n) >= len) {
      *a[0] = Value(Array{});
    } else if (n > 0) {
      auto& d = a[0]->array_mut();
      d.erase(d.begin(), d.begin() + (static_cast<std::ptrdiff_t>(len) - n));
    }
    return Value();
  });
  r.add("pad", {A, I, kAny}, [](NativeContext& c, Args a) {
    auto want = a[1]->as_int();
    auto have = static_cast<std::int64_t>(a[0]->as_array().size());
    // Also catches negative lengths, so the casts below start from a positive number.
    if (want <= have) return Value();
    // The size limit is checked before the charge and before any memory is taken.
    c.check_array_size(static_cast<std::size_t>(want));
    c.charge(kValueUnits * (static_cast<std::size_t>(want - have)));
    a[0]->array_mut().resize(static_cast<std::size_t>(want), *a[2]);
    return Value();
  });
  // Shared by the three overloads, which differ only in how they find the span. It does not check
  // bounds itself: st + n must not exceed the size.
  auto extract = [](NativeContext& c, const Array& src, std::size_t st, std::size_t n) {
    c.charge(kValueUnits * n);
    return Value(Array(src.begin() + st, src.begin() + st + n));
  };
  r.add("extract", {A, I}, [extract](NativeContext& c, Args a) {
    const auto& s = a[0]->as_array();
    // With no length given, the full size is passed, and clamp_span cuts it down to what follows
    // the start.
    auto [st, n] = clamp_span(a[1]->as_int(), static_cast<std::int64_t>(s.size()), s.size());
    return extract(c, s, st, n);
  });
  r.add("extract", {A, I, I}, [extract](NativeContext& c, Args a) {
    const auto& s = a[0]->as_array();
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    return extract(c, s, st, n);
  });
  r.add("extract", {A, R}, [extract](NativeContext& c, Args a) {
    const auto& s = a[0]->as_array();
    auto [st, n] = range_span(a[1]->as_range(), s.size());
    return extract(c, s, st, n);
  });
  r.add("split", {A, I}, [](NativeContext& c, Args a) {
    const auto& s = a[0]->as_array();
    // Only the start matters here, hence the length of 0.
    auto [st, n] = clamp_span(a[1]->as_int(), 0, s.size());
    (void)n;
    c.charge(kValueUnits * (s.size() - st));
    // The tail must be copied out before the resize destroys it. Splitting [1, 2, 3] at 1 leaves
    // [1] and returns [2, 3].
    Array tail(s.begin() + static_cast<std::ptrdiff_t>(st), s.end());
    a[0]->array_mut().resize(st);
    return Value(std::move(tail));
  });
  r.add("reverse", {A}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_array().size());
    auto& d = a[0]->array_mut();
    std::reverse(d.begin(), d.end());
    return Value();
  });
  r.add("contains", {A, kAny}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_array().size());
    // Collects the cost of the comparisons, which is known only once they are done; the charge
    // above covers visiting the elements.
    std::size_t work = 0;
    bool found = false;
    for (const auto& e : a[0]->as_array())
      if (values_equal(e, *a[1], work)) {
        found = true;
        break;
      }
    c.charge(work);
    return Value(found);
  });
  r.add("get", {A, I}, [](NativeContext&, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_array().size());
    // An index outside the array gives an empty Value, not an error; set below likewise ignores
    // such an index.
    return idx ? a[0]->as_array()[*idx] : Value();
  });
  r.add("set", {A, I, kAny}, [](NativeContext&, Args a) {
    if (auto idx = normalize_index(a[1]->as_int(), a[0]->as_array().size())) a[0]->array_mut()[*idx] = *a[2];
    return Value();
  });
  auto index_of_value = [](NativeContext& c, const Array& s, const Value& v, std::int64_t start) {
    auto [st, n] = clamp_span(start, static_cast<std::int64_t>(s.size()), s.size());
    c.charge(kValueUnits * n);
    std::size_t work = 0;
    std::int64_t found = -1;
    // The search ends as soon as found is set, so the first match wins; -1 means there was none.
    for (std::size_t i = st; i < s.size() && found < 0; ++i)
      if (values_equal(s[i], v, work)) found = static_cast<std::int64_t>(i);
    c.charge(work);
    return Value(found);
  };
  // Function pointers are masked out of the value search, so they reach the overloads that call
  // them as a test. A function pointer stored in an array therefore cannot be looked up by value
  // here.
  r.add("index_of", {A, static_cast<ParamMask>(kAny & ~FP)}, [index_of_value](NativeContext& c, Args a) {
    return index_of_value(c, a[0]->as_array(), *a[1], 0);
  });
  r.add("index_of", {A, static_cast<ParamMask>(kAny & ~FP), I}, [index_of_value](NativeContext& c, Args a) {
    return index_of_value(c, a[0]->as_array(), *a[1], a[2]->as_int());
  });
  // Callbacks receive the element and, when they take two parameters, its index. The
  // array is held by its own reference meanwhile, so a callback that changes the variable
  // it came from cannot pull the elements away underneath.
  auto find_index = [](NativeContext& c, const Value& arr, const FnPtr& f, std::int64_t start) -> std::int64_t {
    Value hold = arr;
    const auto& s = hold.as_array();
    // Only the start is used, as the scan runs to the end of the array. The index returned counts
    // from the front of the array, not from the start position.
    auto [st, n] = clamp_span(start, static_cast<std::int64_t>(s.size()), s.size());
    (void)n;
    for (std::size_t i = st; i < s.size(); ++i)
      if (is_truthy(c.call_flexible(f, {s[i]}, {Value(static_cast<std::int64_t>(i))}), "index_of")) return static_cast<std::int64_t>(i);
    return -1;
  };
  r.add("index_of", {A, FP}, [find_index](NativeContext& c, Args a) { return Value(find_index(c, *a[0], a[1]->as_fn_ptr(), 0)); });
  r.add("index_of", {A, FP, I}, [find_index](NativeContext& c, Args a) {
    return Value(find_index(c, *a[0], a[1]->as_fn_ptr(), a[2]->as_int()));
  });
  r.add("find", {A, FP}, [find_index](NativeContext& c, Args a) {
    Value hold = *a[0];  // the callback may change the variable; the answer comes from what it saw
    auto i = find_index(c, hold, a[1]->as_fn_ptr(), 0);
    // The index fits because find_index scanned this same held array.
    return i < 0 ? Value() : hold.as_array()[static_cast<std::size_t>(i)];
  });
  r.add("find", {A, FP, I}, [find_index](NativeContext& c, Args a) {
    Value hold = *a[0];
    auto i = find_index(c, hold, a[1]->as_fn_ptr(), a[2]->as_int());
    return i < 0 ? Value() : hold.as_array()[static_cast<std::size_t>(i)];
  });
  // Returns what the callback gave, not the element, and stops at the first result that is not
  // unit. A callback skips an element by returning unit.
  r.add("find_map", {A, FP}, [](NativeContext& c, Args a) {
    Value hold = *a[0];
    const auto& s = hold.as_array();
    for (std::size_t i = 0; i < s.size(); ++i) {
      Value v = c.call_flexible(a[1]->as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))});
      if (!v.is_unit()) return v;
    }
    return Value();
  });
  r.add("map", {A, FP}, [](NativeContext& c, Args a) {
    Value hold = *a[0];
    // The function is copied out of its argument slot as well, so the calls below do not depend on
    // that slot.
    Value f = *a[1];
    const auto& s = hold.as_array();
    Array out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
      out.push_back(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}));
    return Value(std::move(out));
  });
  // A callback without parameters sees each element as `this` and may change it in place.
  r.add("for_each", {A, FP}, [](NativeContext& c, Args a) {
    Value f = *a[1];
    const FnPtr& fp = f.as_fn_ptr();
    // True when the curried arguments fill all of the closure's parameters, leaving none for the
    // element. A pointer without a closure takes the other path.
    if (fp.closure && fp.closure->params.size() == fp.curry.size()) {
      c.charge(kValueUnits * a[0]->as_array().size());
      // The calls change a copy, which replaces the array once all have returned. If one throws,
      // the array keeps its old contents; anything the callback itself assigned to the array
      // meanwhile is overwritten.
      Array s = a[0]->as_array();
      for (auto& e : s) c.call_with_this(fp, e, {});
      *a[0] = Value(std::move(s));
      return Value();
    }
    // Nothing is written back on this path, and the callback's results are dropped.
    Value hold = *a[0];
    const auto& s = hold.as_array();
    for (std::size_t i = 0; i < s.size(); ++i) c.call_flexible(fp, {s[i]}, {Value(static_cast<std::int64_t>(i))});
    return Value();
  });
  r.add("filter", {A, FP}, [](NativeContext& c, Args a) {
    Value hold = *a[0];
    Value f = *a[1];
    const auto& s = hold.as_array();
    Array out;
    // Kept elements are copied in their original order; the source array is not changed.
    for (std::size_t i = 0; i < s.size(); ++i)
      if (is_truthy(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}), "filter")) out.push_back(s[i]);
    return Value(std::move(out));
  });
  // want is the answer that ends the search early. For some it is true, so the first match
  // decides; for all it is false, so the first miss decides. An empty array runs no calls and
  // gives the opposite: false for some, true for all.
  auto some = [](NativeContext& c, Args a, bool want) {
    Value hold = *a[0];
    Value f = *a[1];
    const auto& s = hold.as_array();
    for (std::size_t i = 0; i < s.size(); ++i)
      if (is_truthy(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}), want ? "some" : "all") == want)
        return Value(want);
    return Value(!want);
  };
  r.add("some", {A, FP}, [some](NativeContext& c, Args a) { return some(c, a, true); });
  r.add("all", {A, FP}, [some](NativeContext& c, Args a) { return some(c, a, false); });
  auto reduce = [](NativeContext& c, Args a, Value acc, bool rev) {
    Value hold = *a[0];
    Value f = *a[1];
    const auto& s = hold.as_array();
    for (std::size_t k = 0; k < s.size(); ++k) {
      // Going backwards over three elements, k = 0, 1, 2 visits 2, 1, 0. The callback is given the
      // element's real index, not the step number.
      std::size_t i = rev ? s.size() - 1 - k : k;
      acc = c.call_flexible(f.as_fn_ptr(), {acc, s[i]}, {Value(static_cast<std::int64_t>(i))});
    }
    return acc;
  };
  // Without a start value the first call sees an empty Value as the accumulator, not the first
  // element. An empty array returns the accumulator it was given.
  r.add("reduce", {A, FP}, [reduce](NativeContext& c, Args a) { return reduce(c, a, Value(), false); });
  r.add("reduce", {A, FP, kAny}, [reduce](NativeContext& c, Args a) { return reduce(c, a, *a[2], false); });
  r.add("reduce_rev", {A, FP}, [reduce](NativeContext& c, Args a) { return reduce(c, a, Value(), true); });
  r.add("reduce_rev", {A, FP, kAny}, [reduce](NativeContext& c, Args a) { return reduce(c, a, *a[2], true); });
  // Sorting is charged for its comparisons before it starts and for the text they compared
  // once it is done.
  r.add("sort", {A}, [](NativeContext& c, Args a) {
    // Covers the copy as well as the comparisons: eight elements count 8 + 24 = 32 values.
    c.charge(kValueUnits * (a[0]->as_array().size() + sort_visits(a[0]->as_array().size())));
    // Sorting works on a copy because a failed comparison would leave elements half moved. The
    // array is replaced only after the sort and the last charge have succeeded.
    Array s = a[0]->as_array();
    std::size_t work = 0;
    safe_sort(s, [&work](const Value& x, const Value& y) { return natural_compare(x, y, work) < 0; });
    c.charge(work);
    *a[0] = Value(std::move(s));
    return Value();
  });
  r.add("sort_desc", {A}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * (a[0]->as_array().size() + sort_visits(a[0]->as_array().size())));
    Array s = a[0]->as_array();
    std::size_t work = 0;
    // Flips the comparison instead of reversing a sorted array, so equal elements keep their
    // original order here too.
    safe_sort(s, [&work](const Value& x, const Value& y) { return natural_compare(x, y, work) > 0; });
    c.charge(work);
    *a[0] = Value(std::move(s));
    return Value();
  });
  r.add("sort", {A, FP}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_array().size());
    Array s = a[0]->as_array();
    Value f = *a[1];
    safe_sort(s, [&](const Value& x, const Value& y) {
      // Since safe_sort passes the right element first, x is the one that stood later in the
      // array.
      Value r = c.call(f.as_fn_ptr(), {x, y});
      // A negative number or true puts x before y. Zero, positive numbers and false keep the
      // earlier element first, so a comparer answering true for equal elements swaps them.
      if (r.is(Kind::Int)) return r.as_int() < 0;
      if (r.is(Kind::Bool)) return r.as_bool();
      // Any other type ends the sort with an error, before the array is replaced.
      fail(ErrorKind::DataType, "Data type incorrect: " + std::string(r.type_name()) + " (expecting i64) from the sort comparer");
    });
    *a[0] = Value(std::move(s));
    return Value();
  });
  r.add("dedup", {A}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_array().size());
    Array s = a[0]->as_array();
    Array out;
    std::size_t work = 0;
    // Compares each element with the last one kept, so only neighbouring repeats go: [1, 1, 2, 1]
    // becomes [1, 2, 1]. The first of a run is the one that stays.
    for (auto& v : s)
      if (out.empty() || !values_equal(out.back(), v, work)) out.push_back(std::move(v));
    c.charge(work);
    *a[0] = Value(std::move(out));
    return Value();
  });
  r.add("dedup", {A, FP}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_array().size());
    Array s = a[0]->as_array();
    Value f = *a[1];
    Array out;
    // The callback gets the last kept element and the current one, and a truthy answer drops the
    // current one. With a test of "differs by less than 2", [1, 2, 3] becomes [1, 3]: 2 is
    // dropped, and 3 is then compared with 1.
    for (auto& v : s)
      if (out.empty() || !is_truthy(c.call(f.as_fn_ptr(), {out.back(), v}), "dedup")) out.push_back(std::move(v));
    *a[0] = Value(std::move(out));
    return Value();
  });
  // Splits the array by the callback's answer, leaves one half in place and returns the other.
  // With a test for even numbers on [1, 2, 3, 4], retain leaves [2, 4] and returns [1, 3]; drain
  // leaves [1, 3] and returns [2, 4].
  auto retain = [](NativeContext& c, Args a, bool keep_matches) {
    c.charge(kValueUnits * a[0]->as_array().size());
    Array s = a[0]->as_array();
    Value f = *a[1];
    Array kept, removed;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The element is tested before it is moved into either half. A throwing callback leaves the
      // script's array alone, as s is a copy.
      bool m = is_truthy(c.call_flexible(f.as_fn_ptr(), {s[i]}, {Value(static_cast<std::int64_t>(i))}), keep_matches ? "retain" : "drain");
      (m == keep_matches ? kept : removed).push_back(std::move(s[i]));
    }
    *a[0] = Value(std::move(kept));
    return Value(std::move(removed));
  };
  r.add("retain", {A, FP}, [retain](NativeContext& c, Args a) { return retain(c, a, true); });
  r.add("drain", {A, FP}, [retain](NativeContext& c, Args a) { return retain(c, a, false); });
  // The same split by position: keep_cut says whether the span stays or goes. For [0, 1, 2, 3, 4]
  // with st = 1 and n = 2, mid is [1, 2] and rest is [0, 3, 4]. The span must already lie inside
  // the array.
  auto cut = [](NativeContext& c, Args a, std::size_t st, std::size_t n, bool keep_cut) {
    c.charge(kValueUnits * a[0]->as_array().size());
    Array s = a[0]->as_array();
    Array mid(s.begin() + static_cast<std::ptrdiff_t>(st), s.begin() + static_cast<std::ptrdiff_t>(st + n));
    Array rest(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(st));
    rest.insert(rest.end(), s.begin() + static_cast<std::ptrdiff_t>(st + n), s.end());
    if (keep_cut) {
      *a[0] = Value(std::move(mid));
      return Value(std::move(rest));
    }
    *a[0] = Value(std::move(rest));
    return Value(std::move(mid));
  };
  r.add("drain", {A, R}, [cut](NativeContext& c, Args a) {
    auto [st, n] = range_span(a[1]->as_range(), a[0]->as_array().size());
    return cut(c, a, st, n, false);
  });
  r.add("drain", {A, I, I}, [cut](NativeContext& c, Args a) {
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), a[0]->as_array().size());
    return cut(c, a, st, n, false);
  });
  r.add("retain", {A, R}, [cut](NativeContext& c, Args a) {
    auto [st, n] = range_span(a[1]->as_range(), a[0]->as_array().size());
    return cut(c, a, st, n, true);
  });
  r.add("retain", {A, I, I}, [cut](NativeContext& c, Args a) {
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), a[0]->as_array().size());
    return cut(c, a, st, n, true);
  });
  // Replaces n elements from st with those of another array, whose length may differ. For [1, 2,
  // 3, 4] with st = 1, n = 2 and [9], the erase gives [1, 4] and the insert [1, 9, 4]. With n = 0
  // it only inserts.
  auto splice = [](NativeContext& c, Args a, std::size_t st, std::size_t n, const Value& with) {
    c.charge(kValueUnits * (a[0]->as_array().size() + with.as_array().size()));
    Array s = a[0]->as_array();
    Array ins = with.as_array();
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(st), s.begin() + static_cast<std::ptrdiff_t>(st + n));
    // The offset is still right after the erase, because the elements before st have not moved.
    // The iterator is built afresh, since the erase invalidated the old one.
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(st), ins.begin(), ins.end());
    *a[0] = Value(std::move(s));
    return Value();
  };
  r.add("splice", {A, I, I, A}, [splice](NativeContext& c, Args a) {
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), a[0]->as_array().size());
    return splice(c, a, st, n, *a[3]);
  });
  r.add("splice", {A, R, A}, [splice](NativeContext& c, Args a) {
    auto [st, n] = range_span(a[1]->as_range(), a[0]->as_array().size());
    return splice(c, a, st, n, *a[2]);
  });
}

}  // namespace corvantis::rhai::detail
