// The generic JSON value: null, boolean, number keeping its class (unsigned,
// negative signed, or float), string, array, or object. Objects hold each key
// once, in ascending byte order of the UTF-8 keys; setting a key that exists
// replaces its value (so a repeated key keeps its last value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::json {

class Value;

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_int,  // 0 .. 2^64-1
  negative_int,  // -2^63 .. -1
  floating,
  string,
  array,
  object,
};

using Array = std::vector<Value>;

// A map from string to Value kept sorted by key (plain unsigned byte order,
// a prefix before its extensions). Small objects dominate, so a sorted vector
// beats a node-based map on both build and look-up.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Inserts or replaces; returns the stored value.
  Value& set(std::string key, Value value);
  // Removes the member; returns whether it was there.
  bool remove(std::string_view key) noexcept;

  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  void reserve(std::size_t n) { members_.reserve(n); }
  void clear() noexcept { members_.clear(); }

  // Bulk building (readers): append members in any order, then call
  // finish_unsorted() once, which sorts them and keeps the last value of each
  // repeated key.
  void append_unsorted(std::string key, Value value);
  void finish_unsorted();
  // Takes members that are already sorted by key with no key repeated.
  static Object adopt_sorted(std::vector<Member>&& members) noexcept {
    Object o;
    o.members_ = std::move(members);
    return o;
  }
  // Sorts members[begin, end) by key, stably, and drops all but the last of
  // each run of equal keys; returns the new end.
  static std::size_t sort_and_dedupe(std::vector<Member>& members, std::size_t begin, std::size_t end);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}
  // Integers and floats are built through named constructors so that the
  // number class is always explicit.
  static Value from_u64(std::uint64_t v) noexcept { Value r; r.v_ = v; return r; }
  // Non-negative values become unsigned integers, negative ones negative integers.
  static Value from_i64(std::int64_t v) noexcept {
    Value r;
    if (v >= 0) r.v_ = static_cast<std::uint64_t>(v); else r.v_ = v;
    return r;
  }
  static Value from_f64(double v) noexcept { Value r; r.v_ = v; return r; }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept {
    return kind() == Kind::unsigned_int || kind() == Kind::negative_int || kind() == Kind::floating;
  }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed views; nullptr / nullopt when the value is of another kind.
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;   // unsigned integers only
  std::optional<std::int64_t> as_i64() const noexcept;    // integers that fit i64
  std::optional<double> as_f64() const noexcept;          // any number, converted
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // Raw number payloads; valid only for the matching kind.
  std::uint64_t u64_unchecked() const noexcept { return std::get<std::uint64_t>(v_); }
  std::int64_t neg_unchecked() const noexcept { return std::get<std::int64_t>(v_); }
  double f64_unchecked() const noexcept { return std::get<double>(v_); }

  // Object member, or nullptr when this is not an object or has no such key.
  const Value* get(std::string_view key) const noexcept;
  Value* get(std::string_view key) noexcept;

  // RFC 6901 JSON Pointer look-up ("" is the value itself; "~0" and "~1"
  // decode to "~" and "/"; array indexes are decimal without leading zeros).
  const Value* pointer(std::string_view ptr) const noexcept;
  Value* pointer(std::string_view ptr) noexcept;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace korvel::json
