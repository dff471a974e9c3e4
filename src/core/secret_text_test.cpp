#include "core/secret_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <type_traits>

namespace corvantis {
namespace secret_text_test {

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

// Nothing turns a secret into text on its own: no conversion, no formatter, no stream output.
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_convertible_v<Secret, const char*>);
static_assert(!std::is_convertible_v<std::string, Secret>);
static_assert(!Streamable<Secret>);

TEST(Secret, KeepsItsTextForTheOnePlaceThatSendsIt) {
  const Secret s("hunter2");
  EXPECT_EQ(s.expose(), "hunter2");
  EXPECT_FALSE(s.empty());
  EXPECT_TRUE(Secret().empty());
  EXPECT_EQ(Secret("a"), Secret("a"));
  EXPECT_NE(Secret("a"), Secret("b"));
}

}  // namespace secret_text_test
}  // namespace corvantis
