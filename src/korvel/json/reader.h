// Strict JSON reading (RFC 8259) straight from UTF-8 bytes, with the fixed
// fault texts of messages.h and "at line L column C" positions.
//
// TextReader is the cursor that both the generic reader (parse) and the
// contract record readers are built on: it owns white space, literals,
// numbers, strings, separators, the nesting budget and position rules, so
// every reader reports the same faults at the same places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/base/result.h"
#include "korvel/json/messages.h"
#include "korvel/json/value.h"

namespace korvel::json {

// A read fault. line == 0 means "no position assigned yet": errors found
// while reading a buffered value get their position from the enclosing text
// reader before they leave it (fix_position).
struct ReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool positioned() const noexcept { return line != 0; }
  // "message" or "message at line L column C".
  std::string to_string() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// A number literal, classified: a literal without fraction and exponent is
// an unsigned integer when it fits u64, a negative integer when it fits i64;
// everything else (including "-0") is a float.
struct Number {
  Kind kind = Kind::unsigned_int;  // unsigned_int, negative_int or floating
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  Value to_value() const noexcept {
    switch (kind) {
      case Kind::unsigned_int: return Value::from_u64(u);
      case Kind::negative_int: return Value::from_i64(i);
      default: return Value::from_f64(f);
    }
  }
};

class TextReader {
 public:
  // At most 127 arrays and objects nest; the 128th fails.
  static constexpr int kDepthBudget = 128;

  // `text` must be valid UTF-8 and outlive the reader. The reader's working
  // buffers are borrowed from its thread and handed back, capacity kept, when
  // it is destroyed, so reading many small documents does not regrow them.
  explicit TextReader(std::string_view text) noexcept;
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Reads an escaped lone surrogate (a high one not followed by an escaped
  // low one, or a low one alone) as U+FFFD instead of failing: the reading of
  // provider answers, where a stray escape must not lose the answer.
  void replace_lone_surrogates() noexcept { lone_surrogates_ = true; }

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }
  void set_offset(std::size_t offset) noexcept { pos_ = offset; }

  // Skips space, tab, LF and CR; returns the next byte, or -1 at the end.
  int skip_ws() noexcept {
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* p = begin + pos_;
    // Every byte that can follow white space is above 0x20, so one compare
    // settles the common case; indentation runs of spaces go 16 at a time.
    while (p != end && static_cast<unsigned char>(*p) <= 0x20) {
      if (*p == ' ') {
#if defined(__SSE2__)
        if (end - p >= 16) {
          const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8(' ')))) & 0xFFFFu;
          p += others ? __builtin_ctz(others) : 16;
          continue;
        }
#endif
        ++p;
      } else if (*p == '\n' || *p == '\t' || *p == '\r') {
        ++p;
      } else {
        break;
      }
    }
    pos_ = static_cast<std::size_t>(p - begin);
    return p == end ? -1 : static_cast<unsigned char>(*p);
  }
  int peek() const noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void bump() noexcept { ++pos_; }

  // Position rules. error_at: at a byte offset. peek_error: just after the
  // next byte (the end of the text when none is left). error_here: at the
  // current offset. fix_position: gives an unpositioned error the current
  // offset.
  ReadError error_at(std::string_view message, std::size_t offset) const;
  ReadError peek_error(std::string_view message) const {
    return error_at(message, pos_ < text_.size() ? pos_ + 1 : text_.size());
  }
  ReadError error_here(std::string_view message) const { return error_at(message, pos_); }
  void fix_position(ReadError& e) const {
    if (!e.positioned()) e = error_at(e.message, pos_);
  }

  // Value pieces. Each expects skip_ws() to have been called and the next
  // byte to start the value named.
  //
  // read_string: next byte is '"'. The view points into the text (no
  // escapes) or into the reader's scratch buffer; it stays valid until the
  // next read_string call.
  ReadResult<std::string_view> read_string();
  // read_number: next byte is '-' or a digit.
  ReadResult<Number> read_number();
  // read_literal: the next bytes should spell `literal` (true, false, null).
  ReadResult<void> read_literal(std::string_view literal);

  // Containers, with the separator rules of the generic reader. Call
  // enter() before consuming '[' or '{' (it fails with the recursion limit,
  // positioned just after the bracket) and leave() after the closing one.
  ReadResult<void> enter() {
    if (--depth_ == 0) return fail(peek_error(msg::kRecursionLimit));
    return {};
  }
  void leave() noexcept { ++depth_; }
  int depth_left() const noexcept { return depth_; }

  // After '[' (and after each element): true when another element follows
  // (the cursor is then at its first byte), false at ']' (not consumed).
  ReadResult<bool> next_element(bool& first);
  // After '{' (and after each value): true when a key follows (cursor at its
  // '"'), false at '}' (not consumed).
  ReadResult<bool> next_key(bool& first);
  // Between a key and its value.
  ReadResult<void> object_colon();
  // Close an array/object whose elements the caller has stopped reading:
  // consumes the bracket, or reports what stands there instead.
  ReadResult<void> end_array();
  ReadResult<void> end_object();
  // After the document's value: only white space may follow.
  ReadResult<void> end_document();

  // Checks one value's grammar and skips it without building anything and
  // without touching the nesting budget. Iterative: any depth is fine.
  ReadResult<void> skip_value() { return skip_value_checked(false); }
  // Skips one value accepting exactly what read_value accepts (nesting
  // budget and number range included, same faults at the same places), so
  // a reader that drops what it does not need still rejects what a full
  // read would.
  ReadResult<void> skip_value_as_read() { return skip_value_checked(true); }

  // Reads one generic value (nesting budget applies).
  ReadResult<Value> read_value();

 private:
  ReadResult<void> read_value_into(Value& out);
  ReadResult<void> skip_value_checked(bool as_read);
  std::vector<Object::Member> take_members(std::size_t base);
  ReadResult<void> read_escape(bool keep);
  ReadResult<std::uint16_t> read_hex4();
  std::uint32_t lone_surrogate_or_pair(std::uint16_t n1) noexcept;
  ReadResult<void> scan_string(bool keep);
  ReadResult<void> scan_number(bool& is_integer);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
  std::string scratch_;
  bool scratch_used_ = false;
  bool lone_surrogates_ = false;
  // Elements and members of the containers being read, reused across
  // containers so that each finished one is moved out in one exact-size block.
  std::vector<Value> element_stack_;
  std::vector<Object::Member> member_stack_;
  std::vector<std::uint32_t> order_;
  bool borrowed_ = false;
};

// Reads one whole document into a generic value: white space around the
// value is allowed, anything else after it is "trailing characters".
ReadResult<Value> parse(std::string_view text);

// As parse(), with lone surrogate escapes read as U+FFFD
// (TextReader::replace_lone_surrogates): what Document::parse_answer reads.
ReadResult<Value> parse_answer(std::string_view text);

}  // namespace korvel::json
