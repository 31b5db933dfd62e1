// Reading the files under tests/fixtures, for tests, fuzz targets and
// benchmarks alike (no test framework needed). KORVEL_TEST_FIXTURES is the
// folder's absolute path, set by the korvel_test_support library.
//
// Each provider family (openai_chat, openai_responses, anthropic, gemini,
// cohere, ollama) has one folder with the same three parts, named by case:
//   encode/  <case>.request.json, the neutral request, and what the encoder
//            makes of it: <case>.body.json, or <case>.body.error.txt when it
//            refuses (Responses: <case>.plain.json and <case>.codex.json);
//   decode/  <case>.response.json, a 2xx body, and the decoder's
//            <case>.expected.json, or <case>.expected.error.txt; a recorded
//            error body (non-2xx) is <case>.error.json;
//   stream/  the stream as sent, <case>.sse or <case>.ndjson, or recorded one
//            payload per line to be framed, <case>.chunks.jsonl (a lone
//            chunk: <case>.chunk.json), and the decoder's <case>.events.jsonl
//            (Anthropic also <case>.per_event.events.jsonl, decoded one SSE
//            event per chunk; Responses also <case>.folded.json).
// A recorded input has its provenance beside it in <case>.source.txt.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

// `relative` (a path under tests/fixtures) as an absolute path.
inline std::filesystem::path fixture_path(std::string_view relative) {
  return std::filesystem::path(KORVEL_TEST_FIXTURES) / std::string(relative);
}

// The bytes of `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bytes of a fixture. A missing one throws, so that the test reading it
// fails with the path rather than comparing against nothing.
inline std::string read_fixture(std::string_view relative) {
  const std::filesystem::path path = fixture_path(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) throw std::runtime_error("missing fixture " + path.string());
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

// `path`'s file name without `suffix` (which it ends in).
inline std::string name_without(const std::filesystem::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  name.resize(name.size() - suffix.size());
  return name;
}

}  // namespace korvel::test
