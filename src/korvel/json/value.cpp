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
  if (members_.size() < 2) return;
  // Fast path: readers mostly see keys already in order and unique.
  bool sorted = true;
  for (std::size_t i = 1; i < members_.size(); ++i) {
    if (!(std::string_view(members_[i - 1].first) < std::string_view(members_[i].first))) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return std::string_view(a.first) < std::string_view(b.first); });
  // Keep the last of each run of equal keys (stable sort kept text order).
  std::size_t out = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

std::optional<bool> Value::as_bool() const noexcept {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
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
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        if (index > (SIZE_MAX - 9) / 10) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      cur = index < a->size() ? &(*a)[index] : nullptr;
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
    if (slash == std::string_view::npos) return cur;
    pos = slash + 1;
  }
}

}  // namespace korvel::json
