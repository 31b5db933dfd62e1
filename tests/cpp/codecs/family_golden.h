// Golden-file support for the family codec tests, on golden.h: fixtures under
// tests/fixtures/<family>/, byte-for-byte comparison of produced text with an
// expected file, and a line diff of the two (JSON shown one member per line)
// when they differ.
//
// KORVEL_UPDATE_GOLDEN=1 in the environment rewrites the expected files
// instead of comparing; every rewritten file must be checked by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "golden.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/value.h"
#include "korvel/json/writer.h"

namespace korvel::codecs::family_testing {

inline std::string fixture_path(std::string_view relative) {
  return std::string(KORVEL_TEST_FIXTURES) + "/" + std::string(relative);
}

inline std::string read_fixture(std::string_view relative) {
  std::ifstream in(fixture_path(relative), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << fixture_path(relative);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A golden file's text without the line feed that expect_golden adds.
inline std::string golden_text(std::string_view relative) {
  std::string text = read_fixture(relative);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline json::Value parse_json(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << "bad test JSON: " << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : json::Value();
}

inline json::Value fixture_json(std::string_view relative) { return parse_json(read_fixture(relative)); }

// A test JSON text read into a document that keeps its own copy of the text,
// as the transport hands bodies to the decoders.
inline json::Document parse_document(std::string_view text) {
  auto r = json::Document::adopt(std::string(text));
  EXPECT_TRUE(r.ok()) << "bad test JSON: " << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : json::Document();
}

inline json::Document fixture_document(std::string_view relative) { return parse_document(read_fixture(relative)); }

// The body an encoder golden holds, with the endpoint's "stream" member.
inline std::string body_with_stream(std::string_view relative, bool stream) {
  json::Value body = fixture_json(relative);
  body.as_object()->set("stream", json::Value(stream));
  return json::to_json(body);
}

// Splits compact JSON text into one line per member or element, so that a
// diff points at the member that differs. Strings are kept whole.
inline std::vector<std::string> json_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  int depth = 0;
  bool in_string = false;
  auto flush = [&] {
    if (!line.empty()) lines.push_back(std::string(static_cast<std::size_t>(depth) * 2, ' ') + line);
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      line.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        line.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      line.push_back(c);
    } else if (c == '{' || c == '[') {
      line.push_back(c);
      flush();
      ++depth;
    } else if (c == '}' || c == ']') {
      flush();
      --depth;
      line.push_back(c);
    } else if (c == ',') {
      line.push_back(c);
      flush();
    } else if (c == '\n') {
      flush();
    } else {
      line.push_back(c);
    }
  }
  flush();
  return lines;
}

// A unified-style line diff ("-" expected, "+" actual) by longest common
// subsequence; fixtures are small.
inline std::string line_diff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> lcs(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out += "  " + a[i] + "\n";
      ++i, ++j;
    } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      out += "+ " + b[j++] + "\n";
    } else {
      out += "- " + a[i++] + "\n";
    }
  }
  return out;
}

// Compares `actual` plus one line feed with the expected file byte for byte.
inline void expect_golden(const std::string& actual, std::string_view relative) {
  const std::string produced = actual + "\n";
  if (testing::update_golden()) {
    std::ofstream(fixture_path(relative), std::ios::binary) << produced;
    return;
  }
  const std::string expected = read_fixture(relative);
  if (expected == produced) return;
  ADD_FAILURE() << "output differs from " << relative << " (- expected, + actual):\n"
                << line_diff(json_lines(expected), json_lines(produced));
}

}  // namespace korvel::codecs::family_testing
