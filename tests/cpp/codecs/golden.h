// Golden files of the codec tests: expected outputs kept under
// tests/fixtures/chat/, compared byte for byte. A mismatch fails with a line
// diff; KORVEL_UPDATE_GOLDEN=1 rewrites the expected file instead (review
// the change before committing it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

inline void expect_golden(const std::filesystem::path& path, const std::string& actual) {
  const char* update = std::getenv("KORVEL_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden file " << path << "; actual:\n" << actual;
  const std::string expected = read_file(path);
  EXPECT_TRUE(expected == actual) << "golden mismatch in " << path << "\n" << line_diff(expected, actual);
}

}  // namespace korvel::codecs::testing
