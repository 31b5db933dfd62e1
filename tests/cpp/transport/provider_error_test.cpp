/*
 * Checks how HTTP failures become ProviderError values and how those values are rendered.
 * classify_http_error maps a status and body to a kind, format_provider_error builds the one-line
 * message, and to_provider_error_v1 turns an error into the contract record that written()
 * serializes for exact JSON comparison. For a 403, only a well-formed JSON body whose error object
 * has one of the policy codes stays an upstream error; every other 403 counts as authentication.
 * Upstream excerpts are cut to 200 characters, and each line feed becomes a space.
 */
#include "korvel/transport/provider_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvel/contract/provider_error.h"

namespace korvel::transport {
namespace {

using std::nullopt;
using std::string;

// Serializes into a fresh string, so the cases compare the whole JSON text, including key order.
std::string written(const contract::ProviderErrorV1& v1) {
  std::string out;
  contract::write_provider_error_json(out, v1);
  return out;
}

// 401 and 429 keep no body or request id. Any other status keeps its status, body and request id,
// including absent or empty ones.
TEST(ClassifyHttpError, StatusRules) {
  EXPECT_EQ(classify_http_error(401, "nope", "r1"), ProviderError::authentication());
  EXPECT_EQ(classify_http_error(429, "slow down", "r1"), ProviderError::rate_limited());
  EXPECT_EQ(classify_http_error(500, "boom", "r1"), ProviderError::upstream(500, "boom", "r1"));
  EXPECT_EQ(classify_http_error(404, nullopt, nullopt), ProviderError::upstream(404, nullopt, nullopt));
  EXPECT_EQ(classify_http_error(400, "", ""), ProviderError::upstream(400, "", ""));
}

TEST(ClassifyHttpError, ForbiddenIsUpstreamOnlyForPolicyCodes) {
  // Whitespace around the JSON object is accepted.
  const string quarantined = R"( {"error":{"type":"x","code":"policy_quarantined","message":"m"}} )";
  EXPECT_EQ(classify_http_error(403, quarantined, "req-9"), ProviderError::upstream(403, quarantined, "req-9"));
  for (const char* code : {"policy_blocked", "policy_unavailable"}) {
    const string body = string(R"({"error":{"code":")") + code + R"("}})";
    EXPECT_EQ(classify_http_error(403, body, nullopt).kind(), ProviderErrorKind::Upstream) << code;
  }
  // Each body misses the policy rule in exactly one way: code case, shape of error, nesting level,
  // format, trailing bytes, code value, top-level array, or invalid UTF-8.
  const char* auth_bodies[] = {
      R"({"error":{"code":"POLICY_BLOCKED"}})",        // case differs
      R"({"error":"policy_blocked"})",                 // error is a string
      R"j({"code":"policy_blocked"})j",                  // code at the top level
      "policy_blocked",                                // plain text
      R"({"error":{"code":"policy_blocked"}} extra)",  // trailing text
      R"({"error":{"code":"other"}})",
      R"([{"error":{"code":"policy_blocked"}}])",
      "\xff{\"error\":{\"code\":\"policy_blocked\"}}",  // not UTF-8
  };
  for (const char* body : auth_bodies) {
    EXPECT_EQ(classify_http_error(403, string(body), "r"), ProviderError::authentication()) << body;
  }
  // A 403 with no body is also authentication.
  EXPECT_EQ(classify_http_error(403, nullopt, "r"), ProviderError::authentication());
}

// Whole seconds print with no fraction, and fractions drop trailing zeros: 1500 ms gives 1.5s, and
// {0, 100} gives 0.0000001s. An absent body prints no colon while an empty one prints ": ". An
// empty request id still prints its bracket. In "a\nb\r\nc" each \n becomes a space and the \r is
// kept.
TEST(FormatProviderError, EveryKind) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    ProviderError error;
    const char* text;
  };
  const Case cases[] = {
      {ProviderError::invalid_request("bad tool"), "invalid request: bad tool"},
      {ProviderError::authentication(), "auth failed (401/403)"},
      {ProviderError::rate_limited(), "rate limited (429)"},
      {ProviderError::upstream(503, nullopt, nullopt), "upstream status 503"},
      {ProviderError::upstream(503, "", nullopt), "upstream status 503: "},
      {ProviderError::upstream(500, "a\nb\r\nc", "r-1"), "upstream status 500: a b\r c [request-id: r-1]"},
      {ProviderError::upstream(502, nullopt, ""), "upstream status 502 [request-id: ]"},
      {ProviderError::transport("error sending request"), "transport error: error sending request"},
      {ProviderError::circuit_open(), "circuit open (upstream failing)"},
      {ProviderError::timeout(seconds(120)), "timed out after 120s"},
      {ProviderError::timeout(seconds(30)), "timed out after 30s"},
      {ProviderError::timeout(milliseconds(1500)), "timed out after 1.5s"},
      {ProviderError::timeout(milliseconds(1)), "timed out after 0.001s"},
      {ProviderError::timeout(ErrorDuration{90, 0}), "timed out after 90s"},
      {ProviderError::timeout(ErrorDuration{0, 0}), "timed out after 0s"},
      {ProviderError::timeout(ErrorDuration{1'000'000'000'000'000'000ULL, 0}),
       "timed out after 1000000000000000000s"},
      {ProviderError::timeout(ErrorDuration{0, 100}), "timed out after 0.0000001s"},
      {ProviderError::timeout(ErrorDuration{16'777'217, 0}), "timed out after 16777216s"},
      {ProviderError::timeout(ErrorDuration{2, 250'000'000}), "timed out after 2.25s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_provider_error(c.error), c.text);
}

// The limit counts characters: 250 ASCII bytes shrink to 200, 200 two-byte characters (400 bytes)
// survive whole, and a 4-byte character past the 200th is dropped entirely.
// collect_body_excerpt("ab\ncd", 3) shows both flattening and a custom limit.
TEST(FormatProviderError, ExcerptCountsCharactersNotBytes) {
  const string ascii(250, 'x');
  EXPECT_EQ(format_provider_error(ProviderError::upstream(500, ascii, nullopt)),
            "upstream status 500: " + string(200, 'x'));
  string multibyte;
  for (int i = 0; i < 200; ++i) multibyte += "\xc3\xa9";  // U+00E9
  EXPECT_EQ(format_provider_error(ProviderError::upstream(500, multibyte, nullopt)),
            "upstream status 500: " + multibyte);
  EXPECT_EQ(upstream_error_excerpt(multibyte + "\xf0\x9f\x98\x80"), multibyte);
  EXPECT_EQ(collect_body_excerpt("ab\ncd", 3), "ab ");
}

// Rate limit, transport, circuit open and timeout are retryable; upstream is retryable only for
// 5xx here (499 and 404 are not). Transport has no http_status. details.upstream_body appears
// whenever a body is present, even an empty one, and request_id appears only when given.
TEST(ToProviderErrorV1, Table) {
  struct Case {
    ProviderError error;
    const char* json;
  };
  const Case cases[] = {
      {ProviderError::invalid_request("x"),
       R"j({"code":"invalid_request","message":"invalid request: x","retryable":false,"http_status":400})j"},
      {ProviderError::authentication(),
       R"j({"code":"authentication_error","message":"auth failed (401/403)","retryable":false,"http_status":401})j"},
      {ProviderError::rate_limited(),
       R"j({"code":"rate_limited","message":"rate limited (429)","retryable":true,"http_status":429})j"},
      {ProviderError::transport("t"), R"j({"code":"transport_error","message":"transport error: t","retryable":true})j"},
      {ProviderError::circuit_open(),
       R"j({"code":"circuit_open","message":"circuit open (upstream failing)","retryable":true,"http_status":503})j"},
      {ProviderError::timeout(std::chrono::seconds(30)),
       R"j({"code":"timeout","message":"timed out after 30s","retryable":true,"http_status":504})j"},
      {ProviderError::upstream(499, "b", nullopt),
       R"j({"code":"upstream_error","message":"upstream status 499: b","retryable":false,"http_status":499,"details":{"upstream_body":"b"}})j"},
      {ProviderError::upstream(500, nullopt, nullopt),
       R"j({"code":"upstream_error","message":"upstream status 500","retryable":true,"http_status":500})j"},
      {ProviderError::upstream(503, nullopt, "r"),
       R"j({"code":"upstream_error","message":"upstream status 503 [request-id: r]","retryable":true,"http_status":503,"request_id":"r"})j"},
      {ProviderError::upstream(404, "", nullopt),
       R"j({"code":"upstream_error","message":"upstream status 404: ","retryable":false,"http_status":404,"details":{"upstream_body":""}})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(to_provider_error_v1(c.error)), c.json);
}

// The message carries only the 200-character excerpt plus the request id, while details keep the
// full body; the second argument supplies provider.
TEST(ToProviderErrorV1, PolicyBlockKeepsWholeBodyAndRequestId) {
  const string body = R"({"error":{"code":"policy_quarantined","message":"held)" + string(250, 'q') + "\"}}";
  const auto v1 = to_provider_error_v1(classify_http_error(403, body, "req-7"), "anthropic");
  EXPECT_EQ(v1.code, "upstream_error");
  EXPECT_EQ(v1.http_status, 403);
  EXPECT_FALSE(v1.retryable);
  EXPECT_EQ(v1.request_id, "req-7");
  EXPECT_EQ(v1.provider, "anthropic");
  EXPECT_EQ(v1.message, "upstream status 403: " + body.substr(0, 200) + " [request-id: req-7]");
  ASSERT_NE(v1.details.find("upstream_body"), nullptr);
  EXPECT_EQ(*v1.details.find("upstream_body"), json::Value(body));
}

// A plain 403 is reported with http_status 401, not 403.
TEST(ToProviderErrorV1, ForbiddenWithoutPolicyCodeReadsAsAuthentication) {
  const auto v1 = to_provider_error_v1(classify_http_error(403, "forbidden", "req-1"));
  EXPECT_EQ(written(v1),
            R"j({"code":"authentication_error","message":"auth failed (401/403)","retryable":false,"http_status":401})j");
}

// Body and request id are discarded for both statuses, and provider stays absent when none is
// passed.
TEST(ToProviderErrorV1, AuthAndRateLimitDropBodyAndRequestId) {
  for (std::uint16_t status : {401, 429}) {
    const auto v1 = to_provider_error_v1(classify_http_error(status, "body", "req"));
    EXPECT_FALSE(v1.request_id.has_value());
    EXPECT_TRUE(v1.details.empty());
    EXPECT_FALSE(v1.provider.has_value());
  }
}

// Flattening applies to the message only; details.upstream_body keeps the raw bytes.
TEST(ToProviderErrorV1, LineFeedsOnlyInTheMessage) {
  const string body = "one\ntwo\r\nthree";
  const auto v1 = to_provider_error_v1(ProviderError::upstream(500, body, nullopt));
  EXPECT_EQ(v1.message, "upstream status 500: one two\r three");
  EXPECT_EQ(*v1.details.find("upstream_body"), json::Value(body));
}

}  // namespace
}  // namespace korvel::transport
