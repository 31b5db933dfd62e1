// The runtime folder's fixed texts, pinned.
#include <gtest/gtest.h>

#include <string_view>

#include "korvel/runtime/http.h"
#include "korvel/runtime/runtime.h"

namespace korvel::http {
namespace {

// Each fixed text against its literal: changing one is a visible decision,
// not a side effect of editing a constant.
TEST(Messages, EveryConstantHasItsText) {
  struct Case {
    std::string_view constant, text;
  } cases[] = {
      {messages::kBuilder, "builder error"},
      {messages::kRequest, "error sending request"},
      {messages::kRedirect, "error following redirect"},
      {messages::kBody, "request or response body error"},
      {messages::kDecode, "error decoding response body"},
      {messages::kCancelled, "request cancelled"},
      {rt::kWorkerThreadsVariable, "KORVEL_WORKER_THREADS"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.text);
}

}  // namespace
}  // namespace korvel::http
