// The standard library of byte arrays (blobs).

#include <algorithm>

#include "core/text.hpp"
#include "rhai/lib_support.hpp"

namespace corvantis::rhai::detail {

using namespace lib;

void register_blob_lib(FnRegistry& r) {
  r.add("blob", {}, [](NativeContext&, Args) { return Value(Blob{}); });
  r.add("blob", {I}, [](NativeContext& c, Args a) {
    auto n = std::max<std::int64_t>(0, a[0]->as_int());
    c.check_array_size(static_cast<std::size_t>(n));
    c.charge(static_cast<std::size_t>(n));
    return Value(Blob(static_cast<std::size_t>(n), 0));
  });
  r.add("blob", {I, I}, [](NativeContext& c, Args a) {
    auto n = std::max<std::int64_t>(0, a[0]->as_int());
    c.check_array_size(static_cast<std::size_t>(n));
    c.charge(static_cast<std::size_t>(n));
    return Value(Blob(static_cast<std::size_t>(n), static_cast<std::uint8_t>(a[1]->as_int())));
  });
  for (const char* n : {"len", "get$len"})
    r.add(n, {BL}, [](NativeContext&, Args a) { return Value(static_cast<std::int64_t>(a[0]->as_blob().size())); });
  for (const char* n : {"is_empty", "get$is_empty"})
    r.add(n, {BL}, [](NativeContext&, Args a) { return Value(a[0]->as_blob().empty()); });
  r.add("push", {BL, I}, [](NativeContext&, Args a) {
    a[0]->blob_mut().push_back(static_cast<std::uint8_t>(a[1]->as_int()));
    return Value();
  });
  r.add("append", {BL, BL}, [](NativeContext& c, Args a) {
    c.charge(a[1]->as_blob().size());
    Value src = *a[1];
    auto& d = a[0]->blob_mut();
    d.insert(d.end(), src.as_blob().begin(), src.as_blob().end());
    return Value();
  });
  r.add("append", {BL, I}, [](NativeContext&, Args a) {
    a[0]->blob_mut().push_back(static_cast<std::uint8_t>(a[1]->as_int()));
    return Value();
  });
  r.add("append", {BL, S}, [](NativeContext& c, Args a) {
    c.charge(a[1]->as_string().size());
    const std::string& s = a[1]->as_string();
    auto& d = a[0]->blob_mut();
    d.insert(d.end(), s.begin(), s.end());
    return Value();
  });
  r.add("insert", {BL, I, I}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_blob().size());
    auto& d = a[0]->blob_mut();
    std::int64_t n = static_cast<std::int64_t>(d.size());
    std::int64_t i = a[1]->as_int();
    if (i < 0) i = std::max<std::int64_t>(0, n + i);
    if (i > n) i = n;
    d.insert(d.begin() + i, static_cast<std::uint8_t>(a[2]->as_int()));
    return Value();
  });
  r.add("pop", {BL}, [](NativeContext&, Args a) {
    if (a[0]->as_blob().empty()) return Value();
    auto& d = a[0]->blob_mut();
    std::int64_t v = d.back();
    d.pop_back();
    return Value(v);
  });
  r.add("shift", {BL}, [](NativeContext& c, Args a) {
    if (a[0]->as_blob().empty()) return Value();
    c.charge(a[0]->as_blob().size());
    auto& d = a[0]->blob_mut();
    std::int64_t v = d.front();
    d.erase(d.begin());
    return Value(v);
  });
  r.add("remove", {BL, I}, [](NativeContext& c, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_blob().size());
    if (!idx) return Value();
    c.charge(a[0]->as_blob().size() - *idx);
    auto& d = a[0]->blob_mut();
    std::int64_t v = d[*idx];
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(*idx));
    return Value(v);
  });
  r.add("clear", {BL}, [](NativeContext&, Args a) {
    *a[0] = Value(Blob{});
    return Value();
  });
  r.add("truncate", {BL, I}, [](NativeContext&, Args a) {
    auto n = std::max<std::int64_t>(0, a[1]->as_int());
    if (static_cast<std::size_t>(n) < a[0]->as_blob().size()) a[0]->blob_mut().resize(static_cast<std::size_t>(n));
    return Value();
  });
  r.add("contains", {BL, I}, [](NativeContext& c, Args a) {
    c.charge(a[0]->as_blob().size());
    for (auto b : a[0]->as_blob())
      if (b == a[1]->as_int()) return Value(true);
    return Value(false);
  });
  r.add("get", {BL, I}, [](NativeContext&, Args a) {
    auto idx = normalize_index(a[1]->as_int(), a[0]->as_blob().size());
    return idx ? Value(static_cast<std::int64_t>(a[0]->as_blob()[*idx])) : Value();
  });
  r.add("set", {BL, I, I}, [](NativeContext&, Args a) {
    if (auto idx = normalize_index(a[1]->as_int(), a[0]->as_blob().size()))
      a[0]->blob_mut()[*idx] = static_cast<std::uint8_t>(a[2]->as_int());
    return Value();
  });
  r.add("extract", {BL, I, I}, [](NativeContext& c, Args a) {
    const auto& s = a[0]->as_blob();
    auto [st, n] = clamp_span(a[1]->as_int(), a[2]->as_int(), s.size());
    c.charge(n);
    return Value(Blob(s.begin() + static_cast<std::ptrdiff_t>(st), s.begin() + static_cast<std::ptrdiff_t>(st + n)));
  });
  r.add("to_array", {BL}, [](NativeContext& c, Args a) {
    c.charge(kValueUnits * a[0]->as_blob().size());
    Array out;
    for (auto b : a[0]->as_blob()) out.push_back(Value(static_cast<std::int64_t>(b)));
    return Value(std::move(out));
  });
  r.add("as_string", {BL}, [](NativeContext& c, Args a) {
    const auto& b = a[0]->as_blob();
    c.charge(b.size());
    std::string s(b.begin(), b.end());
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
      auto c = text::decode_utf8(s, pos);
      if (!c) {
        c = U'\uFFFD';
        ++pos;
      }
      text::append_utf8(out, *c);
    }
    return Value(std::move(out));
  });
}

}  // namespace corvantis::rhai::detail
