// Helpers for the usage-parser and cache-read tests: JSON documents from
// text, fixture files, and a log sink that records the warnings a parser
// emits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/base/log.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/value.h"
#include "support/fixtures.h"

namespace korvel::metering::testing {

inline json::Value parse_json(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << "bad test JSON: " << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : json::Value();
}

// A document that keeps its own copy of `text`.
inline json::Document read_json(std::string_view text) {
  auto r = json::Document::adopt(std::string(text));
  EXPECT_TRUE(r.ok()) << "bad test JSON: " << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : json::Document();
}

using ::korvel::test::read_fixture;

inline json::Document fixture_json(std::string_view relative) { return read_json(read_fixture(relative)); }

// One payload per non-empty line.
inline std::vector<json::Document> fixture_chunks(std::string_view relative) {
  std::vector<json::Document> out;
  std::istringstream lines(read_fixture(relative));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    out.push_back(read_json(line));
  }
  return out;
}

// A copied log event: everything owned, fields in emission order.
struct CapturedField {
  std::string name;
  log::FieldValue value;
  friend bool operator==(const CapturedField&, const CapturedField&) = default;
};

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;
  friend bool operator==(const CapturedEvent&, const CapturedEvent&) = default;
};

inline void PrintTo(const CapturedEvent& e, std::ostream* os) {
  *os << log::level_name(e.level) << " " << e.target << " \"" << e.message << "\" {";
  for (const auto& f : e.fields) {
    *os << f.name << "=";
    std::visit([os](const auto& v) { *os << v; }, f.value);
    *os << ";";
  }
  *os << "}";
}

// Installs a recording sink for its lifetime; removes it afterwards.
class LogCapture {
 public:
  LogCapture() {
    log::set_log_sink([this](const log::Event& e) {
      CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) c.fields.push_back({std::string(f.name), f.value});
      events_.push_back(std::move(c));
    });
  }
  ~LogCapture() { log::set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<CapturedEvent>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  std::vector<CapturedEvent> events_;
};

}  // namespace korvel::metering::testing
