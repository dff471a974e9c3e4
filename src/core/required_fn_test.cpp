// RequiredFn: a table row without its function does not compile. The refusals are checked
// here at compile time (a failing one stops the test binary from building).
#include "core/required_fn.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <type_traits>

namespace corvantis {
namespace required_fn_test {

using Start = int (*)(int);
using Required = RequiredFn<Start>;

struct Row {
  std::string_view name;
  Required start;
};

int twice(int x) { return 2 * x; }

// Whether `F` may be written into a row: the conversion is consteval, so a pointer that cannot
// be accepted makes the template argument no constant expression.
template <auto F>
concept Accepted = requires { typename std::integral_constant<bool, (Required(F), true)>; };

static_assert(Accepted<&twice>);
static_assert(Accepted<[](int x) { return x + 1; }>);
static_assert(!Accepted<static_cast<Start>(nullptr)>, "a null function is refused where the row is written");
static_assert(!std::is_constructible_v<Required, std::nullptr_t>, "nullptr is refused");
static_assert(!std::is_default_constructible_v<Required>, "a row cannot leave its function out");
static_assert(!std::is_constructible_v<Row, std::string_view>, "a row cannot leave its function out");
static_assert(!std::is_convertible_v<long (*)(int), Required>, "only the table's own signature");

TEST(RequiredFn, ARowCallsTheFunctionItWasWrittenWith) {
  const std::array<Row, 2> rows{{{"twice", twice}, {"plus one", [](int x) { return x + 1; }}}};
  EXPECT_EQ(rows[0].start(21), 42);
  EXPECT_EQ(rows[1].start(41), 42);
  EXPECT_EQ(rows[0].start.get(), &twice);
  const Row copy = rows[1];
  EXPECT_EQ(copy.start(1), 2);
}

}  // namespace required_fn_test
}  // namespace corvantis
