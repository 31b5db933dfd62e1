#include <gtest/gtest.h>

#include <string>

#include "golden.h"
#include "korvel/codecs/gemini.h"
#include "korvel/contract/reader.h"
#include "korvel/contract/response.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"

namespace korvel::codecs {
namespace {

using contract::ChatRequestV1;
using testing::expect_golden;
using testing::files_ending;
using testing::fixture_dir;
using testing::read_file;

constexpr std::string_view kRequestModel = "request-model";

std::string name_without(const std::filesystem::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  name.resize(name.size() - suffix.size());
  return name;
}

ChatRequestV1 read_request(std::string_view text) {
  auto r = contract::read_chat_request_json(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : ChatRequestV1{};
}

// The body, or "error: " and the provider error's display text.
std::string encode_json(const ChatRequestV1& request) {
  auto body = encode_gemini_request(request);
  if (!body.ok()) return "error: " + transport::format_provider_error(body.error());
  return json::to_json(*body);
}

// What the buffered call gets back for one 2xx body: the usage the
// transport's Gemini parser reads from it, then the decoder.
std::string decode_json(const std::string& text) {
  auto body = json::parse(text);
  if (!body.ok()) return "invalid fixture: " + body.error().to_string();
  const metering::ParsedUsage usage = metering::parse_builtin_usage("gemini", *body);
  auto response = decode_gemini_response(std::move(body).value(), usage, kRequestModel);
  if (!response.ok()) return "error: " + transport::format_provider_error(response.error());
  std::string out;
  contract::write_chat_response_json(out, *response);
  return out;
}

// tests/fixtures/gemini/encode/<case>.request.json -> <case>.body.json; the
// refuse_* cases hold the refusal's display text.
TEST(GeminiEncoderGolden, RequestsGiveTheirNativeBodies) {
  const auto cases = files_ending(fixture_dir("gemini/encode"), ".request.json");
  ASSERT_GE(cases.size(), 18u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const std::string name = name_without(path, ".request.json");
    const std::string out = encode_json(read_request(read_file(path)));
    EXPECT_EQ(name.starts_with("refuse_"), out.starts_with("error: ")) << out;
    expect_golden(path.parent_path() / (name + ".body.json"), out + "\n");
  }
}

TEST(GeminiEncoder, RefusalsAreInvalidRequestsWithTheirTexts) {
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png,AA"}]}]})",
       "invalid base64 image data URL"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","filename":"a"}]}]})",
       "Gemini file content requires file_id/file URI"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":"{} {}"}]}]})",
       nullptr},
      {R"({"model":"m","messages":[{"role":"tool","content":"x","tool_call_id":"nope"}]})",
       "Gemini tool result references unknown tool call id nope"},
      {R"({"model":"m","messages":[{"role":"function","content":"x","name":"f"}]})",
       "Gemini does not support legacy function-role messages; use tool"},
      {R"({"model":"","messages":[]})", "model must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto body = encode_gemini_request(read_request(c.request));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind(), transport::ProviderErrorKind::InvalidRequest);
    if (c.message != nullptr) {
      EXPECT_EQ(body.error().message(), c.message);
    } else {
      const std::string reader_error = json::parse("{} {}").error().to_string();
      EXPECT_EQ(body.error().message(), "tool call c1 arguments are not valid JSON: " + reader_error);
    }
  }
}

// tests/fixtures/gemini/decode/<case>.response.json -> <case>.expected.json
TEST(GeminiDecoderGolden, BodiesGiveTheirNeutralResponses) {
  const auto cases = files_ending(fixture_dir("gemini/decode"), ".response.json");
  ASSERT_GE(cases.size(), 11u);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    expect_golden(path.parent_path() / (name_without(path, ".response.json") + ".expected.json"),
                  decode_json(read_file(path)) + "\n");
  }
}

TEST(GeminiDecoder, FailuresAreTransportErrorsWithTheirTexts) {
  for (const char* text : {R"({"candidates":[]})", R"([1])"}) {
    auto r = decode_gemini_response(json::parse(text).value(), {}, kRequestModel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), transport::ProviderErrorKind::Transport);
    EXPECT_EQ(r.error().message(), "Gemini response has no candidate");
  }
  for (const char* text : {R"({"candidates":[{"content":{"parts":"x"}}]})", R"({"candidates":[7]})"}) {
    auto r = decode_gemini_response(json::parse(text).value(), {}, kRequestModel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Gemini candidate has no parts");
  }
}

TEST(GeminiDecoder, ExtensionHoldsTheWholeBodyAndReasoning) {
  const std::string text = read_file(fixture_dir("gemini/decode") / "body_thinking_function_call_signature.response.json");
  auto body = json::parse(text).value();
  const json::Value copy = body;
  auto response = decode_gemini_response(std::move(body), {}, kRequestModel);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(*response->extensions.find("gemini"), copy);
  ASSERT_NE(response->extensions.find("reasoning"), nullptr);
  EXPECT_TRUE(response->extensions.find("reasoning")->is_string());
}

TEST(GeminiFinishReason, Table) {
  using contract::FinishReasonV1;
  EXPECT_EQ(map_gemini_finish_reason("STOP"), FinishReasonV1::Stop);
  EXPECT_EQ(map_gemini_finish_reason("MAX_TOKENS"), FinishReasonV1::Length);
  for (const char* r : {"SAFETY", "BLOCKLIST", "RECITATION", "PROHIBITED_CONTENT"}) {
    EXPECT_EQ(map_gemini_finish_reason(r), FinishReasonV1::ContentFilter) << r;
  }
  for (const char* r : {"stop", "OTHER", "", "MALFORMED_FUNCTION_CALL"}) {
    EXPECT_EQ(map_gemini_finish_reason(r), FinishReasonV1::Unknown) << r;
  }
}

}  // namespace
}  // namespace korvel::codecs
