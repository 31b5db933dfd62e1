#include "korvel/contract/provider_error.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvel::contract {
namespace {

std::string written(const ProviderErrorV1& error) {
  std::string out = json::new_document_buffer();
  write_provider_error_json(out, error);
  return out;
}

TEST(WriteProviderError, OnlyRequiredFieldsGiveThreeKeys) {
  ProviderErrorV1 error{.code = "transport_error", .message = "connection reset", .retryable = true};
  EXPECT_EQ(written(error), R"({"code":"transport_error","message":"connection reset","retryable":true})");
}

TEST(WriteProviderError, EveryFieldInDeclarationOrder) {
  ProviderErrorV1 error{.code = "upstream_error",
                        .message = "bad gateway",
                        .retryable = false,
                        .http_status = 502,
                        .provider = "openai",
                        .request_id = "req-1",
                        .details = {}};
  error.details.set("upstream_body", json::Value("{\"error\":\"x\"}"));
  error.details.set("a", json::Value::from_u64(1));
  EXPECT_EQ(written(error),
            R"({"code":"upstream_error","message":"bad gateway","retryable":false,"http_status":502,)"
            R"("provider":"openai","request_id":"req-1","details":{"a":1,"upstream_body":"{\"error\":\"x\"}"}})");
}

TEST(WriteProviderError, PresentZeroAndEmptyValuesAreWrittenEmptyDetailsAreNot) {
  struct Case {
    ProviderErrorV1 error;
    std::string_view json;
  } cases[] = {
      {{.code = "c", .message = "", .retryable = false, .http_status = 0},
       R"({"code":"c","message":"","retryable":false,"http_status":0})"},
      {{.code = "c", .message = "m", .retryable = false, .provider = ""},
       R"({"code":"c","message":"m","retryable":false,"provider":""})"},
      {{.code = "c", .message = "m", .retryable = false, .request_id = "r"},
       R"({"code":"c","message":"m","retryable":false,"request_id":"r"})"},
      {{.code = "c", .message = "m", .retryable = false, .details = json::Object{}},
       R"({"code":"c","message":"m","retryable":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.error), c.json);
}

TEST(WriteProviderError, MessageWithNewlineAndQuoteStaysOneLine) {
  ProviderErrorV1 error{.code = "invalid_request", .message = "line1\nsaid \"no\"", .retryable = false};
  const std::string out = written(error);
  EXPECT_EQ(out, R"({"code":"invalid_request","message":"line1\nsaid \"no\"","retryable":false})");
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(WriteProviderError, DetailsKeysInByteOrderAtEveryDepth) {
  ProviderErrorV1 error{.code = "c", .message = "m", .retryable = false};
  error.details.set("\xc3\xa9", json::Value::from_u64(4));  // é: a lead byte above every ASCII key
  error.details.set("z",
                    json::Value(json::Object{{"b", json::Value::from_f64(100.0)}, {"a", json::Value::from_i64(-3)}}));
  error.details.set("Z", json::Value(json::Array{json::Value::from_f64(std::numeric_limits<double>::quiet_NaN())}));
  error.details.set("a", nullptr);
  error.details.set("ab", json::Value(false));
  EXPECT_EQ(written(error), "{\"code\":\"c\",\"message\":\"m\",\"retryable\":false,\"details\":{\"Z\":[null],"
                            "\"a\":null,\"ab\":false,\"z\":{\"a\":-3,\"b\":100.0},\"\xc3\xa9\":4}}");
}

TEST(WriteProviderError, StringsEscapedByteByByte) {
  struct Case {
    std::string message;
    std::string_view json_message;
  } cases[] = {
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0one\x01us\x1f", 11), R"("nul\u0000one\u0001us\u001f")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"\xe2\x80\xa8 \xc3\xa9", "\"\xe2\x80\xa8 \xc3\xa9\""},
      {"back\\slash", R"("back\\slash")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written({.code = "c", .message = c.message, .retryable = true}),
              R"({"code":"c","message":)" + std::string(c.json_message) + R"(,"retryable":true})");
  }
}

TEST(WriteProviderError, LargestStatusAndAppendToBuffer) {
  std::string out = "x";
  write_provider_error_json(out, {.code = "upstream_error", .message = "m", .retryable = true, .http_status = 65535});
  EXPECT_EQ(out, R"(x{"code":"upstream_error","message":"m","retryable":true,"http_status":65535})");
}

TEST(WriteProviderError, EntryWriterNestsTheObject) {
  std::string out;
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "event", "error");
  write_entry_provider_error(obj, "error", {.code = "timeout", .message = "t", .retryable = true});
  obj.close();
  EXPECT_EQ(out, R"({"event":"error","error":{"code":"timeout","message":"t","retryable":true}})");
}

}  // namespace
}  // namespace korvel::contract
