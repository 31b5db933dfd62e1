/*
 * Checks Object ordering and uniqueness, both through set and through the unsorted bulk build, the
 * number class kept inside a Value, and JSON Pointer lookup on a parsed tree.
 */
#include "korvel/json/value.h"

#include <gtest/gtest.h>

#include "korvel/json/reader.h"

namespace korvel::json {
namespace {

// Keys come out in byte order, so 'B' (0x42) sorts before 'a' and 'b', and setting "a" a second
// time replaces its value.
TEST(Object, KeepsKeysSortedAndUnique) {
  Object o;
  o.set("b", Value::from_u64(1));
  o.set("a", Value::from_u64(2));
  o.set("B", Value::from_u64(3));
  o.set("a", Value::from_u64(4));
  std::string keys;
  for (const auto& [k, v] : o) keys += k;
  EXPECT_EQ(keys, "Bab");
  EXPECT_EQ(o.find("a")->as_u64(), 4u);
  EXPECT_TRUE(o.remove("B"));
  EXPECT_FALSE(o.remove("B"));
  EXPECT_EQ(o.size(), 2u);
}

// finish_unsorted sorts the appended entries and keeps the last of any repeated key, so "z" ends
// as 3.
TEST(Object, UnsortedBuildKeepsTheLastRepeatedValue) {
  Object o;
  o.append_unsorted("z", Value::from_u64(1));
  o.append_unsorted("a", Value::from_u64(2));
  o.append_unsorted("z", Value::from_u64(3));
  o.finish_unsorted();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.find("z")->as_u64(), 3u);
}

TEST(Value, NumbersKeepTheirClass) {
  EXPECT_EQ(Value::from_i64(5).kind(), Kind::unsigned_int);
  EXPECT_EQ(Value::from_i64(-5).kind(), Kind::negative_int);
  EXPECT_EQ(Value::from_f64(5.0).kind(), Kind::floating);
  // Equality includes the number class, so u64 1 and f64 1.0 differ.
  EXPECT_NE(Value::from_u64(1), Value::from_f64(1.0));
  EXPECT_EQ(Value::from_u64(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(Value::from_i64(-3).as_f64(), -3.0);
}

// "" is the whole document and "/" selects the key "". "~1" stands for '/' and "~0" for '~'. An
// index with a leading zero, an index past the end, an absent key and a pointer without a leading
// slash all give nullptr.
TEST(Value, JsonPointer) {
  const Value doc = parse(R"({"a":{"b/c":[10,{"~k":true}]},"":1})").value();
  EXPECT_EQ(doc.pointer(""), &doc);
  EXPECT_EQ(doc.pointer("/a/b~1c/0")->as_u64(), 10u);
  EXPECT_EQ(doc.pointer("/a/b~1c/1/~0k")->as_bool(), true);
  EXPECT_EQ(doc.pointer("/")->as_u64(), 1u);
  EXPECT_EQ(doc.pointer("/a/b~1c/01"), nullptr);
  EXPECT_EQ(doc.pointer("/a/b~1c/2"), nullptr);
  EXPECT_EQ(doc.pointer("/a/x"), nullptr);
  EXPECT_EQ(doc.pointer("a"), nullptr);
}

}  // namespace
}  // namespace korvel::json
