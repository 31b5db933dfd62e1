/*
 * Checks read_selected_json against json::parse for the selection kSelect. It must keep only the
 * listed top-level keys, each built as its JsonSelect says, and accept and reject exactly the
 * texts parse does. It must also agree with parse on recorded stream payloads. compact serialises
 * a value so selections compare as strings.
 */
#include "korvel/transport/select_json.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/json/writer.h"
#include "recorded_streams.h"

namespace korvel::transport {
namespace {

using Build = JsonSelect::Build;

constexpr JsonSelect kUsage[] = {{"usage"}};
// The cases show how each key is built. With nonempty, choices keeps an array's length but nulls
// its elements, so [{...}] becomes [null]. With members and kUsage, response keeps only its usage
// member. Either key keeps a value of another type as is, and usage is copied whole.
constexpr JsonSelect kSelect[] = {{"choices", Build::nonempty}, {"response", Build::members, kUsage}, {"usage"}};

std::string compact(const json::Value& v) {
  std::string out;
  json::write_value(out, v);
  return out;
}

TEST(ReadSelectedJson, BuildsOnlyTheSelectedPaths) {
  struct Case {
    std::string text;
    std::string selected;
  };
  // Unselected keys such as id and type vanish. With duplicate keys the last wins outright, so the
  // second response yields {} rather than a merge. Non-object texts come back whole, trimmed.
  const Case cases[] = {
      {R"({"id":"x","choices":[{"delta":{"content":"hi"}}],"usage":null})", R"({"choices":[null],"usage":null})"},
      {R"({"choices":[],"usage":{"a":1}})", R"({"choices":[],"usage":{"a":1}})"},
      {R"({"choices":"odd"})", R"({"choices":"odd"})"},
      {R"({"response":{"id":"r","output":[1,2],"usage":{"b":2}},"type":"t"})", R"({"response":{"usage":{"b":2}}})"},
      {R"({"response":"text"})", R"({"response":"text"})"},
      {R"({"usage":1,"usage":2})", R"({"usage":2})"},
      {R"({"response":{"usage":1},"response":{"x":0}})", R"({"response":{}})"},
      {"[1,2]", "[1,2]"},
      {" 42 ", "42"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto v = read_selected_json(c.text, kSelect);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(compact(*v), c.selected) << c.text;
  }
}

TEST(ReadSelectedJson, RejectsExactlyWhatParseRejects) {
  // The deep texts sit at 126 and 127 nested arrays, including one under a selected key and one
  // inside choices. Only agreement with parse is asserted.
  std::string deep_ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  std::string deep_bad = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string deep_selected_bad = "{\"usage\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string texts[] = {
      R"({"a":1} x)", R"({"a":})", R"({"a":1,})", R"({"choices":[1,]})", R"({"response":{"usage":}})", "{",
      R"({"a":1e999})", R"({"a":-})", R"({"a":"\x"})", "", "  ", R"({"a":[1 2]})", deep_ok, deep_bad,
      deep_selected_bad, R"({"choices":[)" + std::string(126, '[') + std::string(126, ']') + "]}",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(read_selected_json(text, kSelect).ok(), json::parse(text).ok()) << text;
  }
}

TEST(ReadSelectedJson, RecordedPayloadsReadAsParseReadsThem) {
  for (const auto& rec : testing::recorded_streams()) {
    std::size_t at = 0;
    while (at < rec.body.size()) {
      std::size_t end = rec.body.find('\n', at);
      if (end == std::string::npos) end = rec.body.size();
      std::string line = rec.body.substr(at, end - at);
      at = end + 1;
      if (line.rfind("data:", 0) == 0) line = line.substr(5);
      auto full = json::parse(line);
      auto selected = read_selected_json(line, kSelect);
      ASSERT_EQ(selected.ok(), full.ok()) << rec.name << ": " << line;
      if (!full.ok() || !full->is_object()) continue;
      // Presence must match for every selected key, but values are compared only for whole keys,
      // since the other builds cut them down.
      for (const JsonSelect& s : kSelect) {
        const json::Value* f = full->get(s.key);
        const json::Value* g = selected->get(s.key);
        ASSERT_EQ(f == nullptr, g == nullptr) << line;
        if (f != nullptr && s.build == Build::whole) {
          EXPECT_EQ(*f, *g) << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvel::transport
