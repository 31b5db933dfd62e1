#include "korvel/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace korvel::json {
namespace {

// 0: copy; otherwise the character after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

std::string new_document_buffer() {
  std::string out;
  out.reserve(128);
  return out;
}

// First byte at or after `p` that needs an escape ('"', '\\' or a control
// byte), or `end`. Eight bytes at a time: in each mask the lowest set bit
// marks the first matching byte exactly.
static const char* find_escape(const char* p, const char* end) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t hits = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
    if (hits) return p + (__builtin_ctzll(hits) >> 3);
    p += 8;
  }
  while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (true) {
    const char* special = find_escape(p, end);
    out.append(p, special);
    if (special == end) break;
    const auto c = static_cast<unsigned char>(*special);
    const char e = kEscape[c];
    if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    p = special + 1;
  }
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0.0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp);

  char buf[40];
  char* o = buf;
  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      std::memcpy(o, digits, n);
      o += n;
      for (int i = 0; i < exp - n + 1; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (exp >= 0) {
      std::memcpy(o, digits, exp + 1);
      o += exp + 1;
      *o++ = '.';
      std::memcpy(o, digits + exp + 1, n - exp - 1);
      o += n - exp - 1;
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, o);
}

void write_object(std::string& out, const Object& object) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, k);
    out.push_back(':');
    write_value(out, v);
  }
  out.push_back('}');
}

void write_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out.append("null"); return;
    case Kind::boolean: out.append(*value.as_bool() ? "true" : "false"); return;
    case Kind::unsigned_int: write_u64(out, value.u64_unchecked()); return;
    case Kind::negative_int: write_i64(out, value.neg_unchecked()); return;
    case Kind::floating: write_f64(out, value.f64_unchecked()); return;
    case Kind::string: write_string(out, *value.as_string()); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: write_object(out, *value.as_object()); return;
  }
}

std::string to_json(const Value& value) {
  std::string out = new_document_buffer();
  write_value(out, value);
  return out;
}

void write_entry_string(ObjectWriter& obj, std::string_view key, std::string_view value) {
  obj.key(key);
  write_string(obj.out(), value);
}

void write_entry_opt_string(ObjectWriter& obj, std::string_view key, const std::optional<std::string>& value) {
  obj.key(key);
  if (value) write_string(obj.out(), *value); else obj.out().append("null");
}

void write_entry_u32(ObjectWriter& obj, std::string_view key, std::uint32_t value) {
  obj.key(key);
  write_u64(obj.out(), value);
}

void write_entry_u64(ObjectWriter& obj, std::string_view key, std::uint64_t value) {
  obj.key(key);
  write_u64(obj.out(), value);
}

void write_entry_opt_u16(ObjectWriter& obj, std::string_view key, std::optional<std::uint16_t> value) {
  obj.key(key);
  if (value) write_u64(obj.out(), *value); else obj.out().append("null");
}

void write_entry_opt_u64(ObjectWriter& obj, std::string_view key, std::optional<std::uint64_t> value) {
  obj.key(key);
  if (value) write_u64(obj.out(), *value); else obj.out().append("null");
}

void write_entry_opt_f64(ObjectWriter& obj, std::string_view key, std::optional<double> value) {
  obj.key(key);
  if (value) write_f64(obj.out(), *value); else obj.out().append("null");
}

void write_entry_bool(ObjectWriter& obj, std::string_view key, bool value) {
  obj.key(key);
  obj.out().append(value ? "true" : "false");
}

void write_entry_opt_bool(ObjectWriter& obj, std::string_view key, std::optional<bool> value) {
  obj.key(key);
  if (value) obj.out().append(*value ? "true" : "false"); else obj.out().append("null");
}

void write_entry_json_map(ObjectWriter& obj, std::string_view key, const Object& map) {
  obj.key(key);
  write_object(obj.out(), map);
}

void write_entry_string_list(ObjectWriter& obj, std::string_view key, std::span<const std::string> values) {
  obj.key(key);
  std::string& out = obj.out();
  out.push_back('[');
  bool first = true;
  for (const std::string& s : values) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, s);
  }
  out.push_back(']');
}

}  // namespace korvel::json
