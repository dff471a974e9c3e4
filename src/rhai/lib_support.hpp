// What the library files share: the argument type of native functions and the parameter
// masks their signatures are written with. Internal to
// the rhai module.
#pragma once

#include <span>
#include <string>

#include "rhai/detail.hpp"

namespace corvantis::rhai::detail::lib {

using Args = std::span<Value* const>;
constexpr ParamMask I = of(Kind::Int);
constexpr ParamMask F = of(Kind::Float);
constexpr ParamMask N = kNumber;
constexpr ParamMask B = of(Kind::Bool);
constexpr ParamMask TS = of(Kind::Timestamp);
constexpr ParamMask S = of(Kind::String);
constexpr ParamMask C = of(Kind::Char);
constexpr ParamMask SC = of(Kind::String) | of(Kind::Char);
constexpr ParamMask A = of(Kind::Array);
constexpr ParamMask M = of(Kind::Map);
constexpr ParamMask BL = of(Kind::Blob);
constexpr ParamMask R = of(Kind::Range);
constexpr ParamMask FP = of(Kind::FnPtr);

inline bool is_truthy(const Value& v, const char* fn) {
  if (!v.is(Kind::Bool))
    fail(ErrorKind::DataType, std::string("Data type incorrect: ") + std::string(v.type_name()) + " (expecting bool) in '" + fn + "'");
  return v.as_bool();
}

}  // namespace corvantis::rhai::detail::lib
