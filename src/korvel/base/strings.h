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
