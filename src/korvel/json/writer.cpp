#include "korvel/json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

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

namespace {

constexpr std::size_t kBlock = std::size_t{64} << 10;

// Spare blocks of kBlock bytes, per thread.
struct SpareBlocks {
  static constexpr std::size_t kKept = 2;
  char* blocks[kKept];
  std::size_t count = 0;

  SpareBlocks() = default;
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;
  ~SpareBlocks() {
    while (count > 0) ::operator delete(blocks[--count]);
  }
  char* take(std::size_t size) {
    if (size == kBlock && count > 0) return blocks[--count];
    return static_cast<char*>(::operator new(size));
  }
  void give_back(char* block, std::size_t size) noexcept {
    if (size == kBlock && count < kKept) {
      blocks[count++] = block;
    } else {
      ::operator delete(block);
    }
  }
};

SpareBlocks& spare_blocks() {
  thread_local SpareBlocks spare;
  return spare;
}

}  // namespace

Sink::~Sink() {
  if (!blocks_) {
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    return;
  }
  SpareBlocks& spare = spare_blocks();
  for (const Filled& f : filled_) spare.give_back(f.data, f.size);
  if (block_ != nullptr) spare.give_back(block_, step_);
}

void Sink::finish() {
  if (block_ != nullptr) {
    filled_.push_back(Filled{block_, static_cast<std::size_t>(p_ - block_), step_});
    block_ = nullptr;
    p_ = end_ = nullptr;
  }
  std::size_t total = out_.size();
  for (const Filled& f : filled_) total += f.used;
  out_.reserve(total);
  for (const Filled& f : filled_) out_.append(f.data, f.used);
}

void Sink::grow(std::size_t n) {
  if (blocks_) {
    if (block_ != nullptr) {
      filled_.push_back(Filled{block_, static_cast<std::size_t>(p_ - block_), step_});
      block_ = nullptr;
    }
    step_ = n > kBlock ? n : kBlock;
    block_ = spare_blocks().take(step_);
    p_ = block_;
    end_ = block_ + step_;
    return;
  }
  const auto used = static_cast<std::size_t>(p_ - out_.data());
  out_.resize(used + (n > step_ ? n : step_));
  if (step_ < (std::size_t{1} << 16)) step_ *= 2;
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

namespace {

using sink_detail::load4;
using sink_detail::load8;
using sink_detail::special_bytes;
constexpr std::uint64_t kOnes = sink_detail::kOnes8;
constexpr std::size_t kSegment = 4096;

}  // namespace

char* Sink::long_string_at(char* o, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const last = p + s.size();
  o = room(o, 1);
  *o++ = '"';
  // In segments, so that the room asked for ahead (the rest of the segment
  // unescaped) stays small: a new document's blocks need hold neither a
  // whole long string nor, at each escape, room for all of it that follows.
  while (true) {
    const char* const end = p + std::min(static_cast<std::size_t>(last - p), kSegment);
    // The segment unescaped, the closing quote and the room promised after it.
    o = room(o, static_cast<std::size_t>(end - p) + 1 + 16);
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
      {
        // Fewer than 16 bytes left (or no SSE2): two words that may overlap
        // cover them. Both are stored whole; bytes past the first special are
        // written over by what follows.
        const auto r = static_cast<std::size_t>(end - p);
        if (r >= 8) {
#if !defined(__SSE2__)
          if (r >= 16) {
            const std::uint64_t w = load8(p);
            std::memcpy(o, &w, 8);
            const std::uint64_t hits = special_bytes(w, kOnes);
            const std::size_t k = hits ? static_cast<std::size_t>(__builtin_ctzll(hits) >> 3) : 8;
            p += k;
            o += k;
            if (hits) goto escape;
            continue;
          }
#endif
          const std::uint64_t w1 = load8(p);
          const std::uint64_t w2 = load8(end - 8);
          std::memcpy(o, &w1, 8);
          std::memcpy(o + r - 8, &w2, 8);
          const std::uint64_t h1 = special_bytes(w1, kOnes);
          const std::uint64_t h2 = special_bytes(w2, kOnes);
          if ((h1 | h2) == 0) {
            p = end;
            o += r;
            break;
          }
          const std::size_t k = h1 ? static_cast<std::size_t>(__builtin_ctzll(h1) >> 3)
                                   : r - 8 + static_cast<std::size_t>(__builtin_ctzll(h2) >> 3);
          p += k;
          o += k;
        } else if (r >= 4) {
          const std::uint32_t w1 = load4(p);
          const std::uint32_t w2 = load4(end - 4);
          std::memcpy(o, &w1, 4);
          std::memcpy(o + r - 4, &w2, 4);
          constexpr std::uint64_t kOnes4 = sink_detail::kOnes4;
          const std::uint64_t h1 = special_bytes(w1, kOnes4) & 0x80808080u;
          const std::uint64_t h2 = special_bytes(w2, kOnes4) & 0x80808080u;
          if ((h1 | h2) == 0) {
            p = end;
            o += r;
            break;
          }
          const std::size_t k = h1 ? static_cast<std::size_t>(__builtin_ctzll(h1) >> 3)
                                   : r - 4 + static_cast<std::size_t>(__builtin_ctzll(h2) >> 3);
          p += k;
          o += k;
        } else {
          while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) *o++ = *p++;
          if (p == end) break;
        }
      }
#if defined(__SSE2__)
    escape:
#endif
      {
        // The escape takes at most 6 bytes for 1; keep the room for the rest.
        o = room(o, static_cast<std::size_t>(end - p) + 6 + 1 + 16);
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
    if (end == last) break;
  }
  *o++ = '"';
  return o;
}

namespace {

using sink_detail::kDigitPairs;

constexpr std::uint64_t kPow10[] = {1ULL,
                                    10ULL,
                                    100ULL,
                                    1000ULL,
                                    10000ULL,
                                    100000ULL,
                                    1000000ULL,
                                    10000000ULL,
                                    100000000ULL,
                                    1000000000ULL,
                                    10000000000ULL,
                                    100000000000ULL,
                                    1000000000000ULL,
                                    10000000000000ULL,
                                    100000000000000ULL,
                                    1000000000000000ULL,
                                    10000000000000000ULL,
                                    100000000000000000ULL,
                                    1000000000000000000ULL,
                                    10000000000000000000ULL};

// Number of decimal digits of `v` (1 for 0).
inline int digit_count(std::uint64_t v) noexcept {
  // floor(log10(2^bits)) is the count or one less. Setting the low bit
  // crosses no power of ten and gives 0 its one digit.
  v |= 1;
  const int t = ((64 - __builtin_clzll(v)) * 1233) >> 12;
  return t + (v >= kPow10[t] ? 1 : 0);
}

// Writes the decimal digits of `v` so that they end just before `end`;
// returns where they start.
inline char* digits_before(char* end, std::uint64_t v) noexcept {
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

// Shortest digits of a positive `a` in [1e-8, 1e15) that has a decimal form
// of at most 15 significant digits: m * 10^-k is such a form when m < 10^15
// and the quotient of the exactly held m and 10^k (one correctly rounded
// division) is `a`. Distinct decimals of at most 15 significant digits
// never read as the same double, so m without its trailing zeros is then
// the shortest form. False when `a` needs more digits (or is out of that
// range): the caller takes the general path. On success `digits` holds the
// significant digits (no trailing zero), `count` how many, and `exponent`
// the decimal exponent of the first.
inline bool short_decimal(double a, std::uint64_t& digits, int& count, int& exponent) noexcept {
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
  // Below 1e15 here, so the signed conversions (one instruction each) hold it.
  const auto signed_m = static_cast<std::int64_t>(scaled + 0.5);
  auto m = static_cast<std::uint64_t>(signed_m);
  if (m >= 1'000'000'000'000'000ULL || m == 0) return false;
  if (static_cast<double>(signed_m) / kExactPow10[k] != a) return false;
  // Trailing zeros off (at most 14: 8 + 4 + 2 + 1 covers them).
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
  digits = m;
  count = digit_count(m);
  exponent = count + zeros - 1 - k;
  return true;
}

}  // namespace

char* Sink::long_u64_at(char* o, std::uint64_t v) noexcept {
  const int n = digit_count(v);
  digits_before(o + n, v);
  return o + n;
}

char* Sink::i64_at(char* o, std::int64_t v) noexcept {
  if (v < 0) {
    *o++ = '-';
    return u64_at(o, 0 - static_cast<std::uint64_t>(v));
  }
  return u64_at(o, static_cast<std::uint64_t>(v));
}

// kF64Room: the longest text is '-', 17 digits, '.' and "e-308", or "0."
// and four zeros before 17 digits; the blind stores below write up to 16
// zeros past the digits.
char* Sink::f64_at(char* o, double v) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if ((bits & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (bits >> 63) *o++ = '-';
  if ((bits << 1) == 0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  const double a = std::fabs(v);
  std::uint64_t m = 0;
  int n = 0;
  int exp = 0;
  if (!short_decimal(a, m, n, exp)) {
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
    char sci[32];
    auto r = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
    const char* p = sci;
    for (; *p != 'e'; ++p)
      if (*p != '.') {
        m = m * 10 + static_cast<std::uint64_t>(*p - '0');
        ++n;
      }
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp);
  }

  static constexpr char kZeros[] = "0000000000000000";
  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      // Digits, the zeros up to the point, ".0".
      digits_before(o + n, m);
      o += n;
      std::memcpy(o, kZeros, 16);
      o += exp - n + 1;
      std::memcpy(o, ".0", 2);
      o += 2;
    } else if (exp >= 0) {
      // Digits one place to the right, then the integer part moved back
      // over the gap and the point put in it.
      digits_before(o + n + 1, m);
      for (int i = 0; i <= exp; ++i) o[i] = o[i + 1];
      o[exp + 1] = '.';
      o += n + 1;
    } else {
      std::memcpy(o, "0.0000", 6);
      o += 1 - exp;
      digits_before(o + n, m);
      o += n;
    }
  } else {
    // d[.ddd]: the digits one place to the right, the first moved back.
    digits_before(o + n + 1, m);
    o[0] = o[1];
    if (n > 1) {
      o[1] = '.';
      o += n + 1;
    } else {
      o += 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const auto magnitude = static_cast<std::uint64_t>(exp < 0 ? -exp : exp);
    const int digits = digit_count(magnitude);
    digits_before(o + digits, magnitude);
    o += digits;
  }
  return o;
}

void write_string(std::string& out, std::string_view s) { Sink(out).string(s); }

void write_u64(std::string& out, std::uint64_t v) { Sink(out).u64(v); }

void write_i64(std::string& out, std::int64_t v) { Sink(out).i64(v); }

void write_f64(std::string& out, double v) { Sink(out).f64(v); }

namespace {

// The tree writers carry the cursor in a local and return where they ended.
// Scalars are written in the loops of their container; only containers
// take a call.
char* write_array(Sink& out, char* o, const Array& items);
char* write_members(Sink& out, char* o, const Object& object);

// The heap block a value's content lives in (strings, arrays, objects).
inline void prefetch_payload(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::string: __builtin_prefetch(v.as_string()->data()); return;
    case Kind::array: __builtin_prefetch(v.as_array()->data()); return;
    case Kind::object: __builtin_prefetch(std::to_address(v.as_object()->begin())); return;
    default: return;
  }
}

[[gnu::always_inline]] inline char* write_generic(Sink& out, char* o, const Value& value) {
  switch (value.kind()) {
    case Kind::null: return out.null_at(o);
    case Kind::boolean: return out.bool_at(o, value.as_bool().value_or(false));
    case Kind::unsigned_int: return Sink::u64_at(out.room(o, 20), value.u64_unchecked());
    case Kind::negative_int: return Sink::i64_at(out.room(o, 21), value.neg_unchecked());
    case Kind::floating: return Sink::f64_at(out.room(o, Sink::kF64Room), value.f64_unchecked());
    case Kind::string: return out.string_at(o, *value.as_string());
    case Kind::array: return write_array(out, o, *value.as_array());
    case Kind::object: return write_members(out, o, *value.as_object());
  }
  return o;
}

char* write_members(Sink& out, char* o, const Object& object) {
  o = out.room(o, 2);
  *o++ = '{';
  for (const auto& m : object) prefetch_payload(m.second);
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) {
      o = out.room(o, 1);
      *o++ = ',';
    }
    first = false;
    o = out.string_at(o, k);
    *o++ = ':';  // string_at leaves room
    o = write_generic(out, o, v);
  }
  o = out.room(o, 1);
  *o++ = '}';
  return o;
}

char* write_array(Sink& out, char* o, const Array& items) {
  o = out.room(o, 2);
  *o++ = '[';
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n && i < 2; ++i) prefetch_payload(items[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 < n) prefetch_payload(items[i + 2]);
    if (i != 0) {
      o = out.room(o, 1);
      *o++ = ',';
    }
    o = write_generic(out, o, items[i]);
  }
  o = out.room(o, 1);
  *o++ = ']';
  return o;
}

}  // namespace

void write_object(std::string& out, const Object& object) {
  Sink sink(out);
  sink.give(write_members(sink, sink.take(), object));
}

void write_value(std::string& out, const Value& value) {
  Sink sink(out);
  sink.give(write_generic(sink, sink.take(), value));
}

std::string to_json(const Value& value) {
  std::string out;
  Sink sink(out, Sink::kFresh);
  sink.give(write_generic(sink, sink.take(), value));
  sink.finish();
  return out;
}

namespace {

// An entry's separator, key and ':' through the sink the entry's value is
// written through as well (one sink an entry instead of one a piece).
// Leaves room for 16 more bytes.
char* entry_at(ObjectWriter& obj, Sink& sink, std::string_view key) {
  char* o = sink.take();
  if (!obj.starts_first()) {
    o = sink.room(o, 1);
    *o++ = ',';
  }
  o = sink.string_at(o, key);
  *o++ = ':';  // string_at leaves room
  return o;
}

void entry_u64(ObjectWriter& obj, std::string_view key, std::uint64_t value) {
  Sink sink(obj.out());
  sink.give(Sink::u64_at(sink.room(entry_at(obj, sink, key), 20), value));
}

void entry_f64(ObjectWriter& obj, std::string_view key, double value) {
  Sink sink(obj.out());
  sink.give(Sink::f64_at(sink.room(entry_at(obj, sink, key), Sink::kF64Room), value));
}

void entry_literal(ObjectWriter& obj, std::string_view key, std::string_view literal) {
  Sink sink(obj.out());
  char* o = sink.room(entry_at(obj, sink, key), literal.size());
  std::memcpy(o, literal.data(), literal.size());
  sink.give(o + literal.size());
}

std::string_view bool_literal(bool value) noexcept { return value ? "true" : "false"; }

}  // namespace

void write_entry_string(ObjectWriter& obj, std::string_view key, std::string_view value) {
  Sink sink(obj.out());
  char* o = entry_at(obj, sink, key);
  sink.give(sink.string_at(o, value));
}

void write_entry_opt_string(ObjectWriter& obj, std::string_view key, const std::optional<std::string>& value) {
  if (value) write_entry_string(obj, key, *value); else entry_literal(obj, key, "null");
}

void write_entry_u32(ObjectWriter& obj, std::string_view key, std::uint32_t value) { entry_u64(obj, key, value); }

void write_entry_u64(ObjectWriter& obj, std::string_view key, std::uint64_t value) { entry_u64(obj, key, value); }

void write_entry_opt_u16(ObjectWriter& obj, std::string_view key, std::optional<std::uint16_t> value) {
  if (value) entry_u64(obj, key, *value); else entry_literal(obj, key, "null");
}

void write_entry_opt_u64(ObjectWriter& obj, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) entry_u64(obj, key, *value); else entry_literal(obj, key, "null");
}

void write_entry_opt_f64(ObjectWriter& obj, std::string_view key, std::optional<double> value) {
  if (value) entry_f64(obj, key, *value); else entry_literal(obj, key, "null");
}

void write_entry_bool(ObjectWriter& obj, std::string_view key, bool value) {
  entry_literal(obj, key, bool_literal(value));
}

void write_entry_opt_bool(ObjectWriter& obj, std::string_view key, std::optional<bool> value) {
  entry_literal(obj, key, value ? bool_literal(*value) : "null");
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
