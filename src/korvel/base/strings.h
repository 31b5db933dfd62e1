// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvel {

// Hash for unordered maps keyed by std::string that are searched with a
// std::string_view (no temporary string per lookup). Use it together with
// std::equal_to<>.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Removes the ASCII white space characters (space, U+0009-U+000D) from both
// ends; other bytes, including non-ASCII white space, are kept.
std::string_view trim_ascii_whitespace(std::string_view text) noexcept;

// Removes every character with the Unicode White_Space property from both
// ends: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// ASCII lower-casing; other bytes are copied unchanged.
std::string ascii_lowercase(std::string_view text);

// Length of the well-formed UTF-8 sequence at `p` (1 to 4 bytes), or 0 when
// an ill-formed one starts there; `bad` then gets the length of its maximal
// subpart, which one U+FFFD replaces. Requires p < end.
inline std::size_t utf8_sequence_at(const char* p, const char* end, std::size_t& bad) noexcept {
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
  else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
  else if (b0 == 0xED) { len = 3; hi = 0x9F; }
  else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
  else if (b0 == 0xF0) { len = 4; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
  else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
  else { bad = 1; return 0; }
  for (std::size_t k = 1; k < len; ++k) {
    if (static_cast<std::size_t>(end - p) <= k) { bad = k; return 0; }
    const auto b = static_cast<unsigned char>(p[k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) { bad = k; return 0; }
  }
  return len;
}

// True when `text` is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text) noexcept;

// Length of the longest prefix of `bytes` that is valid UTF-8 (the whole
// size when `bytes` is valid).
std::size_t utf8_valid_prefix(std::string_view bytes) noexcept;

// Replaces each ill-formed UTF-8 sequence by U+FFFD, as a lossy decoder does
// (maximal subparts, one replacement per subpart).
std::string utf8_lossy(std::string_view bytes);

// `bytes` itself when it is valid UTF-8 (one validation pass, no copy);
// otherwise `storage` receives utf8_lossy(bytes) and the view is of it (valid
// while `storage` lives unchanged). `storage` is left alone when nothing is
// replaced, so it is empty afterwards exactly when no copy was made, provided
// it was empty before.
std::string_view utf8_lossy_view(std::string_view bytes, std::string& storage);

}  // namespace korvel
