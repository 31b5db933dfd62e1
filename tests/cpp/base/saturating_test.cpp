#include "korvel/base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

static_assert(saturating_add(kMax, 1) == kMax, "usable in constant expressions");

TEST(SaturatingAdd, StopsAtTheLargestValue) {
  struct Case {
    std::uint64_t a, b, sum;
  } cases[] = {
      {0, 0, 0},
      {1, 2, 3},
      {kMax - 1, 1, kMax},
      {kMax - 1, 2, kMax},
      {1, kMax, kMax},
      {kMax, 0, kMax},
      {kMax, kMax, kMax},
      {kMax / 2, kMax / 2 + 1, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace korvel
