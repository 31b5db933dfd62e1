/*
 * Tests the borrowed-text JSON document against the owning value tree that parse builds. Strings
 * without escapes point straight into the input, while escaped ones are decoded elsewhere. Objects
 * keep members in text order for iteration, but lookup and writing use the last value of each key,
 * in sorted key order. Objects larger than Element::kLinearLookup are searched through a sorted
 * index. Differential tests feed random, large, fixture and damaged texts to both readers and
 * require the same value, written text or fault. The answer readers replace lone surrogate escapes
 * and invalid UTF-8, matching utf8_lossy followed by parse_answer.
 */
#include "korvel/json/document.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/base/strings.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "support/fixtures.h"

namespace korvel::json {
namespace {

// Reports the parse fault together with its text, so a failing case names its input.
Document read(std::string_view text) {
  auto d = Document::parse(text);
  EXPECT_TRUE(d.ok()) << text << ": " << (d.ok() ? "" : d.error().to_string());
  return std::move(d).value();
}

TEST(Document, PlainStringsPointIntoTheTextAndEscapedOnesAreDecoded) {
  const std::string text = R"(["plain","esc\"aped\u00e9"])";
  const Document doc = read(text);
  const Element plain = doc.root().at(0);
  // Pointer equality proves the unescaped string was not copied; offset 2 skips the leading `["`.
  EXPECT_EQ(plain.as_string()->data(), text.data() + 2);
  EXPECT_EQ(*doc.root().at(1).as_string(), "esc\"aped\xC3\xA9");
  // An index past the end gives a falsy element rather than failing.
  EXPECT_FALSE(doc.root().at(2));
}

TEST(Document, MembersInTextOrderLookUpAndSortedWalkKeepTheLastValue) {
  // "b" appears twice. members() yields both occurrences, while get() and sorted_members() keep
  // only the later [3].
  const Document doc = read(R"({"b":1,"a":{"y":1,"x":2},"b":[3],"c":null})");
  const Element root = doc.root();
  EXPECT_EQ(root.size(), 4u);
  std::vector<std::string_view> keys;
  for (const Member& m : root.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b", "c"}));

  ASSERT_TRUE(root.get("b"));
  EXPECT_TRUE(root.get("b").is_array());
  EXPECT_EQ(root.get("b").at(0).as_u64(), 3u);
  EXPECT_TRUE(root.get("c").is_null());
  EXPECT_FALSE(root.get("d"));
  // get on an array is falsy, not an error.
  EXPECT_FALSE(root.get("b").get("x"));  // not an object

  std::vector<std::string_view> sorted;
  for (const Member& m : root.sorted_members()) sorted.push_back(m.key);
  EXPECT_EQ(sorted, (std::vector<std::string_view>{"a", "b", "c"}));
  // Nested objects are written sorted too: {"y":1,"x":2} comes out as {"x":2,"y":1}.
  EXPECT_EQ(to_json(root), R"({"a":{"x":2,"y":1},"b":[3],"c":null})");
}

TEST(Document, LargeObjectsAreLookedUpThroughASortedIndex) {
  std::string text = "{";
  // Keys are k(i % 60) for i in 0..99, so k0..k39 appear twice (i and i+60) and k40..k59 once. A
  // third k5 follows, giving 101 members but 60 distinct keys; k0 therefore reads 60, its later
  // value.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i % 60) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":{\"in\":true}}";
  const Document doc = read(text);
  const Element root = doc.root();
  ASSERT_GT(root.size(), Element::kLinearLookup);
  EXPECT_EQ(root.get("k0").as_u64(), 60u);   // the later of two
  EXPECT_EQ(root.get("k59").as_u64(), 59u);  // only once
  EXPECT_EQ(root.get("k5").get("in").as_bool(), true);
  EXPECT_FALSE(root.get("k60"));
  // The absent k60 and the empty key probe both ends of the sorted index.
  EXPECT_FALSE(root.get(""));
  EXPECT_EQ(root.sorted_members().size(), 60u);
  EXPECT_EQ(root.to_value(), parse(text).value());
}

TEST(Document, ElementsStayValidWhenTheDocumentMoves) {
  const std::string text = R"({"a":["x\n",2.5,-3,true]})";
  auto d = Document::parse(text);
  ASSERT_TRUE(d.ok());
  // The element is taken before the document moves, and every read below must still work through
  // it.
  const Element a = d->root().get("a");
  Document moved = std::move(d).value();
  EXPECT_EQ(*a.at(0).as_string(), "x\n");
  EXPECT_EQ(a.at(1).as_f64(), 2.5);
  EXPECT_EQ(a.at(2).as_i64(), -3);
  EXPECT_EQ(a.at(3).as_bool(), true);
  // -3 has no u64 form, so the query is empty rather than wrapped.
  EXPECT_EQ(a.at(2).as_u64(), std::nullopt);
  EXPECT_EQ(moved.root().get("a").size(), 4u);
}

TEST(Document, ScalarsAtTheTopAndEmptyContainers) {
  EXPECT_EQ(read(" 7 ").root().as_u64(), 7u);
  EXPECT_EQ(to_json(read("{}").root()), "{}");
  EXPECT_EQ(to_json(read("[ ]").root()), "[]");
  EXPECT_EQ(to_json(read(R"([{},[],{"a":[]}])").root()), R"([{},[],{"a":[]}])");
  const Document empty = read("[]");
  // Equal begin and end means an empty array iterates nothing, and members() of an array is empty.
  EXPECT_EQ(empty.root().elements().begin(), empty.root().elements().end());
  EXPECT_EQ(empty.root().members().begin(), empty.root().members().end());  // not an object: no members
}

TEST(Document, PointerFindsWhatTheTreeFinds) {
  // The text repeats the "k" key and the "" key. The pointers cover ~1 and ~0 escapes, a
  // leading-zero index, "-", empty segments, a missing leading slash, an index past u64, and the
  // invalid escape ~2.
  const std::string text =
      R"({"choices":[{"message":{"content":"hi"}},{"a/b":{"m~n":1}}],"k":{"k":[0,[1,2]]},"":{"":5},"k":{"x":0}})";
  const Document doc = read(text);
  const Value tree = parse(text).value();
  for (std::string_view ptr :
       {"", "/choices", "/choices/0/message/content", "/choices/1/a~1b/m~0n", "/choices/01", "/choices/2",
        "/choices/-", "/choices/", "/k/k", "/k/x", "//", "/", "choices", "/choices/0/message/content/0",
        "/choices/1/a~1b/m~0n/x", "/choices/18446744073709551616", "/~2"}) {
    const Element found = doc.root().pointer(ptr);
    const Value* expected = tree.pointer(ptr);
    // Presence must agree in both directions before the values are compared.
    ASSERT_EQ(static_cast<bool>(found), expected != nullptr) << ptr;
    if (expected) {
      EXPECT_EQ(found.to_value(), *expected) << ptr;
    }
  }
}

// A missing element answers every query with false, nullopt, zero or empty, and chains through
// get, at and pointer without failing.
TEST(Document, ADefaultElementAnswersAsNothing) {
  const Document doc = read(R"({"usage":{"prompt_tokens":3}})");
  const Element none = doc.root().get("missing");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.is_null() || none.is_bool() || none.is_number() || none.is_string() || none.is_array() ||
               none.is_object());
  EXPECT_EQ(none.as_u64(), std::nullopt);
  EXPECT_EQ(none.as_i64(), std::nullopt);
  EXPECT_EQ(none.as_f64(), std::nullopt);
  EXPECT_EQ(none.as_bool(), std::nullopt);
  EXPECT_EQ(none.as_string(), std::nullopt);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.elements().begin(), none.elements().end());
  EXPECT_EQ(none.members().begin(), none.members().end());
  EXPECT_TRUE(none.sorted_members().empty());
  EXPECT_FALSE(none.get("a").at(0).pointer("/b"));
  EXPECT_EQ(doc.root().get("usage").get("prompt_tokens").as_u64(), 3u);
  EXPECT_EQ(doc.root().get("usage").get("nope").get("deeper").as_u64(), std::nullopt);
}

TEST(Document, AnAdoptedTextLivesWithTheDocument) {
  // The long member pushes the text past any inline small-string buffer. Because the caller's
  // string is overwritten below, every read must come from what the document now owns.
  std::string text = R"({"a":"short","b":["a string long enough to live on the heap, not inline"]})";
  const std::string copy = text;
  auto adopted = Document::adopt(std::move(text));
  ASSERT_TRUE(adopted.ok());
  Document moved = std::move(adopted).value();
  text.assign(copy.size(), 'x');  // the caller's string no longer holds the text
  EXPECT_EQ(*moved.root().get("a").as_string(), "short");
  EXPECT_EQ(moved.root().to_value(), parse(copy).value());

  // A failing adopt reports exactly the fault the tree reader gives.
  auto bad = Document::adopt("{\"a\":}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), parse("{\"a\":}").error());
}

// Number literals of every shape: the document's own classification must
// give the bit-identical value and the same kind as the text reader's.
TEST(Document, NumbersMatchTheTextReaderBitForBit) {
  // The fixed seed makes the 200000 literals reproducible. The fixed list covers the u64 and i64
  // limits and one past each, integers beyond double precision, and subnormal, underflowing and
  // overflowing exponents.
  std::mt19937_64 rng(20);
  std::vector<std::string> literals = {"0",    "-0",        "0.0",   "-0.0",   "1e22", "1e23", "9007199254740993",
                                       "9007199254740993.0", "4.9e-324", "1e-400", "-1e400", "0e99999",
                                       "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                       "-9223372036854775809", "1234567890123456789", "9999999999999999999",
                                       "-9999999999999999999", "0.1", "0.30000000000000004", "123456.789e-3"};
  for (int i = 0; i < 200000; ++i) {
    std::string lit;
    if (rng() & 1) lit += '-';
    // Each literal has 0 to 20 integer digits with no leading zero; 0 digits becomes a bare "0".
    const int int_digits = static_cast<int>(rng() % 21);
    if (int_digits == 0) {
      lit += '0';
    } else {
      lit += static_cast<char>('1' + rng() % 9);
      for (int k = 1; k < int_digits; ++k) lit += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) {
      lit += '.';
      const int frac = 1 + static_cast<int>(rng() % 20);
      for (int k = 0; k < frac; ++k) lit += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) {
      lit += (rng() & 1) ? 'e' : 'E';
      const int pick = static_cast<int>(rng() % 3);
      if (pick == 1) lit += '+';
      if (pick == 2) lit += '-';
      // The exponent is below 30 three times in four (rng() & 3 nonzero) and below 400 otherwise,
      // so some literals overflow or underflow.
      lit += std::to_string(rng() % ((rng() & 3) ? 30 : 400));
    }
    literals.push_back(std::move(lit));
  }
  for (const std::string& lit : literals) {
    auto tree = parse(lit);
    auto doc = Document::parse(lit);
    // Both readers must accept or both refuse, and a refusal must carry the same fault.
    ASSERT_EQ(tree.ok(), doc.ok()) << lit;
    if (!tree.ok()) {
      EXPECT_EQ(doc.error(), tree.error()) << lit;
      continue;
    }
    const Element e = doc->root();
    ASSERT_EQ(e.kind(), tree->kind()) << lit;
    switch (e.kind()) {
      case Kind::unsigned_int: EXPECT_EQ(e.u64_unchecked(), tree->u64_unchecked()) << lit; break;
      case Kind::negative_int: EXPECT_EQ(e.neg_unchecked(), tree->neg_unchecked()) << lit; break;
      default:
        // Comparing bit patterns separates -0.0 from 0.0, which == on doubles treats as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e.f64_unchecked()), std::bit_cast<std::uint64_t>(tree->f64_unchecked()))
            << lit;
    }
  }
}

// Documents made one after another on a thread reuse the arena of the one
// before; none may see the slots, decoded strings or index of another.
TEST(Document, DocumentsInTurnReadAsIfEachWereTheFirst) {
  // numbers has 5001 elements, enough to grow the arena. wide has 41 members with k7 repeated last
  // as "last". other has 40 j keys and no k keys, so a stale index left over from wide would
  // wrongly find k7.
  std::string numbers = "[";
  for (int i = 0; i < 5000; ++i) numbers += std::to_string(i) + ",";
  numbers += "0]";
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k7\":\"last\"}";
  std::string other = "{";
  for (int i = 0; i < 39; ++i) other += "\"j" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  other += "\"j39\":39}";
  // numbers and wide appear twice, and small texts sit between large ones, so each document
  // follows one of a different size and shape.
  const std::vector<std::string> texts = {
      R"({"a":1})", numbers, R"({"s":"tab\tquote\" \u00e9","t":["x\ny"]})", wide, "[]", R"("plain")", numbers, wide, other,
      R"({"a":{"b":{"c":[true,false,null]}}})",
  };
  const auto check = [&](const Document& doc, std::size_t i) {
    const Element root = doc.root();
    if (texts[i] == wide) {  // looked up through the sorted index the document builds
      EXPECT_EQ(root.get("k7").as_string(), "last") << i;
      EXPECT_EQ(root.get("k39").as_u64(), 39u) << i;
    }
    if (texts[i] == other) {
      EXPECT_EQ(root.get("j5").as_u64(), 5u) << i;
      EXPECT_FALSE(root.get("k7")) << i;
    }
    EXPECT_EQ(root.to_value(), parse(texts[i]).value()) << i;
    EXPECT_EQ(to_json(root), to_json(parse(texts[i]).value())) << i;
  };
  // A second round makes the first text follow the last one of the previous round.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      {
        const auto doc = Document::parse(texts[i]);
        ASSERT_TRUE(doc.ok()) << i;
        check(*doc, i);
      }
      const auto adopted = Document::adopt_answer(texts[i]);
      ASSERT_TRUE(adopted.ok()) << i;
      check(*adopted, i);
    }
  }
}

// ---- Differential: the document against the owning tree ----

// One text through both readers: the same fault at the same place, or the
// same value, written the same way from the document's slots.
void expect_same(std::string_view text, const std::string& where) {
  // Runs the same text through both readers.
  auto tree = parse(text);
  auto doc = Document::parse(text);
  ASSERT_EQ(tree.ok(), doc.ok()) << where;
  if (!tree.ok()) {
    EXPECT_EQ(doc.error(), tree.error()) << where;
    return;
  }
  // The value is compared, and so is the written text, because to_json of an element writes from
  // the document's own slots rather than from the tree.
  EXPECT_EQ(doc->root().to_value(), *tree) << where;
  EXPECT_EQ(to_json(doc->root()), to_json(*tree)) << where;
}

// Every JSON text among the recorded fixtures and the reader's fuzz seeds:
// whole .json files, each line of .jsonl files and each data line of .sse
// recordings.
std::vector<std::pair<std::string, std::string>> corpus() {
  namespace fs = std::filesystem;
  // Each pair holds a label for failure messages and the JSON text.
  std::vector<std::pair<std::string, std::string>> texts;
  const fs::path fixtures = test::fixture_path("");
  // The fuzz seeds live two directories above the fixtures.
  for (const fs::path& root : {fixtures, fixtures / ".." / ".." / "fuzz" / "seeds"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const fs::path& path = entry.path();
      const std::string ext = path.extension().string();
      const std::string body = test::read_file(path);
      if (ext == ".json") {
        texts.emplace_back(path.string(), body);
      } else if (ext == ".jsonl" || ext == ".sse") {
        std::istringstream lines(body);
        std::string line;
        for (int n = 1; std::getline(lines, line); ++n) {
          if (ext == ".sse") {
            if (line.rfind("data:", 0) != 0) continue;
            // Only data lines count. "data:" and one optional following space are removed, so
            // "data: {}" and "data:{}" both give "{}", and a bare "data:" gives an empty text.
            line.erase(0, line.size() > 5 && line[5] == ' ' ? 6 : 5);
          }
          // The label carries the 1-based line number.
          texts.emplace_back(path.string() + ":" + std::to_string(n), line);
        }
      }
    }
  }
  return texts;
}

// Objects of every size around the writer's small-object limit (16), keys
// from a small pool so that most repeat, in any order, nested: written as
// the tree writes them (sorted, the last value of each key).
TEST(DocumentDifferential, ObjectsWithRepeatedKeysInAnyOrderWriteAsTheTreeWrites) {
  // The pool has the empty key, an escaped NUL, and one key spelled both escaped and raw, so keys
  // that decode equal must merge as duplicates.
  static constexpr const char* kKeys[] = {"a", "b", "ab", "ba", "", "\\u00e9", "é", "aa", "b\\n", "z", "a\\u0000", "abc"};
  std::mt19937 rng(17);
  for (int trial = 0; trial < 400; ++trial) {
    std::string text = "[";
    for (int o = 0; o < 4; ++o) {
      if (o) text += ',';
      // 0 to 20 members spans the writer's 16-member limit on both sides.
      const int members = static_cast<int>(rng() % 21);
      text += '{';
      for (int m = 0; m < members; ++m) {
        if (m) text += ',';
        text += '"' + std::string(kKeys[rng() % std::size(kKeys)]) + "\":";
        // One value in five is a nested object with its own duplicate "b" and out-of-order keys.
        if (rng() % 5 == 0) {
          text += R"({"y":1,"x":[2,{"b":0,"a":1,"b":3}]})";
        } else {
          text += std::to_string(m);
        }
      }
      text += '}';
    }
    text += ']';
    expect_same(text, text);
  }
}

// A text over many of the new-document blocks (pieces around the block
// ends, a string longer than a block, escapes that outgrow a block midway)
// writes as the tree writes it and as appending to a buffer does.
TEST(DocumentDifferential, LargeDocumentsWriteAsTheTreeWrites) {
  std::mt19937 rng(3);
  std::string text = "[";
  for (int i = 0; i < 6000; ++i) {
    if (i) text += ',';
    text += R"({"z":)" + std::to_string(rng() % 1000) + R"(,"s":")";
    const int len = static_cast<int>(rng() % 90);
    // About one character in sixteen is a \n escape, so string lengths in the text and after
    // decoding differ.
    for (int k = 0; k < len; ++k) text += (rng() % 16 == 0) ? std::string("\\n") : std::string(1, static_cast<char>('a' + rng() % 26));
    text += R"(","f":)" + std::to_string(rng() % 1000) + ".25}";
    if (i == 2000) text += ",\"" + std::string(150000, 'x') + "\"";
    if (i == 4000) {
      text += ",\"";
      for (int k = 0; k < 40000; ++k) text += "\\u0001";
      text += "\"";
    }
  }
  text += "]";
  expect_same(text, "large document");
  const Document doc = read(text);
  std::string appended = "prefix";
  // Writing into a non-empty buffer must append. substr(6) drops "prefix" before comparing with
  // to_json.
  write_value(appended, doc.root());
  EXPECT_EQ(to_json(doc.root()), appended.substr(6));
}

TEST(DocumentDifferential, FixturesAndFuzzSeedsReadAsTheTreeReadsThem) {
  const auto texts = corpus();
  // Guards against a missing or misplaced fixture directory, which would make the loop pass
  // vacuously.
  ASSERT_GT(texts.size(), 50u);
  for (const auto& [where, text] : texts) expect_same(text, where);
}

// Faults everywhere: every fixture cut short at many offsets, and with an
// ASCII byte replaced by a byte that often breaks the grammar.
TEST(DocumentDifferential, DamagedFixturesFailAsTheTreeFails) {
  static constexpr char kBreakers[] = {'"', '\\', ',', ']', '}', '{', '[', ':', '0', '-', 'e', '.', 'x', ' ', '\n', '\x01'};
  std::mt19937 rng(7);
  for (const auto& [where, text] : corpus()) {
    // The stride keeps roughly 300 positions per text; a 3000-byte text gives a stride of 11.
    const std::size_t stride = text.size() / 300 + 1;
    for (std::size_t cut = 0; cut < text.size(); cut += stride) expect_same(text.substr(0, cut), where + " cut " + std::to_string(cut));
    for (std::size_t at = 0; at < text.size(); at += stride) {
      // Non-ASCII bytes are skipped so the damage hits the grammar rather than splitting a
      // multi-byte character.
      if (static_cast<unsigned char>(text[at]) >= 0x80) continue;
      std::string damaged = text;
      damaged[at] = kBreakers[rng() % sizeof kBreakers];
      expect_same(damaged, where + " byte " + std::to_string(at));
    }
  }
}

// Provider answers: an escaped lone surrogate reads as U+FFFD, a pair as its
// character; the generic reader and the document agree, and the strict
// readers still refuse the lone ones.
TEST(AnswerDocument, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    std::string_view text;
    std::string_view value;  // the string's bytes
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udfff")", "\xEF\xBF\xBD"},
      {R"("a\ud83d\ude00b")", "a\xF0\x9F\x98\x80" "b"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      {R"("x\ud800")", "x\xEF\xBF\xBD"},
      {R"("\ud800\\u0041")", "\xEF\xBF\xBD\\u0041"},
  };
  // Both answer readers must accept every case with the same string. The strict readers must
  // refuse all cases except the one valid pair.
  for (const Case& c : cases) {
    auto doc = Document::parse_answer(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().to_string();
    EXPECT_EQ(doc->root().as_string(), c.value) << c.text;
    auto value = parse_answer(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    EXPECT_EQ(*value, Value(std::string(c.value))) << c.text;
    if (c.text != R"("a\ud83d\ude00b")") {
      EXPECT_FALSE(Document::parse(c.text).ok()) << c.text;
      EXPECT_FALSE(parse(c.text).ok()) << c.text;
    }
  }
}

TEST(AnswerDocument, FaultsAreTheGenericAnswerReadersFaults) {
  // These faults appear after or around a lone surrogate, and both answer readers must report the
  // same one.
  for (std::string_view text : {R"("\ud800\uZZZZ")", R"("\ud800\u00)", R"(["\ud800", x])", R"({"\udc00":1,})",
                                R"("\ud800)", R"("\ud800\)"}) {
    auto doc = Document::parse_answer(text);
    auto value = parse_answer(text);
    ASSERT_FALSE(doc.ok()) << text;
    ASSERT_FALSE(value.ok()) << text;
    EXPECT_EQ(doc.error(), value.error()) << text;
  }
  // The fault a strict read reports for the lone surrogate is not the answer's.
  EXPECT_EQ(Document::parse_answer(R"(["\ud800", x])").error(), (ReadError{std::string(msg::kExpectedValue), 1, 12}));
}

TEST(AnswerDocument, InvalidUtf8IsRepairedAndValidTextIsBorrowed) {
  const std::string valid = R"({"text":"caf\u00e9 ok","plain":"caf)" "\xC3\xA9" R"("})";
  auto borrowed = Document::read_answer(valid);
  ASSERT_TRUE(borrowed.ok());
  // Valid UTF-8 with no escapes needs no repair, so the string points straight into the input.
  EXPECT_EQ(borrowed->root().get("plain").as_string()->data(), valid.data() + valid.find("caf\xC3\xA9"));

  struct Case {
    std::string_view bytes;
    std::string_view text;  // the "t" member
  } cases[] = {
      {"{\"t\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},
      {"{\"t\":\"\xF0\x9F\x98\"}", "\xEF\xBF\xBD"},
      {"{\"t\":\"\xED\xA0\x80\\ud800\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"t\":\"\xC0\xAF\\n\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"{\"t\":\"\xF4\x90\x80\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto read = Document::read_answer(c.bytes);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_EQ(read->root().get("t").as_string(), c.text);
    std::string owned(c.bytes);
    auto adopted = Document::adopt_answer(std::move(owned));
    // The caller's buffer is overwritten after the move, so the adopted document must read from
    // its own bytes.
    owned.assign(c.bytes.size(), 'x');
    ASSERT_TRUE(adopted.ok()) << c.text;
    EXPECT_EQ(adopted->root().get("t").as_string(), c.text);
  }
  // Outside a string a replaced byte is still not JSON.
  EXPECT_EQ(Document::read_answer("{\"t\":1}\xFF").error(), (ReadError{std::string(msg::kTrailingCharacters), 1, 8}));
}

// Any bytes read as an answer read as the repair of those bytes would: the
// same value, or the same fault. Fixtures and seeds with bytes of every
// UTF-8 role written over them, in strings, escapes, keys and between tokens.
TEST(AnswerDocument, AnyBytesReadAsTheirRepair) {
  // The bytes cover the UTF-8 roles the comment above lists.
  static constexpr char kBytes[] = {'\x80', '\xBF', '\xC0', '\xC3', '\xE2', '\xED', '\xF0', '\xF4', '\xF5', '\xFF'};
  std::mt19937 rng(5);
  std::size_t checked = 0;
  for (const auto& [where, text] : corpus()) {
    const std::size_t stride = text.size() / 200 + 1;
    for (std::size_t at = 0; at < text.size(); at += stride) {
      std::string damaged = text;
      damaged[at] = kBytes[rng() % sizeof kBytes];
      // Half the time a second byte is replaced as well, so damaged sequences of two bytes occur
      // too.
      if (rng() % 2 && at + 1 < damaged.size()) damaged[at + 1] = kBytes[rng() % sizeof kBytes];
      const std::string repaired = utf8_lossy(damaged);
      auto doc = Document::read_answer(damaged);
      auto value = parse_answer(repaired);
      ASSERT_EQ(doc.ok(), value.ok()) << where << " byte " << at;
      if (value.ok()) {
        EXPECT_EQ(doc->root().to_value(), *value) << where << " byte " << at;
        // Whatever was repaired, the written text must be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(to_json(doc->root()))) << where << " byte " << at;
        ++checked;
      } else {
        EXPECT_EQ(doc.error(), value.error()) << where << " byte " << at;
      }
      auto adopted = Document::adopt_answer(damaged);
      ASSERT_EQ(adopted.ok(), value.ok()) << where << " byte " << at;
      if (value.ok()) {
        EXPECT_EQ(adopted->root().to_value(), *value) << where << " byte " << at;
      }
    }
  }
  // Requires enough successful reads that the test cannot pass just because every damaged text
  // fails.
  EXPECT_GT(checked, 100u);
}

}  // namespace
}  // namespace korvel::json
