// Readers borrow their working buffers from the thread: a reader opened while
// another is alive on the same thread works with its own, a finished reader
// hands them back cleared, and threads never share them. Every read must
// give the result a reader with fresh buffers gives.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace korvel::json {
namespace {

// A document's result as one comparable text: its compact form, or its error.
std::string outcome(const ReadResult<Value>& r) { return r.ok() ? to_json(*r) : "error: " + r.error().to_string(); }

std::string parse_outcome(std::string_view text) { return outcome(parse(text)); }

// Documents that fill every buffer: escaped strings (scratch), arrays
// (elements), objects with keys out of order and repeated (members, order),
// and faults deep inside open containers that leave them half full.
const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> d = {
        R"({"b":[1,2,{"y":"e\u00e9","x":[true,null]}],"a":"q\"\\","b":-0})",
        R"([[1,[2,[3,[4,"\ud83d\ude00"]]]],{"k\n":{"j":{"i":1.5}}}])",
        R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10})",
        R"([1,2,3,[4,5,{"a":1,"b":[6,7,"\x)",  // fails with every stack in use
        R"({"a":[1,2,{"b":{"c":[1,2,3,)",     // fails at the end of the text
        R"("only a string with an escape\t")",
        "[]",
    };
    std::string wide = "[";
    for (int i = 0; i < 5000; ++i) wide += (i ? ",\"s\\n" : "\"s\\n") + std::to_string(i) + "\"";
    wide += "]";
    d.push_back(wide);  // grows the buffers past what a thread keeps
    std::string members = "{";
    for (int i = 4999; i >= 0; --i)
      members += (i != 4999 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    members += "}";
    d.push_back(members);
    return d;
  }();
  return docs;
}

// The outcomes of the documents, each read on a new thread, whose buffers
// start empty.
std::vector<std::string> fresh_outcomes() {
  std::vector<std::string> out;
  for (const std::string& doc : documents()) {
    std::string result;
    std::thread([&] { result = parse_outcome(doc); }).join();
    out.push_back(std::move(result));
  }
  return out;
}

TEST(ReaderBuffers, ReadsInARowOnOneThreadGiveTheFreshResults) {
  const std::vector<std::string> expected = fresh_outcomes();
  EXPECT_EQ(expected[3], "error: invalid escape at line 1 column 31");
  EXPECT_EQ(expected[4], "error: EOF while parsing a value at line 1 column 27");
  // Every order of neighbours: each document after each other one, twice.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t before = 0; before < documents().size(); ++before) {
      for (std::size_t i = 0; i < documents().size(); ++i) {
        (void)parse(documents()[before]);
        EXPECT_EQ(parse_outcome(documents()[i]), expected[i]) << "after document " << before;
      }
    }
  }
}

TEST(ReaderBuffers, AReaderOpenedInsideAnotherWorksWithItsOwn) {
  const std::vector<std::string> expected = fresh_outcomes();
  // The outer reader holds the thread's buffers, with a decoded string in
  // its scratch buffer, while whole documents are read beside it.
  const std::string outer_text = R"(["esc\u00e9aped\n", {"b":[1,"x\ty"],"a":2}])";
  TextReader outer(outer_text);
  ASSERT_EQ(outer.skip_ws(), '[');
  ASSERT_TRUE(outer.enter().ok());
  outer.bump();
  bool first = true;
  ASSERT_TRUE(*outer.next_element(first));
  auto decoded = outer.read_string();
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(*decoded, "esc\xC3\xA9" "aped\n");
  for (std::size_t i = 0; i < documents().size(); ++i) {
    EXPECT_EQ(parse_outcome(documents()[i]), expected[i]);
    // A reader nested inside a nested one.
    TextReader middle(R"("m\u0069ddle")");
    auto m = middle.read_string();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(parse_outcome(documents()[i]), expected[i]);
    EXPECT_EQ(*m, "middle");
  }
  // The outer reader's view and its remaining text are untouched.
  EXPECT_EQ(*decoded, "esc\xC3\xA9" "aped\n");
  ASSERT_TRUE(*outer.next_element(first));
  auto rest = outer.read_value();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(to_json(*rest), R"({"a":2,"b":[1,"x\ty"]})");
  ASSERT_FALSE(*outer.next_element(first));
}

TEST(ReaderBuffers, ThreadsNeverShareThem) {
  const std::vector<std::string> expected = fresh_outcomes();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < documents().size(); ++k) {
          // Each thread walks the documents from its own starting point.
          const std::size_t i = (k + static_cast<std::size_t>(t) * 3) % documents().size();
          TextReader held(R"("h\u00e9ld")");
          const auto view = held.read_string();
          const std::string got = parse_outcome(documents()[i]);
          if (got != expected[i]) mismatches[t].push_back("document " + std::to_string(i) + ": " + got);
          if (!view.ok() || *view != "h\xC3\xA9ld") mismatches[t].push_back("held view changed");
          if (parse_outcome(documents()[i]) != expected[i]) mismatches[t].push_back("document " + std::to_string(i));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], std::vector<std::string>{}) << "thread " << t;
}

}  // namespace
}  // namespace korvel::json
