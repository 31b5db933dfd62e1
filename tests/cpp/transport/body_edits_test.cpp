// Body and header edits of the family endpoints, compared as wire bytes.
#include "korvel/transport/body_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace korvel::transport {
namespace {

// Parses a fixture row; a parse failure is reported as a test failure that names the text.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return std::move(v).value();
}

TEST(BodyEdits, StreamMember) {
  struct Row {
    std::string in;
    bool stream;
    std::string want;
  };
  // set_stream_member writes stream only on objects and leaves arrays and strings unchanged.
  // Output lists members in key order, so an added stream comes before "z" and a rewritten one
  // after "a".
  const std::vector<Row> rows = {
      {R"({"stream":true,"a":1})", false, R"({"a":1,"stream":false})"},
      {R"({"stream":false})", true, R"({"stream":true})"},
      {R"({"z":1})", true, R"({"stream":true,"z":1})"},
      {R"([1])", true, R"([1])"},
      {R"("s")", false, R"("s")"},
  };
  for (const auto& row : rows) {
    auto body = parse(row.in);
    set_stream_member(body, row.stream);
    EXPECT_EQ(json::to_json(body), row.want) << row.in;
  }
}

TEST(BodyEdits, ChatStreamMembers) {
  struct Row {
    std::string in;
    std::string want;
  };
  // Forces stream and stream_options.include_usage to true and keeps other stream_options members.
  // A null or non-object stream_options is replaced with a new object, and include_usage false is
  // overwritten. A top-level array is left alone, objects inside it included.
  const std::vector<Row> rows = {
      {R"({"messages":[],"model":"m","stream_options":{"x":1}})",
       R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {R"({"stream_options":null})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":"yes","stream":"yes"})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream_options":{"include_usage":false}})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"([{"stream":false}])", R"([{"stream":false}])"},
  };
  for (const auto& row : rows) {
    auto body = parse(row.in);
    set_chat_stream_members(body);
    EXPECT_EQ(json::to_json(body), row.want) << row.in;
  }
}

std::vector<http::HeaderMap::Entry> entries(const http::HeaderMap& m) { return m.entries(); }

TEST(SessionHeader, Table) {
  constexpr std::string_view kName = "x-dunmere-session-id";
  struct Row {
    std::optional<std::string_view> header;
    std::optional<std::string> session;
    std::vector<http::HeaderMap::Entry> before;
    std::vector<http::HeaderMap::Entry> want;
  };
  // The session is trimmed, each control character becomes '-', and inner spaces stay. A blank or
  // absent session keeps any existing header. A new value replaces an existing header of any
  // letter case under the configured lowercase name. No header name, or one with a space, adds
  // nothing.
  const std::vector<Row> rows = {
      {kName, "  s-1  ", {}, {{"x-dunmere-session-id", "s-1"}}},
      {kName, " s\x07 1 ", {}, {{"x-dunmere-session-id", "s- 1"}}},
      {kName, "a\nb\tc", {}, {{"x-dunmere-session-id", "a-b-c"}}},
      {kName, "   ", {{"X-Dunmere-Session-Id", "call"}}, {{"X-Dunmere-Session-Id", "call"}}},
      {kName, std::nullopt, {{"x-dunmere-session-id", "call"}}, {{"x-dunmere-session-id", "call"}}},
      {kName, "s", {{"a", "1"}, {"X-Dunmere-Session-Id", "call"}}, {{"a", "1"}, {"x-dunmere-session-id", "s"}}},
      {std::nullopt, "s", {{"a", "1"}}, {{"a", "1"}}},
      {"bad name", "s", {}, {}},
  };
  for (const auto& row : rows) {
    http::HeaderMap map;
    for (const auto& [k, v] : row.before) map.append(k, v);
    apply_session_header(map, row.header, row.session);
    EXPECT_EQ(entries(map), row.want) << (row.session ? *row.session : "<none>");
  }
}

}  // namespace
}  // namespace korvel::transport
