// The base folder's fixed texts, pinned.
#include <gtest/gtest.h>

#include <string_view>

#include "korvel/base/poison_mutex.h"

namespace korvel {
namespace {

// Each fixed text against its literal: changing one is a visible decision,
// not a side effect of editing a constant.
TEST(Messages, EveryConstantHasItsText) {
  struct Case {
    std::string_view constant, text;
  } cases[] = {
      {kPoisonedLockText, "poisoned lock: another task failed inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.text) << c.text;
}

}  // namespace
}  // namespace korvel
