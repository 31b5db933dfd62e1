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
#include <new>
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
  bool contains(std::string_view key) const noexcept;

  // Inserts or replaces; returns the stored value.
  Value& set(std::string key, Value value);
  // Removes the member; returns whether it was there.
  bool remove(std::string_view key) noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  void reserve(std::size_t n);
  void clear() noexcept;

  // Bulk building (readers): append members in any order, then call
  // finish_unsorted() once, which sorts them and keeps the last value of each
  // repeated key.
  void append_unsorted(std::string key, Value value);
  void finish_unsorted();
  // Takes members that are already sorted by key with no key repeated.
  static Object adopt_sorted(std::vector<Member>&& members) noexcept;
  // Sorts members[begin, end) by key, stably, and drops all but the last of
  // each run of equal keys; returns the new end.
  static std::size_t sort_and_dedupe(std::vector<Member>& members, std::size_t begin, std::size_t end);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  Value(std::string s) noexcept : kind_(Kind::string), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::string), s_(s) {}
  Value(const char* s) : kind_(Kind::string), s_(s) {}
  Value(Array a) noexcept : kind_(Kind::array), a_(std::move(a)) {}
  Value(Object o) noexcept : kind_(Kind::object), o_(std::move(o)) {}
  // Integers and floats are built through named constructors so that the
  // number class is always explicit.
  static Value from_u64(std::uint64_t v) noexcept {
    Value r;
    r.kind_ = Kind::unsigned_int;
    r.u_ = v;
    return r;
  }
  // Non-negative values become unsigned integers, negative ones negative integers.
  static Value from_i64(std::int64_t v) noexcept {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Value r;
    r.kind_ = Kind::negative_int;
    r.i_ = v;
    return r;
  }
  static Value from_f64(double v) noexcept {
    Value r;
    r.kind_ = Kind::floating;
    r.f_ = v;
    return r;
  }

  Value(const Value& other) { copy_from(other); }
  Value(Value&& other) noexcept { move_from(std::move(other)); }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      destroy();
      move_from(std::move(copy));
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      destroy();
      move_from(std::move(other));
    }
    return *this;
  }
  ~Value() { destroy(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_number() const noexcept {
    return kind_ == Kind::unsigned_int || kind_ == Kind::negative_int || kind_ == Kind::floating;
  }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Typed views; nullptr / nullopt when the value is of another kind.
  std::optional<bool> as_bool() const noexcept {
    if (kind_ == Kind::boolean) return b_;
    return std::nullopt;
  }
  std::optional<std::uint64_t> as_u64() const noexcept {  // unsigned integers only
    if (kind_ == Kind::unsigned_int) return u_;
    return std::nullopt;
  }
  std::optional<std::int64_t> as_i64() const noexcept;  // integers that fit i64
  std::optional<double> as_f64() const noexcept;        // any number, converted
  const std::string* as_string() const noexcept { return kind_ == Kind::string ? &s_ : nullptr; }
  std::string* as_string() noexcept { return kind_ == Kind::string ? &s_ : nullptr; }
  const Array* as_array() const noexcept { return kind_ == Kind::array ? &a_ : nullptr; }
  Array* as_array() noexcept { return kind_ == Kind::array ? &a_ : nullptr; }
  const Object* as_object() const noexcept { return kind_ == Kind::object ? &o_ : nullptr; }
  Object* as_object() noexcept { return kind_ == Kind::object ? &o_ : nullptr; }

  // Raw number payloads; valid only for the matching kind.
  std::uint64_t u64_unchecked() const noexcept { return u_; }
  std::int64_t neg_unchecked() const noexcept { return i_; }
  double f64_unchecked() const noexcept { return f_; }

  // Object member, or nullptr when this is not an object or has no such key.
  const Value* get(std::string_view key) const noexcept;
  Value* get(std::string_view key) noexcept;

  // RFC 6901 JSON Pointer look-up ("" is the value itself; "~0" and "~1"
  // decode to "~" and "/"; array indexes are decimal without leading zeros).
  const Value* pointer(std::string_view ptr) const noexcept;
  Value* pointer(std::string_view ptr) noexcept;

  // Same kind and equal content (a float never equals an integer).
  friend bool operator==(const Value& a, const Value& b);

 private:
  // A hand-rolled union rather than std::variant: moves of scalars are plain
  // copies and the common kinds need no out-of-line visitation.
  void destroy() noexcept {
    switch (kind_) {
      case Kind::string: s_.~basic_string(); break;
      case Kind::array: a_.~Array(); break;
      case Kind::object: o_.~Object(); break;
      default: break;
    }
  }
  void move_from(Value&& other) noexcept {
    kind_ = other.kind_;
    switch (kind_) {
      case Kind::null: break;
      case Kind::boolean: b_ = other.b_; break;
      case Kind::unsigned_int: u_ = other.u_; break;
      case Kind::negative_int: i_ = other.i_; break;
      case Kind::floating: f_ = other.f_; break;
      case Kind::string: new (&s_) std::string(std::move(other.s_)); break;
      case Kind::array: new (&a_) Array(std::move(other.a_)); break;
      case Kind::object: new (&o_) Object(std::move(other.o_)); break;
    }
  }
  void copy_from(const Value& other);

  Kind kind_ = Kind::null;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

// Defined here, where Value is complete (some compilers instantiate the
// element operations eagerly).
inline bool Object::contains(std::string_view key) const noexcept { return find(key) != nullptr; }
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline void Object::clear() noexcept { members_.clear(); }
inline Object Object::adopt_sorted(std::vector<Member>&& members) noexcept {
  Object o;
  o.members_ = std::move(members);
  return o;
}

}  // namespace korvel::json
