// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Removes every character with the Unicode White_Space property from both
// ends: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. The input must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// ASCII lower-casing; other bytes are copied unchanged.
std::string ascii_lowercase(std::string_view text);

// True when `text` is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text) noexcept;

// Replaces each ill-formed UTF-8 sequence by U+FFFD, as a lossy decoder does
// (maximal subparts, one replacement per subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvel
