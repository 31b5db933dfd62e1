#include "korvel/base/strings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
#define KORVEL_UTF8_BLOCKS 1
#else
#define KORVEL_UTF8_BLOCKS 0
#endif

namespace korvel {
namespace {

constexpr bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one scalar at `i` of valid UTF-8; returns its length in bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { out = b0; return 1; }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) { out = 0xFFFD; return 1; }
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

// Start of the scalar that ends just before `end`.
std::size_t scalar_start_before(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::size_t valid_sequence_at(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
  return utf8_sequence_at(s.data() + i, s.data() + s.size(), bad);
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t n = decode_at(text, begin, c);
    if (!is_unicode_whitespace(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = scalar_start_before(text, end);
    char32_t c;
    decode_at(text, start, c);
    if (!is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_whitespace(std::string_view text) noexcept {
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// The first ill-formed sequence, one scalar at a time (ASCII runs 8 bytes at
// a time): the exact position the block check below cannot give.
std::size_t scalar_valid_prefix(std::string_view bytes) noexcept {
  const char* const data = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    const std::size_t stop = std::min(n, i + 8);
    while (i < stop) {
      if (static_cast<unsigned char>(data[i]) < 0x80) {
        ++i;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t len = valid_sequence_at(bytes, i, bad);
      if (len == 0) return i;
      i += len;
    }
  }
  return n;
}

#if KORVEL_UTF8_BLOCKS
// Whole-text validation 16 bytes at a time, after Keiser and Lemire,
// "Validating UTF-8 In Less Than One Instruction Per Byte" (2021): three
// nibble look-ups classify each byte with the one before it, and the bytes
// two and three back tell where a continuation byte must stand. All-ASCII
// blocks only check that the block before ended no sequence half-way.
namespace blocks {

constexpr std::uint8_t kTooShort = 1 << 0;   // lead byte, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF then continuation
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1 then continuation
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // continuation after continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) inline __m128i lookup(__m128i nibbles, const std::uint8_t (&table)[16]) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), nibbles);
}

alignas(16) constexpr std::uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
alignas(16) constexpr std::uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
};
alignas(16) constexpr std::uint8_t kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort,
};

struct State {
  __m128i prev = _mm_setzero_si128();
  __m128i prev_incomplete = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
};

__attribute__((target("ssse3"))) inline void step(State& st, __m128i input) {
  if (_mm_movemask_epi8(input) == 0) {
    st.error = _mm_or_si128(st.error, st.prev_incomplete);
    st.prev = input;
    return;
  }
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(input, st.prev, 15);
  const __m128i special = _mm_and_si128(
      _mm_and_si128(lookup(_mm_and_si128(_mm_srli_epi16(prev1, 4), low), kByte1High),
                    lookup(_mm_and_si128(prev1, low), kByte1Low)),
      lookup(_mm_and_si128(_mm_srli_epi16(input, 4), low), kByte2High));
  const __m128i prev2 = _mm_alignr_epi8(input, st.prev, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, st.prev, 13);
  const __m128i must23 = _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                                      _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80))));
  const __m128i must23_80 = _mm_and_si128(must23, _mm_set1_epi8(static_cast<char>(0x80)));
  st.error = _mm_or_si128(st.error, _mm_xor_si128(must23_80, special));
  // A lead byte among the last three that its sequence does not fit after.
  const __m128i max_tail = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                         static_cast<char>(0xC0 - 1));
  st.prev_incomplete = _mm_subs_epu8(input, max_tail);
  st.prev = input;
}

__attribute__((target("ssse3"))) bool valid(const char* data, std::size_t n) noexcept {
  State st;
  std::size_t i = 0;
  const auto load = [data](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
  while (i + 64 <= n) {
    // A run of all-ASCII 64-byte chunks costs one test each; the state
    // catches up once at its end.
    const std::size_t run = i;
    while (i + 64 <= n &&
           _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)))) == 0) {
      i += 64;
    }
    if (i != run) {
      st.error = _mm_or_si128(st.error, st.prev_incomplete);
      st.prev_incomplete = _mm_setzero_si128();
      st.prev = load(i - 16);
      continue;
    }
    step(st, load(i));
    step(st, load(i + 16));
    step(st, load(i + 32));
    step(st, load(i + 48));
    i += 64;
  }
  for (; i + 16 <= n; i += 16) step(st, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
  if (i < n) {
    alignas(16) char tail[16] = {};
    std::memcpy(tail, data + i, n - i);
    step(st, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  // Whatever the text ends half-way through is an error.
  st.error = _mm_or_si128(st.error, st.prev_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(st.error, _mm_setzero_si128())) == 0xFFFF;
}

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");

}  // namespace blocks
#endif

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) noexcept {
#if KORVEL_UTF8_BLOCKS
  // Short texts are settled as fast one scalar at a time.
  if (bytes.size() >= 32 && blocks::kHaveSsse3) {
    if (blocks::valid(bytes.data(), bytes.size())) return bytes.size();
  }
#endif
  return scalar_valid_prefix(bytes);
}

bool is_valid_utf8(std::string_view text) noexcept { return utf8_valid_prefix(text) == text.size(); }

namespace {

// Appends `bytes` from `i` on with every maximal ill-formed subpart replaced
// (scalar: a block check of the rest after each replacement would be
// quadratic in a text of many bad bytes).
void append_lossy_from(std::string& out, std::string_view bytes, std::size_t i) {
  while (i < bytes.size()) {
    const std::size_t valid = scalar_valid_prefix(bytes.substr(i));
    out.append(bytes.substr(i, valid));
    i += valid;
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    valid_sequence_at(bytes, i, bad);
    out.append("\xEF\xBF\xBD");
    i += bad;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_lossy_from(out, bytes, 0);
  return out;
}

std::string_view utf8_lossy_view(std::string_view bytes, std::string& storage) {
  const std::size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return bytes;
  storage.clear();
  // Each replaced subpart of one to three bytes becomes three bytes.
  storage.reserve(bytes.size() + (bytes.size() - valid) * 2);
  storage.append(bytes.substr(0, valid));
  append_lossy_from(storage, bytes, valid);
  return storage;
}

}  // namespace korvel
