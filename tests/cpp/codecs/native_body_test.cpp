// Every family's buffered decoder keeps the native body under its extension
// key only when asked to; without it the response is otherwise the same.
#include <gtest/gtest.h>

#include <string>

#include "support/golden.h"
#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/ollama.h"
#include "korvel/codecs/responses.h"
#include "korvel/json/document.h"

namespace korvel::codecs {
namespace {

using Decode = transport::ProviderResult<contract::ChatResponseV1> (*)(json::Element, const metering::ParsedUsage&,
                                                                       std::string_view, bool);

struct Case {
  const char* body;  // under the fixtures
  const char* provider;
  std::string_view extension_key;
  Decode decode;
};

// Decodes each fixture twice from the same parsed document and the same usage, once with the final
// flag true and once false. Any difference between the two responses can then come only from that
// flag.
TEST(NativeBody, KeptOnlyWhenAsked) {
  const Case cases[] = {
      {"openai_chat/decode/body_parallel_tool_calls.response.json", "openai", kOpenAiExtensionKey,
       &decode_chat_response},
      {"openai_responses/decode/doc_body_function_call.response.json", "openai_responses", kResponsesExtensionKey,
       &decode_responses_response},
      {"anthropic/decode/body_tool_use.response.json", "anthropic", kAnthropicExtensionKey, &decode_anthropic_response},
      {"gemini/decode/body_reasoning_gemini3pro.response.json", "gemini", kGeminiExtensionKey,
       &decode_gemini_response},
      {"cohere/decode/body_tool_calls.response.json", "cohere", kCohereExtensionKey, &decode_cohere_response},
      {"ollama/decode/doc_chat_body.response.json", "ollama", kOllamaExtensionKey, &decode_ollama_response},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = test::read_file(test::fixture_path("") / c.body);
    const json::Document body = json::Document::parse(text).value();
    // Usage is parsed once and shared by both decodes, so the usage in the two responses cannot
    // differ.
    const metering::ParsedUsage usage = metering::parse_builtin_usage(c.provider, body.root());
    auto kept = c.decode(body.root(), usage, "m", true);
    auto left_out = c.decode(body.root(), usage, "m", false);
    ASSERT_TRUE(kept.ok() && left_out.ok());
    const json::Value* native = kept->extensions.find(c.extension_key);
    ASSERT_NE(native, nullptr);
    // The kept value must equal a fresh parse of the raw text, so the native body is the whole
    // response document, unaltered.
    EXPECT_EQ(*native, json::parse(text).value());
    EXPECT_EQ(left_out->extensions.find(c.extension_key), nullptr);
    // After the extension key is dropped, the kept response must write out as exactly the same
    // JSON as the left-out one. This shows the flag changes nothing else.
    kept->extensions.remove(c.extension_key);
    EXPECT_EQ(test::response_json(*left_out), test::response_json(*kept));
  }
}

}  // namespace
}  // namespace korvel::codecs
