// Golden files of the tests: expected outputs kept under tests/fixtures,
// compared byte for byte with what the code under test produces. A mismatch
// fails with a line diff; KORVEL_UPDATE_GOLDEN=1 in the environment rewrites
// the expected file instead (review every rewritten file before committing
// it). Next to them, the readers of the codec goldens: neutral requests,
// encoded bodies and decoded responses as golden text, and the encode and
// decode golden tables of a family folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/contract/reader.h"
#include "korvel/contract/response.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/value.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/provider_interfaces.h"
#include "support/fixtures.h"

namespace korvel::test {


inline std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "-" expected, "+" actual, around the lines that differ (a plain
// line-by-line alignment: enough for one-document-per-line goldens).
inline std::string line_diff(const std::string& expected, const std::string& actual) {
  const auto e = split_lines(expected), a = split_lines(actual);
  std::ostringstream out;
  for (std::size_t i = 0; i < std::max(e.size(), a.size()); ++i) {
    const bool has_e = i < e.size(), has_a = i < a.size();
    if (has_e && has_a && e[i] == a[i]) continue;
    out << "line " << i + 1 << ":\n";
    if (has_e) out << "- " << e[i] << "\n";
    if (has_a) out << "+ " << a[i] << "\n";
  }
  if (out.str().empty()) out << "(only the final line end differs)\n";
  return out.str();
}

// True when KORVEL_UPDATE_GOLDEN=1: golden checks rewrite their files.
inline bool update_golden() {
  const char* update = std::getenv("KORVEL_UPDATE_GOLDEN");
  return update != nullptr && std::string_view(update) == "1";
}

inline void expect_golden(const std::filesystem::path& path, const std::string& actual) {
  if (update_golden()) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path << "; actual:\n" << actual;
  const std::string expected = read_file(path);
  EXPECT_TRUE(expected == actual) << "golden mismatch in " << path << "\n" << line_diff(expected, actual);
}

// A neutral request from fixture text; a bad fixture fails the test and
// gives an empty request.
inline contract::ChatRequestV1 read_request(std::string_view text) {
  auto r = contract::read_chat_request_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : contract::ChatRequestV1{};
}

inline std::string response_json(const contract::ChatResponseV1& response) {
  std::string out;
  contract::write_chat_response_json(out, response);
  return out;
}

// A decoder golden's response as a live call gives it: "attempts":0
// becomes the call's attempt count, with outcome "success". A golden
// without "attempts":0 fails the test and comes back unchanged.
inline std::string as_call_response(std::string golden, std::uint32_t attempts) {
  const auto at = golden.find("\"attempts\":0");
  EXPECT_NE(at, std::string::npos) << golden;
  if (at == std::string::npos) return golden;
  golden.replace(at, 12, "\"attempts\":" + std::to_string(attempts) + ",\"outcome\":\"success\"");
  return golden;
}

// A native body as golden text, or "error: " and the provider error's
// display text.
inline std::string encoded_text(const transport::ProviderResult<json::Value>& body) {
  if (!body.ok()) return "error: " + transport::format_provider_error(body.error());
  return json::to_json(*body);
}

// What a buffered call gets back for one 2xx body `text`: the usage the
// transport's `usage_family` parser reads from it, then `decode` (a family's
// buffered decoder); the neutral response's JSON or "error: " and the
// display text.
template <class Decode>
std::string decoded_text(const std::string& text, std::string_view usage_family, Decode decode,
                         std::string_view request_model) {
  auto body = json::Document::parse(text);
  if (!body.ok()) return "invalid fixture: " + body.error().to_string();
  const metering::ParsedUsage usage = metering::parse_builtin_usage(usage_family, body->root());
  auto response = decode(body->root(), usage, request_model, true);
  if (!response.ok()) return "error: " + transport::format_provider_error(response.error());
  return response_json(*response);
}

// The encoder goldens of a family folder `dir` (under the fixtures): each
// <case>.request.json encoded by `encode` (request to encoded_text) gives
// <case>.body.json, or for a refusal <case>.body.error.txt (a refusal is text,
// not JSON: it is kept apart from the JSON fixtures). The refuse_* cases and
// only they are refused. There are at least `min_cases`.
template <class Encode>
void expect_encode_goldens(std::string_view dir, std::size_t min_cases, Encode encode) {
  const auto cases = files_ending(fixture_path(dir), ".request.json");
  ASSERT_GE(cases.size(), min_cases);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const std::string name = name_without(path, ".request.json");
    const std::string out = encode(read_request(read_file(path)));
    EXPECT_EQ(name.starts_with("refuse_"), out.starts_with("error: ")) << out;
    const char* suffix = out.starts_with("error: ") ? ".body.error.txt" : ".body.json";
    expect_golden(path.parent_path() / (name + suffix), out + "\n");
  }
}

// The decoder goldens of `dir`: each <case>.response.json decoded by
// `decode` (body text to decoded_text) gives <case>.expected.json, or
// <case>.expected.error.txt for a failure. There are at least `min_cases`.
template <class Decode>
void expect_decode_goldens(std::string_view dir, std::size_t min_cases, Decode decode) {
  const auto cases = files_ending(fixture_path(dir), ".response.json");
  ASSERT_GE(cases.size(), min_cases);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const std::string out = decode(read_file(path));
    const char* suffix = out.starts_with("error: ") ? ".expected.error.txt" : ".expected.json";
    expect_golden(path.parent_path() / (name_without(path, ".response.json") + suffix), out + "\n");
  }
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
inline void expect_golden_fixture(const std::string& actual, std::string_view relative) {
  const std::string produced = actual + "\n";
  if (update_golden()) {
    std::ofstream(fixture_path(relative), std::ios::binary) << produced;
    return;
  }
  const std::string expected = read_fixture(relative);
  if (expected == produced) return;
  ADD_FAILURE() << "output differs from " << relative << " (- expected, + actual):\n"
                << line_diff(json_lines(expected), json_lines(produced));
}

}  // namespace korvel::test
