#include "korvel/base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvel {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(Error{"not a digit"});
  return c - '0';
}

Result<int> sum_digits(char a, char b) {
  const int x = KORVEL_TRY(parse_digit(a));
  const int y = KORVEL_TRY(parse_digit(b));
  return x + y;
}

Status check_digit(char c) {
  KORVEL_TRY(parse_digit(c));
  return {};
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(sum_digits('3', '4').value(), 7);
  const auto bad = sum_digits('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "not a digit");
}

TEST(Result, VoidResultCarriesOnlyAnError) {
  EXPECT_TRUE(check_digit('1').ok());
  EXPECT_EQ(check_digit('z').error().message, "not a digit");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace korvel
