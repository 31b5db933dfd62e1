/*
 * Implements the sorted-vector object and the tagged-union value declared in value.h. Every Object
 * look-up, insert and remove binary-searches members_ with KeyLess, which compares a stored
 * std::string against a std::string_view key without building a temporary string. Readers fill an
 * object with append_unsorted and then make one call to finish_unsorted, which relies on
 * sort_and_dedupe to restore the sorted, unique-key invariant. Value copying uses placement new on
 * the active union member, chosen by kind_. pointer walks a JSON Pointer one decoded token at a
 * time.
 */
#include "korvel/json/value.h"

#include <algorithm>

namespace korvel::json {
namespace {

struct KeyLess {
  bool operator()(const Object::Member& m, std::string_view k) const noexcept { return std::string_view(m.first) < k; }
  bool operator()(std::string_view k, const Object::Member& m) const noexcept { return k < std::string_view(m.first); }
};

}  // namespace

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Going through set keeps the members sorted and lets a repeated key keep its last value:
  // {{"b",1},{"a",2},{"b",3}} stores a=2, b=3.
  for (const auto& m : members) set(m.first, m.second);
}

const Value* Object::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  // Inserting at the lower_bound position keeps the order without a re-sort; later elements shift,
  // so earlier pointers into members_ become invalid.
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::remove(std::string_view key) noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

void Object::append_unsorted(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::finish_unsorted() {
  // Elements past the returned end are moved-from leftovers of removed duplicates, and resize
  // drops them.
  members_.resize(sort_and_dedupe(members_, 0, members_.size()));
}

std::size_t Object::sort_and_dedupe(std::vector<Member>& members, std::size_t begin, std::size_t end) {
  if (end - begin < 2) return end;
  // Readers mostly see keys already in order and unique.
  bool sorted = true;
  for (std::size_t i = begin + 1; i < end; ++i) {
    // The comparison is strict, so two equal neighbouring keys also count as unsorted and reach
    // the dedupe step below.
    if (!(std::string_view(members[i - 1].first) < std::string_view(members[i].first))) {
      sorted = false;
      break;
    }
  }
  if (sorted) return end;
  const auto first = members.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = members.begin() + static_cast<std::ptrdiff_t>(end);
  const auto by_key = [](const Member& a, const Member& b) { return std::string_view(a.first) < std::string_view(b.first); };
  if (end - begin <= 16) {
    // Insertion sort: stable, and no temporary buffer for the common small object.
    for (auto it = first + 1; it != last; ++it) {
      // Equal keys never move past each other, which keeps text order among duplicates.
      if (!by_key(*it, *(it - 1))) continue;
      Member moving = std::move(*it);
      auto hole = it;
      do {
        *hole = std::move(*(hole - 1));
        --hole;
      } while (hole != first && by_key(moving, *(hole - 1)));
      *hole = std::move(moving);
    }
  } else {
    std::stable_sort(first, last, by_key);
  }
  // Keep the last of each run of equal keys (the sort kept text order).
  std::size_t out = begin;
  for (std::size_t i = begin; i < end; ++i) {
    // Only the last member of each run of equal keys is kept: for keys a, b(1), b(2) the output is
    // a, b(2).
    if (i + 1 < end && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  return out;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

void Value::copy_from(const Value& other) {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::null: break;
    case Kind::boolean: b_ = other.b_; break;
    case Kind::unsigned_int: u_ = other.u_; break;
    case Kind::negative_int: i_ = other.i_; break;
    case Kind::floating: f_ = other.f_; break;
    // The union member is not yet alive here, so it must be constructed in place rather than
    // assigned.
    case Kind::string: new (&s_) std::string(other.s_); break;
    case Kind::array: new (&a_) Array(other.a_); break;
    case Kind::object: new (&o_) Object(other.o_); break;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    case Kind::unsigned_int: return a.u_ == b.u_;
    case Kind::negative_int: return a.i_ == b.i_;
    // Uses double equality, so NaN never equals itself and 0.0 equals -0.0.
    case Kind::floating: return a.f_ == b.f_;
    case Kind::string: return a.s_ == b.s_;
    case Kind::array: return a.a_ == b.a_;
    case Kind::object: return a.o_ == b.o_;
  }
  return false;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (kind_ == Kind::unsigned_int) {
    // Values above INT64_MAX give nullopt rather than wrapping.
    if (u_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u_);
    return std::nullopt;
  }
  if (kind_ == Kind::negative_int) return i_;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (kind_) {
    // Integers above 2^53 may round to the nearest double.
    case Kind::unsigned_int: return static_cast<double>(u_);
    case Kind::negative_int: return static_cast<double>(i_);
    case Kind::floating: return f_;
    default: return std::nullopt;
  }
}

const Value* Value::get(std::string_view key) const noexcept {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::get(std::string_view key) noexcept {
  Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

const Value* Value::pointer(std::string_view ptr) const noexcept {
  // The non-const overload only reads through the pointers it follows, so this cast changes
  // nothing.
  return const_cast<Value*>(this)->pointer(ptr);
}

Value* Value::pointer(std::string_view ptr) noexcept {
  if (ptr.empty()) return this;
  if (ptr.front() != '/') return nullptr;
  Value* cur = this;
  std::string token;
  std::size_t pos = 1;
  while (true) {
    const std::size_t slash = ptr.find('/', pos);
    const std::string_view raw = ptr.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    token.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A '~' not followed by '0' or '1' is kept as a literal character. "/a~1b" decodes to the
      // key "a/b".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    if (Object* o = cur->as_object()) {
      cur = o->find(token);
    } else if (Array* a = cur->as_array()) {
      // "0" is accepted, but "", "01" and "-" are rejected (the last by the digit check).
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        // Rejects any index that could overflow size_t on the next step; such an index could not
        // fit a real array anyway.
        if (index > (SIZE_MAX - 9) / 10) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      cur = index < a->size() ? &(*a)[index] : nullptr;
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
    // A trailing "/" yields one more empty token, which names the "" key of an object.
    if (slash == std::string_view::npos) return cur;
    pos = slash + 1;
  }
}

}  // namespace korvel::json
