#include "korvel/json/writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/json/scan.h"
#include "korvel/json/write_sink.h"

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

void Sink::grow(std::size_t n) {
  const auto used = static_cast<std::size_t>(p_ - out_.data());
  out_.resize(used + (n > step_ ? n : step_));
  if (step_ < (std::size_t{1} << 16)) step_ *= 2;
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void Sink::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  // The quotes, the text unescaped, and slack for one blind 16-byte store.
  need(s.size() + 2 + 16);
  char* o = p_;  // a local cursor: stores through char* would reload a member
  *o++ = '"';
  while (true) {
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), w);
      const unsigned mask = string_special_mask(w);
      if (mask) {
        const auto k = static_cast<unsigned>(__builtin_ctz(mask));
        p += k;
        o += k;
        goto escape;
      }
      p += 16;
      o += 16;
    }
#endif
    if (end - p >= 8) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      std::memcpy(o, &w, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      const std::uint64_t hits =
          (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
      const unsigned k = hits ? static_cast<unsigned>(__builtin_ctzll(hits) >> 3) : 8u;
      p += k;
      o += k;
    }
    while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) *o++ = *p++;
    if (p == end) break;
#if defined(__SSE2__)
  escape:
#endif
    {
      // The escape takes at most 6 bytes for 1; keep the slack for the rest.
      p_ = o;
      need(static_cast<std::size_t>(end - p) + 6 + 1 + 16);
      o = p_;
      const auto c = static_cast<unsigned char>(*p++);
      const char e = kEscape[c];
      o[0] = '\\';
      if (e == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(o, esc, 6);
        o += 6;
      } else {
        o[1] = e;
        o += 2;
      }
    }
  }
  *o++ = '"';
  p_ = o;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of `v` so that they end just before `end`;
// returns where they start.
char* digits_before(char* end, std::uint64_t v) noexcept {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + (v % 100) * 2, 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + v * 2, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// The shortest digits of a positive `a` in [1e-8, 1e15) that has a decimal
// form of at most 15 significant digits: m * 10^-k is such a form when m
// < 10^15 and the quotient of the exactly held m and 10^k (one correctly
// rounded division) is `a`. Distinct decimals of at most 15 significant
// digits never read as the same double, so m without its trailing zeros is
// then the shortest form. False when `a` needs more digits (or is out of
// that range): the caller takes the general path.
bool short_decimal(double a, char* digits, int& n, int& exponent) noexcept {
  if (!(a >= 1e-8 && a < 1e15)) return false;
  // floor(b * log10(2)) for a in [2^b, 2^(b+1)): the decimal exponent of the
  // first digit or one less.
  const int b = static_cast<int>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7FF) - 1023;
  const int e = (b * 1233) >> 12;
  int k = 14 - e;
  if (k < 0 || k > 22) return false;
  double scaled = a * kExactPow10[k];
  if (scaled >= 1e15) {
    if (--k < 0) return false;
    scaled = a * kExactPow10[k];
  }
  auto m = static_cast<std::uint64_t>(scaled + 0.5);
  if (m >= 1'000'000'000'000'000ULL || m == 0) return false;
  if (static_cast<double>(m) / kExactPow10[k] != a) return false;
  // Trailing zeros off first (at most 14: 8 + 4 + 2 + 1 covers them), so
  // only the significant digits are formatted.
  int zeros = 0;
  if (m % 100000000 == 0) {
    m /= 100000000;
    zeros += 8;
  }
  if (m % 10000 == 0) {
    m /= 10000;
    zeros += 4;
  }
  if (m % 100 == 0) {
    m /= 100;
    zeros += 2;
  }
  if (m % 10 == 0) {
    m /= 10;
    zeros += 1;
  }
  char buf[20];
  char* const end = buf + sizeof buf;
  const char* first = digits_before(end, m);
  n = static_cast<int>(end - first);
  exponent = n + zeros - 1 - k;
  std::memcpy(digits, first, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

void Sink::u64(std::uint64_t v) {
  need(20);
  int n = 1;
  for (std::uint64_t bound = 10; n < 20 && v >= bound; bound *= 10) ++n;
  digits_before(p_ + n, v);
  p_ += n;
}

void Sink::i64(std::int64_t v) {
  need(1);
  if (v < 0) {
    put('-');
    u64(0 - static_cast<std::uint64_t>(v));
  } else {
    u64(static_cast<std::uint64_t>(v));
  }
}

void Sink::f64(double v) {
  need(32);
  if (!std::isfinite(v)) {
    put("null", 4);
    return;
  }
  if (v == 0.0) {
    if (std::signbit(v)) put('-');
    put("0.0", 3);
    return;
  }
  if (v < 0) put('-');
  const double a = std::fabs(v);
  char digits[20];
  int n = 0;
  int exp = 0;
  if (!short_decimal(a, digits, n, exp)) {
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
    char sci[32];
    auto r = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
    const char* p = sci;
    while (*p != 'e') {
      if (*p != '.') digits[n++] = *p;
      ++p;
    }
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp);
  }

  char* o = p_;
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
    char magnitude[4];
    const char* first = digits_before(magnitude + 4, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
    std::memcpy(o, first, static_cast<std::size_t>(magnitude + 4 - first));
    o += magnitude + 4 - first;
  }
  p_ = o;
}

void write_string(std::string& out, std::string_view s) { Sink(out).string(s); }

void write_u64(std::string& out, std::uint64_t v) { Sink(out).u64(v); }

void write_i64(std::string& out, std::int64_t v) { Sink(out).i64(v); }

void write_f64(std::string& out, double v) { Sink(out).f64(v); }

namespace {

void write_generic(Sink& out, const Value& value);

void write_members(Sink& out, const Object& object) {
  out.need(2);
  out.put('{');
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) {
      out.need(1);
      out.put(',');
    }
    first = false;
    out.string(k);
    out.need(1);
    out.put(':');
    write_generic(out, v);
  }
  out.need(1);
  out.put('}');
}

void write_generic(Sink& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out.text("null"); return;
    case Kind::boolean: out.text(value.as_bool().value_or(false) ? "true" : "false"); return;
    case Kind::unsigned_int: out.u64(value.u64_unchecked()); return;
    case Kind::negative_int: out.i64(value.neg_unchecked()); return;
    case Kind::floating: out.f64(value.f64_unchecked()); return;
    case Kind::string: out.string(*value.as_string()); return;
    case Kind::array: {
      out.need(2);
      out.put('[');
      bool first = true;
      for (const Value& item : *value.as_array()) {
        if (!first) {
          out.need(1);
          out.put(',');
        }
        first = false;
        write_generic(out, item);
      }
      out.need(1);
      out.put(']');
      return;
    }
    case Kind::object: write_members(out, *value.as_object()); return;
  }
}

}  // namespace

void write_object(std::string& out, const Object& object) {
  Sink sink(out);
  write_members(sink, object);
}

void write_value(std::string& out, const Value& value) {
  Sink sink(out);
  write_generic(sink, value);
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
