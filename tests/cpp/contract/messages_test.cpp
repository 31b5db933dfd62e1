// The contract folder's fixed texts, pinned.
#include "korvel/contract/messages.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel::contract {
namespace {

// Each fixed text against its literal: changing one is a visible decision,
// not a side effect of editing a constant.
TEST(Messages, EveryConstantHasItsText) {
  struct Case {
    std::string_view constant, text;
  } cases[] = {
      {msg::kUnsupportedSchemaVersion, "unsupported chat schema version: "},
      {msg::kModelEmpty, "model must not be empty"},
      {msg::kToolMessageNeedsCallId, "tool message requires a non-empty tool_call_id"},
      {msg::kFunctionMessageNeedsName, "function message requires a non-empty name"},
      {msg::kExpectString, "a string"},
      {msg::kExpectBool, "a boolean"},
      {msg::kExpectU64, "u64"},
      {msg::kExpectI64, "i64"},
      {msg::kExpectF64, "f64"},
      {msg::kExpectSequence, "a sequence"},
      {msg::kExpectMap, "a map"},
      {msg::kExpectVariantIdentifier, "variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.text) << c.text;
}

}  // namespace
}  // namespace korvel::contract
