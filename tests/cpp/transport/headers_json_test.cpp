/*
 * Checks parse_headers_json, which turns optional JSON text holding an object of string pairs into
 * a HeaderMap with lowercased names. Absent text or an empty object gives an empty map, accepted
 * maps keep document order, and each rejected input maps to one message from msg. The entry limit
 * is tested with one 65535-byte name plus kMaxHeaderEntries minus one further names.
 */
#include "korvel/transport/headers_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/transport/messages.h"

namespace korvel::transport {
namespace {

using Entries = std::vector<http::HeaderMap::Entry>;

// Names are lowercased, including the letters among the token characters, while values keep their
// tab and the decoded é as UTF-8 bytes.
TEST(ParseHeadersJson, AcceptedMapsKeepDocumentOrderAndTheRightValue) {
  struct Case {
    std::optional<std::string> text;
    Entries entries;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {" {} \n", {}},
      {R"({"X-Trace":"a","Accept":"b"})", {{"x-trace", "a"}, {"accept", "b"}}},
      // A repeated key keeps its first place and its last value; names that
      // fold to one keep the later pair's value.
      {R"({"a":"1","b":"2","a":"3"})", {{"a", "3"}, {"b", "2"}}},
      {R"({"X-A":"1","x-a":"2","X-A":"3","b":"kept"})", {{"x-a", "2"}, {"b", "kept"}}},
      {R"({"!#$%&'*+-.^_`|~09AZaz":"tab\there caf\u00e9"})", {{"!#$%&'*+-.^_`|~09azaz", "tab\there caf\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    auto headers = parse_headers_json(c.text);
    ASSERT_TRUE(headers.ok()) << c.text.value_or("<absent>") << ": " << headers.error();
    EXPECT_EQ(headers->entries(), c.entries) << c.text.value_or("<absent>");
  }
}

// Pairs are checked in document order, and within a pair the name comes before the value. So a NUL
// value ahead of a bad name reports the value, and a bad name with a NUL value reports the name. A
// 65536-byte name is refused, while non-string values, trailing text, a lone surrogate and a bad
// escape all get the not-a-map prefix.
TEST(ParseHeadersJson, TheFirstBadPairGivesItsMessage) {
  const std::string not_a_map(msg::kHeadersNotStringMap);
  const std::pair<std::string, std::string> cases[] = {
      {"[]", not_a_map + "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"bad name":"v"})", std::string(msg::kInvalidHeaderName)},
      {R"({"":"v"})", std::string(msg::kInvalidHeaderName)},
      {R"({"x-\u00e9":"v"})", std::string(msg::kInvalidHeaderName)},
      {R"({"x":"a\r\nInjected: 1"})", std::string(msg::kInvalidHeaderValue)},
      {R"({"x":"\u007f"})", std::string(msg::kInvalidHeaderValue)},
      {R"({"x":"\u0000","bad name":"v"})", std::string(msg::kInvalidHeaderValue)},
      {R"({"bad name":"\u0000"})", std::string(msg::kInvalidHeaderName)},
      {"{\"" + std::string(65536, 'a') + "\":\"v\"}", std::string(msg::kInvalidHeaderName)},
  };
  for (const auto& [text, message] : cases) {
    auto headers = parse_headers_json(text);
    ASSERT_FALSE(headers.ok()) << text;
    EXPECT_EQ(headers.error(), message) << text.substr(0, 80);
  }
  for (const char* text : {R"({"x":1})", R"({"x":null})", R"({"x":"y"} z)", R"({"x":"\ud800"})", R"({"x":"\u00zz"})"}) {
    auto headers = parse_headers_json(text);
    ASSERT_FALSE(headers.ok()) << text;
    EXPECT_TRUE(headers.error().starts_with(not_a_map)) << headers.error();
  }
}

// H1 folds onto the existing h1, so it replaces that value without adding an entry, while one more
// new name goes past the limit.
TEST(ParseHeadersJson, HoldsAtMostTheLimitOfDistinctNames) {
  std::string text = "{\"" + std::string(65535, 'a') + "\":\"\"";
  for (std::size_t i = 1; i < kMaxHeaderEntries; ++i) text += ",\"h" + std::to_string(i) + "\":\"\"";
  auto full = parse_headers_json(text + ",\"H1\":\"again\"}");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->size(), kMaxHeaderEntries);
  EXPECT_EQ(full->get("h1"), "again");
  auto over = parse_headers_json(text + ",\"one-more\":\"\"}");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), msg::kTooManyHeaders);
}

}  // namespace
}  // namespace korvel::transport
