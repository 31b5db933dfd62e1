// The quoted form in which error texts show a string they found: between
// double quotes, `"` and `\` escaped, TAB CR LF NUL as \t \r \n \0, and
// every control or non-printing character as \u{h} (lower-case hexadecimal,
// no leading zeros); everything else raw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// True for the characters shown as \u{h}: every character that is not
// printable (separators other than the space, controls, format characters,
// surrogates, private use, unassigned) and every grapheme extender.
bool is_shown_escaped(std::uint32_t code_point) noexcept;

// Appends the quoted form of `text` (valid UTF-8) to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace korvel
