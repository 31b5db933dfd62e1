// Scanning pieces shared by the readers and the writer of this folder, so
// that their fast paths cannot drift apart. Internal to this folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/json/reader.h"

namespace korvel::json {

// Bytes that end a run of plain string content: '"', '\\' and controls.
inline constexpr auto kStringSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

#if defined(__SSE2__)
// Bit k set when byte k of `w` is '"', '\\', or below 0x20 (signed compare
// after flipping the sign bit, so bytes >= 0x80 count as large).
inline unsigned string_special_mask(__m128i w) noexcept {
  const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
                                    _mm_cmplt_epi8(_mm_xor_si128(w, _mm_set1_epi8(static_cast<char>(0x80))),
                                                   _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80))));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

// As string_special_mask, and every byte from 0x80 up: a signed compare
// without the flip takes those as negative, so this costs no more.
inline unsigned string_special_or_non_ascii_mask(__m128i w) noexcept {
  const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
                                    _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// First byte at or after `i` that is '"', '\\' or a control byte (with
// `NonAscii`, or any byte from 0x80 up), or `n`. Eight bytes at a time: in
// each mask the lowest set bit marks the first matching byte exactly (borrows
// only spill into higher bytes).
template <bool NonAscii = false>
inline std::size_t find_string_special(const char* data, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const unsigned mask = NonAscii ? string_special_or_non_ascii_mask(w) : string_special_mask(w);
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    std::uint64_t hits = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
    if constexpr (NonAscii) hits |= w & kHigh;
    if (hits) return i + static_cast<std::size_t>(__builtin_ctzll(hits) >> 3);
    i += 8;
  }
  while (i < n && !kStringSpecial[static_cast<unsigned char>(data[i])] &&
         !(NonAscii && static_cast<unsigned char>(data[i]) >= 0x80)) {
    ++i;
  }
  return i;
}

// Powers of ten that a double holds exactly.
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// `literal` is a complete, well-formed JSON number; `is_integer` says it has
// neither fraction nor exponent. Fills `out` and returns true, or returns
// false when a float literal's magnitude overflows a double ("number out of
// range"). A literal that underflows reads as a zero of its sign.
bool number_from_literal(std::string_view literal, bool is_integer, Number& out) noexcept;

}  // namespace korvel::json
