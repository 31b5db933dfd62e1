// Golden files of the codec tests: expected outputs kept under
// tests/fixtures/chat/, compared byte for byte. A mismatch fails with a line
// diff; KORVEL_UPDATE_GOLDEN=1 rewrites the expected file instead (review
// the change before committing it).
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
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/wire.h"

namespace korvel::codecs::testing {

inline std::filesystem::path fixture_dir(std::string_view sub) {
  return std::filesystem::path(KORVEL_TEST_FIXTURES) / std::string(sub);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files of `dir` whose names end in `suffix`, sorted.
inline std::vector<std::filesystem::path> files_ending(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(suffix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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

// `path`'s file name without `suffix` (which it ends in).
inline std::string name_without(const std::filesystem::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  name.resize(name.size() - suffix.size());
  return name;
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
  const auto cases = files_ending(fixture_dir(dir), ".request.json");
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
  const auto cases = files_ending(fixture_dir(dir), ".response.json");
  ASSERT_GE(cases.size(), min_cases);
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    const std::string out = decode(read_file(path));
    const char* suffix = out.starts_with("error: ") ? ".expected.error.txt" : ".expected.json";
    expect_golden(path.parent_path() / (name_without(path, ".response.json") + suffix), out + "\n");
  }
}

}  // namespace korvel::codecs::testing
