/*
 * Tests that write_provider_error_json and write_entry_provider_error produce the exact JSON of a
 * ProviderErrorV1. code, message and retryable are written every time. http_status, provider and
 * request_id appear only when set, even if zero or empty, and details appears only when it has
 * entries, with its keys sorted. The last cases check that the writer appends to an existing
 * buffer and that the entry writer nests the object inside an open ObjectWriter.
 */
#include "korvel/contract/provider_error.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvel::contract {
namespace {

// Runs the plain writer into a fresh document buffer, so the expected literals start at the
// opening brace.
std::string written(const ProviderErrorV1& error) {
  std::string out = json::new_document_buffer();
  write_provider_error_json(out, error);
  return out;
}

TEST(WriteProviderError, OnlyRequiredFieldsGiveThreeKeys) {
  ProviderErrorV1 error{.code = "transport_error", .message = "connection reset", .retryable = true};
  EXPECT_EQ(written(error), R"({"code":"transport_error","message":"connection reset","retryable":true})");
}

// details was filled with "upstream_body" before "a", but it is written key-sorted. The embedded
// JSON text stays a string value, with its quotes escaped.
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

// Presence decides output: http_status 0 and an empty provider are written. A details map that is
// set but empty leaves no key.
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

// The newline inside the message is escaped as \n, so the whole document stays on one physical
// line.
TEST(WriteProviderError, MessageWithNewlineAndQuoteStaysOneLine) {
  ProviderErrorV1 error{.code = "invalid_request", .message = "line1\nsaid \"no\"", .retryable = false};
  const std::string out = written(error);
  EXPECT_EQ(out, R"({"code":"invalid_request","message":"line1\nsaid \"no\"","retryable":false})");
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

// 65535 is written in full, after the "x" already in the buffer.
TEST(WriteProviderError, LargestStatusAndAppendToBuffer) {
  std::string out = "x";
  write_provider_error_json(out, {.code = "upstream_error", .message = "m", .retryable = true, .http_status = 65535});
  EXPECT_EQ(out, R"(x{"code":"upstream_error","message":"m","retryable":true,"http_status":65535})");
}

// write_entry_provider_error adds a keyed member to an open ObjectWriter, and close() writes the
// final brace.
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
