// The standard library of object maps.

#include <algorithm>

#include "core/text.hpp"
#include "rhai/lib_support.hpp"

namespace corvantis::rhai::detail {

using namespace lib;

// Fills the registry with the script functions for object maps, each added under a name and a
// parameter mask. The lambdas receive pointers to their arguments, with the map in a[0]: readers
// go through as_map, while functions that change the map use map_mut or assign a whole new Value
// to *a[0]. Work that grows with keys or entries is charged to the native context. filter, retain
// and drain are thin wrappers round one shared lambda.
void register_map_lib(FnRegistry& r) {
  for (const char* n : {"len"})
    r.add(n, {M}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_map().size())); });
  r.add("is_empty", {M}, [](NativeContext&, Args a) { return Value(a[0]->as_map().empty()); });
  // Each key is copied into a string of its own: charged for the entries first and for the
  // bytes of the keys as they are copied.
  r.add("keys", {M}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_map().size());
    Array out;
    out.reserve(a[0]->as_map().size());
    std::size_t bytes = 0;
    for (const auto& [k, v] : a[0]->as_map()) {
      out.push_back(Value(k));
      bytes += k.size();
      // Key bytes are charged in batches instead of once per key: with keys of 100 bytes the first
      // charge falls on the 41st key, at 4100 bytes.
      if (bytes >= 4096) {
        c.charge(bytes);
        bytes = 0;
      }
    }
    c.charge(bytes);
    return Value(std::move(out));
  });
  r.add("values", {M}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_map().size());
    Array out;
    out.reserve(a[0]->as_map().size());
    for (const auto& [k, v] : a[0]->as_map()) out.push_back(v);
    return Value(std::move(out));
  });
  r.add("contains", {M, SC}, [](NativeContext& c, Args a) {
    std::string k = a[1]->to_display();
    c.charge(k.size());
    return Value(a[0]->as_map().contains(k));
  });
  r.add("get", {M, SC}, [](NativeContext& c, Args a) {
    c.charge(a[1]->data_size());
    auto it = a[0]->as_map().find(a[1]->to_display());
    return it == a[0]->as_map().end() ? Value() : it->second;
  });
  r.add("set", {M, SC, kAny}, [](NativeContext& c, Args a) {
    c.charge(a[1]->data_size());
    a[0]->map_mut()[a[1]->to_display()] = *a[2];
    return Value();
  });
  r.add("remove", {M, SC}, [](NativeContext& c, Args a) {
    std::string k = a[1]->to_display();
    c.charge(k.size());
    // An absent key returns unit before map_mut is called, so the map is not opened for writing.
    if (!a[0]->as_map().contains(k)) return Value();
    auto& m = a[0]->map_mut();
    auto it = m.find(k);
    Value v = std::move(it->second);
    m.erase(it);
    return v;
  });
  r.add("clear", {M}, [](NativeContext&, Args a) {
    *a[0] = Value(Map{});
    return Value();
  });
  r.add("mixin", {M, M}, [](NativeContext& c, Args a) {
    c.charge(map_insert_work(a[1]->as_map().size(), a[0]->as_map().size() + a[1]->as_map().size()));
    Value src = *a[1];
    auto& m = a[0]->map_mut();
    // Entries of the argument win over those already in the map.
    for (const auto& [k, v] : src.as_map()) m.insert_or_assign(k, v);
    return Value();
  });
  r.add("fill_with", {M, M}, [](NativeContext& c, Args a) {
    c.charge(map_insert_work(a[1]->as_map().size(), a[0]->as_map().size() + a[1]->as_map().size()));
    Value src = *a[1];
    auto& m = a[0]->map_mut();
    // try_emplace leaves existing keys alone: filling #{a: 1} from #{a: 9, c: 3} keeps a at 1 and
    // adds c.
    for (const auto& [k, v] : src.as_map()) m.try_emplace(k, v);
    return Value();
  });
  // Splits the entries in two by the predicate. For #{a: 1, b: 2} and v > 1, filter returns #{b:
  // 2} and leaves the map, retain stores #{b: 2} and returns #{a: 1}, and drain does the reverse
  // of retain.
  auto select = [](NativeContext& c, Args a, bool keep_matches, bool mutate, const char* fn) {
    // The map and the function pointer are held in local Values because the loop calls back into
    // script code while it iterates.
    Value hold = *a[0];
    Value f = *a[1];
    Map kept, removed;
    for (const auto& [k, v] : hold.as_map()) {
      bool m = is_truthy(c.call(f.as_fn_ptr(), {Value(k), v}), fn);
      (m == keep_matches ? kept : removed).emplace(k, v);
    }
    if (!mutate) return Value(std::move(kept));
    *a[0] = Value(std::move(kept));
    return Value(std::move(removed));
  };
  r.add("filter", {M, FP}, [select](NativeContext& c, Args a) { return select(c, a, true, false, "filter"); });
  r.add("retain", {M, FP}, [select](NativeContext& c, Args a) { return select(c, a, true, true, "retain"); });
  r.add("drain", {M, FP}, [select](NativeContext& c, Args a) { return select(c, a, false, true, "drain"); });
}

}  // namespace corvantis::rhai::detail
