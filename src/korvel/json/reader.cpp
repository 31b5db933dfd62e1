/*
 * Implements TextReader, a byte cursor over UTF-8 JSON text, and the parse and parse_answer entry
 * points built on it. Token scanners (scan_string, scan_number, read_literal) consume tokens and
 * place faults with error_at, peek_error or error_here. The separator methods drive container
 * loops, and read_value_into and skip_value_checked combine both layers. All nesting levels share
 * element_stack_ and member_stack_: each level remembers its base index and moves its slice out
 * when it closes. The first reader alive on a thread swaps those stacks, order_ and scratch_ in
 * from a thread_local pool and returns them when it is destroyed.
 */
#include "korvel/json/reader.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <algorithm>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/json/messages.h"
#include "korvel/json/scan.h"

namespace korvel::json {
namespace {

constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, which callers treat as an invalid escape.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Worked example: cp 0xE9 is below 0x800, so it becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
// read_escape never passes a surrogate here: strict mode rejects or pairs them, and replace mode
// turns them into U+FFFD.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Decimal exponent of the first significant digit of a float literal whose
// conversion was out of range: >= 0 means it overflowed, < 0 underflowed.
long significant_exponent(std::string_view lit) {
  // Expects a literal already accepted by scan_number. Example: "12.5e400" has its first nonzero
  // digit at position 1, and adding 400 gives 401 (overflow). "0.000123e-400" gives -4 - 400 =
  // -404 (underflow).
  std::size_t i = lit[0] == '-' ? 1 : 0;
  std::size_t int_begin = i;
  while (i < lit.size() && is_digit(lit[i])) ++i;
  const std::size_t int_len = i - int_begin;
  long position = LONG_MIN;
  for (std::size_t k = 0; k < int_len; ++k) {
    if (lit[int_begin + k] != '0') {
      position = static_cast<long>(int_len - 1 - k);
      break;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    for (std::size_t j = 0; i < lit.size() && is_digit(lit[i]); ++i, ++j)
      if (position == LONG_MIN && lit[i] != '0') position = -static_cast<long>(j + 1);
  }
  long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Accumulation stops once the exponent reaches 1e9, so an absurdly long exponent cannot
      // overflow long. The sign alone then decides the outcome.
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // LONG_MIN (no nonzero digit) is negative, so callers treat it as underflow.
  return position == LONG_MIN ? LONG_MIN : position + exp;
}

}  // namespace

namespace {

// Working buffers kept per thread between readers. A reader borrows them
// when none is borrowed yet (a nested reader works with its own).
struct ReaderBuffers {
  std::vector<Value> elements;
  std::vector<Object::Member> members;
  std::vector<std::uint32_t> order;
  std::string scratch;
  // True while some TextReader on this thread holds the pooled buffers.
  bool borrowed = false;
};
thread_local ReaderBuffers t_buffers;

// Buffers that grew past this many entries (or bytes) are freed rather than
// kept, so one huge document does not pin its memory to the thread.
constexpr std::size_t kKeptCapacity = 4096;

// clear() keeps the capacity. Only a buffer within kKeptCapacity goes back to the pool. A larger
// one stays with the reader and is freed with it, leaving the pool holding the empty buffer
// swapped out earlier.
template <class V>
void give_back(V& from, V& to) {
  from.clear();
  if (from.capacity() <= kKeptCapacity) from.swap(to);
}

}  // namespace

// A reader created while another on the same thread holds the pool keeps its own empty buffers.
// borrowed_ marks the one owner that must hand them back.
TextReader::TextReader(std::string_view text) noexcept : text_(text) {
  ReaderBuffers& b = t_buffers;
  if (b.borrowed) return;
  b.borrowed = borrowed_ = true;
  element_stack_.swap(b.elements);
  member_stack_.swap(b.members);
  order_.swap(b.order);
  scratch_.swap(b.scratch);
}

TextReader::~TextReader() {
  if (!borrowed_) return;
  ReaderBuffers& b = t_buffers;
  give_back(element_stack_, b.elements);
  give_back(member_stack_, b.members);
  give_back(order_, b.order);
  give_back(scratch_, b.scratch);
  b.borrowed = false;
}

std::string ReadError::to_string() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

ReadError TextReader::error_at(std::string_view message, std::size_t offset) const {
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* end = base + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  return ReadError{std::string(message), line, static_cast<std::uint32_t>(offset - line_start)};
}

// Reads exactly four hex digits, so "00e9" gives 0xE9. Running out is reported at the end of the
// text. A bad digit is reported just after it, since pos_ has already moved past it.
ReadResult<std::uint16_t> TextReader::read_hex4() {
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ == text_.size()) return fail(error_at(msg::kEofString, text_.size()));
    const int h = hex_value(text_[pos_++]);
    if (h < 0) return fail(error_here(msg::kInvalidEscape));
    value = static_cast<std::uint16_t>(value * 16 + h);
  }
  return value;
}

// After the escape of surrogate `n1`: the pair's code point when `n1` is a
// high surrogate and an escaped low one follows (consumed), else U+FFFD.
std::uint32_t TextReader::lone_surrogate_or_pair(std::uint16_t n1) noexcept {
  if (n1 <= 0xDBFF && text_.size() - pos_ >= 6 && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
    std::uint32_t n2 = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = hex_value(text_[pos_ + k]);
      if (h < 0) return 0xFFFD;
      n2 = n2 * 16 + static_cast<std::uint32_t>(h);
    }
    if (n2 >= 0xDC00 && n2 <= 0xDFFF) {
      pos_ += 6;
      return 0x10000 + ((static_cast<std::uint32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00);
    }
  }
  return 0xFFFD;
}

// Called with pos_ just past the backslash. With keep set, the decoded bytes are appended to
// scratch_.
ReadResult<void> TextReader::read_escape(bool keep) {
  if (pos_ == text_.size()) return fail(error_at(msg::kEofString, text_.size()));
  const char e = text_[pos_++];
  char plain;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      const std::uint16_t n1 = KORVEL_TRY(read_hex4());
      std::uint32_t cp = n1;
      // Replace mode: every surrogate goes to lone_surrogate_or_pair, which never fails.
      if (lone_surrogates_ && n1 >= 0xD800 && n1 <= 0xDFFF) {
        cp = lone_surrogate_or_pair(n1);
      } else if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
        return fail(error_here(msg::kLoneLeadingSurrogate));
      } else if (n1 >= 0xD800 && n1 <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
          if (pos_ == text_.size()) return fail(error_at(msg::kEofString, text_.size()));
          if (text_[pos_++] != expected) return fail(error_here(msg::kUnexpectedEndOfHexEscape));
        }
        const std::uint16_t n2 = KORVEL_TRY(read_hex4());
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error_here(msg::kLoneLeadingSurrogate));
        cp = 0x10000 + ((static_cast<std::uint32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00);
      }
      if (keep) append_utf8(scratch_, cp);
      return {};
    }
    default:
      return fail(error_here(msg::kInvalidEscape));
  }
  if (keep) scratch_.push_back(plain);
  return {};
}

// Scans a string whose opening quote is at pos_. With `keep`, escaped
// content is decoded into scratch_ (scratch_used_ tells whether it was).
ReadResult<void> TextReader::scan_string(bool keep) {
  // Skips the opening quote. run marks where the pending unescaped bytes begin. scratch_ is
  // cleared and used only from the first backslash on, so an escape-free string is never copied.
  ++pos_;
  scratch_used_ = false;
  const std::size_t n = text_.size();
  const char* data = text_.data();
  std::size_t run = pos_;
  while (true) {
    pos_ = find_string_special(data, pos_, n);
    if (pos_ == n) return fail(error_at(msg::kEofString, n));
    const char c = data[pos_];
    if (c == '"') {
      // Appends the unescaped tail after the last escape, so scratch_ holds the whole decoded
      // string.
      if (keep && scratch_used_) scratch_.append(data + run, pos_ - run);
      ++pos_;
      return {};
    }
    if (c == '\\') {
      if (keep) {
        if (!scratch_used_) {
          scratch_.clear();
          scratch_used_ = true;
        }
        scratch_.append(data + run, pos_ - run);
      }
      ++pos_;
      KORVEL_TRY(read_escape(keep));
      run = pos_;
      continue;
    }
    // Any other byte the search stops at is a control character, reported just after it.
    ++pos_;
    return fail(error_here(msg::kControlCharacter));
  }
}

ReadResult<std::string_view> TextReader::read_string() {
  const std::size_t start = pos_ + 1;
  KORVEL_TRY(scan_string(true));
  if (scratch_used_) return std::string_view(scratch_);
  // Without escapes, the view covers the bytes between the quotes in the original text.
  return text_.substr(start, pos_ - 1 - start);
}

// Checks the grammar of the number at pos_ and consumes it.
ReadResult<void> TextReader::scan_number(bool& is_integer) {
  // Only checks grammar and moves pos_; conversion is left to number_from_literal. A leading zero
  // followed by a digit ("01") is reported just after the second digit. A fraction or exponent
  // must have at least one digit.
  const std::size_t n = text_.size();
  is_integer = true;
  if (pos_ < n && text_[pos_] == '-') ++pos_;
  if (pos_ == n) return fail(error_at(msg::kEofValue, n));  // a lone '-' at the end
  const char first = text_[pos_++];
  if (first == '0') {
    if (pos_ < n && is_digit(text_[pos_])) return fail(peek_error(msg::kInvalidNumber));
  } else if (is_digit(first)) {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail(error_here(msg::kInvalidNumber));
  }
  if (pos_ < n && text_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (pos_ == n) return fail(error_at(msg::kEofValue, n));
    if (!is_digit(text_[pos_])) return fail(peek_error(msg::kInvalidNumber));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == n) return fail(error_at(msg::kEofValue, n));
    // The ++ has already passed the bad byte, so error_here reports just after it.
    if (!is_digit(text_[pos_++])) return fail(error_here(msg::kInvalidNumber));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

// Integer literals build a u64 magnitude, and the overflow test keeps magnitude * 10 + digit
// within UINT64_MAX. Example: "-9223372036854775808" gives magnitude 2^63, which is INT64_MIN.
// "18446744073709551616" overflows and is read as a float. Returns false only for a float too
// large to represent.
bool number_from_literal(std::string_view lit, bool is_integer, Number& num) noexcept {
  if (is_integer) {
    const bool negative = lit[0] == '-';
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < lit.size(); ++i) {
      const unsigned digit = static_cast<unsigned>(lit[i] - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      if (!negative) {
        num.kind = Kind::unsigned_int;
        num.u = magnitude;
        return true;
      }
      if (magnitude != 0 && magnitude <= (static_cast<std::uint64_t>(INT64_MAX) + 1)) {
        num.kind = Kind::negative_int;
        num.i = static_cast<std::int64_t>(0 - magnitude);  // two's complement: 2^63 maps to INT64_MIN
        return true;
      }
      // "-0" and integers below i64's range read as floats.
    }
  }
  num.kind = Kind::floating;
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), num.f);
  // from_chars leaves num.f unchanged on this error, so the result is set here: an underflow
  // becomes a zero with the literal's sign, and an overflow is rejected.
  if (r.ec == std::errc::result_out_of_range) {
    if (significant_exponent(lit) >= 0) return false;
    num.f = lit[0] == '-' ? -0.0 : 0.0;
  }
  return true;
}

// Out-of-range numbers are reported just after the whole literal.
ReadResult<Number> TextReader::read_number() {
  const std::size_t start = pos_;
  bool is_integer;
  KORVEL_TRY(scan_number(is_integer));
  Number num;
  if (!number_from_literal(text_.substr(start, pos_ - start), is_integer, num))
    return fail(error_here(msg::kNumberOutOfRange));
  return num;
}

// The caller has already matched the first byte. A mismatch is reported just after the first wrong
// byte.
ReadResult<void> TextReader::read_literal(std::string_view literal) {
  ++pos_;  // the first byte selected the literal
  for (std::size_t k = 1; k < literal.size(); ++k) {
    if (pos_ == text_.size()) return fail(error_at(msg::kEofValue, text_.size()));
    if (text_[pos_++] != literal[k]) return fail(error_here(msg::kExpectedIdent));
  }
  return {};
}

// The first call accepts any byte, so in "[,1]" the comma reaches the value reader and fails
// there. Later calls need a comma, and a comma directly before ']' is a trailing-comma fault.
ReadResult<bool> TextReader::next_element(bool& first) {
  const int c = skip_ws();
  if (c < 0) return fail(peek_error(msg::kEofList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail(peek_error(msg::kExpectedListCommaOrEnd));
  ++pos_;
  const int d = skip_ws();
  if (d == ']') return fail(peek_error(msg::kTrailingComma));
  if (d < 0) return fail(peek_error(msg::kEofValue));
  return true;
}

// Like next_element, but the first member must open with a quote too. After a comma, '}' and the
// end of the text get their own messages before the key-must-be-string fault.
ReadResult<bool> TextReader::next_key(bool& first) {
  const int c = skip_ws();
  if (c < 0) return fail(peek_error(msg::kEofObject));
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c == '"') return true;
    return fail(peek_error(msg::kKeyMustBeString));
  }
  if (c != ',') return fail(peek_error(msg::kExpectedObjectCommaOrEnd));
  ++pos_;
  const int d = skip_ws();
  if (d == '"') return true;
  if (d == '}') return fail(peek_error(msg::kTrailingComma));
  if (d < 0) return fail(peek_error(msg::kEofValue));
  return fail(peek_error(msg::kKeyMustBeString));
}

ReadResult<void> TextReader::object_colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return fail(peek_error(msg::kEofObject));
  return fail(peek_error(msg::kExpectedColon));
}

// Used when the caller stops taking elements early. Example: after reading one element of "[1,
// 2]", the comma is consumed and kTrailingCharacters is reported just after '2'. A comma followed
// by ']' is reported as a trailing comma.
ReadResult<void> TextReader::end_array() {
  const int c = skip_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c < 0) return fail(peek_error(msg::kEofList));
  if (c == ',') {
    ++pos_;
    if (skip_ws() == ']') return fail(peek_error(msg::kTrailingComma));
  }
  return fail(peek_error(msg::kTrailingCharacters));
}

ReadResult<void> TextReader::end_object() {
  const int c = skip_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c < 0) return fail(peek_error(msg::kEofObject));
  // Unlike end_array, a comma here is reported as a trailing comma at once, without looking past
  // it.
  if (c == ',') return fail(peek_error(msg::kTrailingComma));
  return fail(peek_error(msg::kTrailingCharacters));
}

ReadResult<void> TextReader::end_document() {
  if (skip_ws() >= 0) return fail(peek_error(msg::kTrailingCharacters));
  return {};
}

// An explicit stack of open containers replaces recursion. With as_read set, enter/leave and
// read_number are used so that depth and range faults match read_value_into.
ReadResult<void> TextReader::skip_value_checked(bool as_read) {
  // Open containers as '[' or '{', with whether their first member is still due.
  std::vector<std::pair<char, bool>> open;
  while (true) {
    const int c = skip_ws();
    switch (c) {
      case -1: return fail(peek_error(msg::kEofValue));
      case 'n': KORVEL_TRY(read_literal("null")); break;
      case 't': KORVEL_TRY(read_literal("true")); break;
      case 'f': KORVEL_TRY(read_literal("false")); break;
      case '"': KORVEL_TRY(scan_string(false)); break;
      case '[':
      case '{':
        if (as_read) KORVEL_TRY(enter());
        ++pos_;
        open.emplace_back(static_cast<char>(c), true);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (as_read) {
            KORVEL_TRY(read_number());
          } else {
            bool is_integer;
            KORVEL_TRY(scan_number(is_integer));
          }
          break;
        }
        return fail(peek_error(msg::kExpectedValue));
    }
    // Advance to the next value to check, closing finished containers.
    while (true) {
      if (open.empty()) return {};
      auto& [kind, first] = open.back();
      if (kind == '[') {
        if (KORVEL_TRY(next_element(first))) break;
      } else {
        if (KORVEL_TRY(next_key(first))) {
          KORVEL_TRY(scan_string(false));
          KORVEL_TRY(object_colon());
          break;
        }
      }
      ++pos_;  // the closing bracket
      open.pop_back();
      if (as_read) leave();
    }
  }
}

ReadResult<void> TextReader::read_value_into(Value& out) {
  const int c = skip_ws();
  switch (c) {
    case -1: return fail(peek_error(msg::kEofValue));
    case 'n': KORVEL_TRY(read_literal("null")); out = Value(); return {};
    case 't': KORVEL_TRY(read_literal("true")); out = Value(true); return {};
    case 'f': KORVEL_TRY(read_literal("false")); out = Value(false); return {};
    case '"': out = Value(std::string(KORVEL_TRY(read_string()))); return {};
    case '[': {
      KORVEL_TRY(enter());
      ++pos_;
      // Nested containers push above this base and cut the stack back to their own base before
      // returning, so [base, end) holds exactly this array's elements.
      const std::size_t base = element_stack_.size();
      bool first = true;
      while (KORVEL_TRY(next_element(first))) {
        Value item;
        KORVEL_TRY(read_value_into(item));
        element_stack_.push_back(std::move(item));
      }
      // The elements are moved into an Array of exact size. resize then drops the moved-from
      // shells, while the stack keeps its capacity for the next container.
      Array items(std::make_move_iterator(element_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                  std::make_move_iterator(element_stack_.end()));
      element_stack_.resize(base);
      leave();
      KORVEL_TRY(end_array());
      out = Value(std::move(items));
      return {};
    }
    case '{': {
      KORVEL_TRY(enter());
      ++pos_;
      const std::size_t base = member_stack_.size();
      bool first = true;
      while (KORVEL_TRY(next_key(first))) {
        // The key is copied before the value is read, because the view may point into scratch_,
        // which the next string read overwrites.
        std::string key(KORVEL_TRY(read_string()));
        KORVEL_TRY(object_colon());
        Value item;
        KORVEL_TRY(read_value_into(item));
        member_stack_.emplace_back(std::move(key), std::move(item));
      }
      std::vector<Object::Member> members = take_members(base);
      member_stack_.resize(base);
      leave();
      KORVEL_TRY(end_object());
      // adopt_sorted receives keys that take_members has already sorted with duplicates removed.
      out = Value(Object::adopt_sorted(std::move(members)));
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        out = KORVEL_TRY(read_number()).to_value();
        return {};
      }
      return fail(peek_error(msg::kExpectedValue));
  }
}

// Moves the members read since `base` off the stack into one exact-size,
// key-sorted block, keeping the last value of a repeated key. Keys usually
// arrive sorted; otherwise a permutation is sorted so every member moves once.
std::vector<Object::Member> TextReader::take_members(std::size_t base) {
  // The fast path requires strictly increasing keys, so any repeated key takes the sorting path,
  // where duplicates are dropped. Example: keys b, a, b sort to a(1), b(0), b(2). The b at index 0
  // is skipped, and the later b is kept.
  const std::size_t end = member_stack_.size();
  const auto key = [&](std::uint32_t i) { return std::string_view(member_stack_[base + i].first); };
  std::vector<Object::Member> members;
  bool sorted = true;
  for (std::size_t i = base + 1; i < end && sorted; ++i)
    sorted = std::string_view(member_stack_[i - 1].first) < std::string_view(member_stack_[i].first);
  if (sorted) {
    members.assign(std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                   std::make_move_iterator(member_stack_.end()));
    return members;
  }
  const auto n = static_cast<std::uint32_t>(end - base);
  order_.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) order_[i] = i;
  // Stable insertion sort for small objects; stable_sort beyond.
  if (n <= 24) {
    for (std::uint32_t i = 1; i < n; ++i) {
      const std::uint32_t moving = order_[i];
      std::uint32_t j = i;
      while (j > 0 && key(moving) < key(order_[j - 1])) {
        order_[j] = order_[j - 1];
        --j;
      }
      order_[j] = moving;
    }
  } else {
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  }
  members.reserve(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    // Skipping each member whose successor has the same key keeps only the final occurrence.
    if (k + 1 < n && key(order_[k + 1]) == key(order_[k])) continue;  // a later value wins
    members.push_back(std::move(member_stack_[base + order_[k]]));
  }
  return members;
}

ReadResult<Value> TextReader::read_value() {
  Value out;
  KORVEL_TRY(read_value_into(out));
  return out;
}

// Strict surrogates: any lone surrogate escape fails the whole parse.
ReadResult<Value> parse(std::string_view text) {
  TextReader reader(text);
  Value value = KORVEL_TRY(reader.read_value());
  KORVEL_TRY(reader.end_document());
  return value;
}

// Same as parse, except that lone surrogate escapes become U+FFFD instead of failing.
ReadResult<Value> parse_answer(std::string_view text) {
  TextReader reader(text);
  reader.replace_lone_surrogates();
  Value value = KORVEL_TRY(reader.read_value());
  KORVEL_TRY(reader.end_document());
  return value;
}

}  // namespace korvel::json
